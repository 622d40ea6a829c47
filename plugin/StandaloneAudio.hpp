// What the standalone program's audio connection offers the plug-in. Only the standalone
// program (DPF's "jack" target) has one: plugin/standalone/StandaloneAudioLink.cpp, built
// into that program alone, installs it before main runs. In the plug-in formats, the
// tests and the tools gStandaloneAudio stays null. No DPF include.
#pragma once

namespace DISTRHO {

struct StandaloneAudio {
    // Main thread, once, after the audio connection opened and before it runs: asks the
    // audio system for the input (on DPF's native audio, the microphone). True when the
    // input is open, or when the audio system leaves connecting inputs to the user (JACK).
    bool (*openInput)();
};

// Null outside the standalone program. Written once before main, read-only afterwards.
extern const StandaloneAudio* gStandaloneAudio;

} // namespace DISTRHO
