// Brelwick Tindra as a DPF plug-in. The class only describes the plug-in to DPF and
// forwards every call to TindraEngine, which holds all engine state and has no DPF
// include (tests, tools and benchmarks drive the same engine). The editor reaches the
// object through DPF's direct access and reads state texts with getStateString.
#pragma once

#include "DistrhoPlugin.hpp"

#include "plugin/ParameterTable.hpp"
#include "plugin/StandaloneAudio.hpp"
#include "plugin/engine/TindraEngine.hpp"

#include <string>

START_NAMESPACE_DISTRHO

inline constexpr const char* kStateKeys[] = {"pattern", "info", "notes", "export_midi", "export_wav", "clear", "undo"};
inline constexpr uint32_t kStateCount = sizeof(kStateKeys) / sizeof(kStateKeys[0]);

// The status line of the standalone program when the audio system gave it no input.
inline constexpr const char* kStatusNoAudioInput =
    "No se pudo abrir el microfono: conectalo o permite su uso y vuelve a abrir el programa.";

// Brelwick Tindra MIDI (DISTRHO_PLUGIN_WANT_MIDI_OUTPUT, plugin/midi/DistrhoPluginInfo.h) is
// this class built again: its own identity, two parameters more, and what the synth plays
// sent as MIDI from run. Brelwick Tindra itself is unchanged by it.
#if DISTRHO_PLUGIN_WANT_MIDI_OUTPUT
inline constexpr uint32_t kPluginParameterCount = kAllParameterCount;
#else
inline constexpr uint32_t kPluginParameterCount = kParameterCount;
#endif

class TindraPlugin : public Plugin {
public:
    TindraPlugin()
        : Plugin(kPluginParameterCount, 0, kStateCount)
        , engine_(getSampleRate() > 0.0 ? getSampleRate() : 48000.0)
    {
#if DISTRHO_PLUGIN_WANT_MIDI_OUTPUT
        engine_.enableMidiOutput();
#endif
        // The standalone program exists to hear the voice: it asks for the input as it
        // starts, and the status line says so when there is none.
        if (gStandaloneAudio != nullptr && !gStandaloneAudio->openInput())
            engine_.showStatus(kStatusNoAudioInput);
    }

    ~TindraPlugin() override = default;

    // Editor thread (direct access): a copy of a state text, taken under the state lock.
    virtual std::string getStateString(const char* key) { return engine_.getState(key); }

    TindraEngine& engine() noexcept { return engine_; }

protected:
#if DISTRHO_PLUGIN_WANT_MIDI_OUTPUT
    const char* getLabel() const override { return "BrelwickTindraMIDI"; }
    const char* getDescription() const override
    {
        return "Brelwick Tindra MIDI: audio-input voice-controlled synthesizer and beat looper that also "
               "sends what it plays as MIDI (melody ch 1, chords 2, bass 3, drums 10). Beta.";
    }
#else
    const char* getLabel() const override { return "BrelwickTindra"; }
    const char* getDescription() const override
    {
        return "Brelwick Tindra: audio-input voice-controlled synthesizer and beat looper. Beta.";
    }
#endif
    const char* getMaker() const override { return "Brelwick"; }
    const char* getHomePage() const override { return "https://brelwick.example/tindra"; }
    // Of the formats built here DPF 1.6 uses this only in LV2, where a text holding "://"
    // becomes doap:license as it is: the SPDX licence list's identifier of ISC (LICENSE),
    // spelt with http as RDF uses it. VST3 and CLAP descriptions have no licence field.
    const char* getLicense() const override { return "http://spdx.org/licenses/ISC"; }
    uint32_t getVersion() const override { return d_version(0, 1, 2); }
#if DISTRHO_PLUGIN_WANT_MIDI_OUTPUT
    int64_t getUniqueId() const override { return d_cconst('B', 'w', 'T', 'm'); }
#else
    int64_t getUniqueId() const override { return d_cconst('B', 'w', 'T', 'd'); }
#endif

    void initAudioPort(bool input, uint32_t index, AudioPort& port) override
    {
        Plugin::initAudioPort(input, index, port);
        port.groupId = kPortGroupStereo;
    }

    void initParameter(uint32_t index, Parameter& parameter) override
    {
        if (index >= kPluginParameterCount)
            return;
        const ParameterSpec& spec = kParameterTable[index];
        parameter.name = spec.name;
        parameter.symbol = spec.symbol;
        parameter.unit = spec.unit;
        parameter.ranges.def = spec.defaultValue;
        parameter.ranges.min = spec.minimum;
        parameter.ranges.max = spec.maximum;
        switch (spec.kind) {
        case ParameterKind::Output:
            parameter.hints = kParameterIsOutput;
            break;
        case ParameterKind::Integer:
            parameter.hints = kParameterIsAutomatable | kParameterIsInteger;
            break;
        case ParameterKind::Continuous:
            parameter.hints = kParameterIsAutomatable;
            break;
        }
        // Set directly: DPF 1.6's initDesignation() would also rename the parameter.
        if (index == kParamBypass)
            parameter.designation = kParameterDesignationBypass;
    }

    void initState(uint32_t index, State& state) override
    {
        if (index >= kStateCount)
            return;
        state.key = kStateKeys[index];
        state.label = kStateKeys[index];
        state.defaultValue = "";
        state.hints = (index == 1 || index == 2) ? (kStateIsHostReadable | kStateIsOnlyForUI) : 0;
    }

    float getParameterValue(uint32_t index) const override { return engine_.getParameterValue(index); }
    void setParameterValue(uint32_t index, float value) override { engine_.setParameterValue(index, value); }

    String getState(const char* key) const override
    {
        const std::string text = engine_.getState(key);
        return String(text.c_str());
    }
    void setState(const char* key, const char* value) override { engine_.setState(key, value); }

    void activate() override
    {
        // Hosts activate outside the audio cycle: the recordings of precise takes are made
        // here when it is on, so the first take after it is recorded for the transcription.
        engine_.prepareRecordings();
        engine_.activate(getSampleRate());
    }

    // Audio thread: the engine's cycle; reports the parameters it switched by itself
    // through DPF (which reads the value back with getParameterValue). The host's tempo and
    // song position come from DPF's time position, as the project's DPF patch completes it
    // (TimePosition::song): what the host said, in quarter notes, or that it said nothing.
    void run(const float** inputs, float** outputs, uint32_t frames) override
    {
        const TimePosition& position = getTimePosition();
        HostTransport host;
        host.tempoValid = position.song.tempoValid;
        host.quartersPerMinute = position.song.quartersPerMinute;
        host.playing = position.playing;
        host.positionValid = position.song.positionValid;
        host.songQuarters = position.song.quarters;
#if DISTRHO_PLUGIN_WANT_MIDI_OUTPUT
        engine_.run(inputs, outputs, frames, &TindraPlugin::reportToHost, this, &host, &midiSink_);
#else
        engine_.run(inputs, outputs, frames, &TindraPlugin::reportToHost, this, &host);
#endif
    }

    // Not a DPF 1.6 virtual (nothing calls it there); kept for newer DPF, where the host
    // announces how many channels it connected.
    void ioChanged(uint16_t numInputs, uint16_t /*numOutputs*/) { engine_.setChannelCount(numInputs); }

private:
    static void reportToHost(void* self, uint32_t index, float value) noexcept
    {
        static_cast<TindraPlugin*>(self)->requestParameterValueChange(index, value);
    }

    mutable TindraEngine engine_;
#if DISTRHO_PLUGIN_WANT_MIDI_OUTPUT
    // Audio thread: the engine's notes to the host, inside run (the only place DPF sends MIDI).
    class HostMidi final : public MidiSink {
    public:
        explicit HostMidi(TindraPlugin& plugin) noexcept : plugin_(plugin) {}
        bool writeMidi(uint32_t frame, uint8_t status, uint8_t data1, uint8_t data2) noexcept override
        {
            MidiEvent event;
            event.frame = frame;
            event.size = 3;
            event.data[0] = status;
            event.data[1] = data1;
            event.data[2] = data2;
            event.data[3] = 0;
            event.dataExt = nullptr;
            return plugin_.writeMidiEvent(event);
        }

    private:
        TindraPlugin& plugin_;
    };
    HostMidi midiSink_{*this};
#endif

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TindraPlugin)
};

END_NAMESPACE_DISTRHO
