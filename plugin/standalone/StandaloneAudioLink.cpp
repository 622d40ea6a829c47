// Installs the standalone program's StandaloneAudio (plugin/StandaloneAudio.hpp) before
// main runs. Built only into the standalone program, where DPF's standalone utilities
// exist: JACK when a server runs, else DPF's native audio (RtAudio: PulseAudio on Linux,
// DirectSound on Windows), which opens only the output until the input is asked for.
#include "DistrhoStandaloneUtils.hpp"

#include "plugin/StandaloneAudio.hpp"

START_NAMESPACE_DISTRHO

namespace {

// Main thread (the plug-in's constructor, after the audio connection opened, before it runs).
bool openInput()
{
    if (!isUsingNativeAudio())
        return true; // JACK: the inputs are ports the user connects
    if (!supportsAudioInput())
        return false;
    return isAudioInputEnabled() || requestAudioInput();
}

const StandaloneAudio kStandaloneAudio{&openInput};

struct Install {
    Install() noexcept { gStandaloneAudio = &kStandaloneAudio; }
} install;

} // namespace

END_NAMESPACE_DISTRHO
