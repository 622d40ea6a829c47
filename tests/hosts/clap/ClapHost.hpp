// A small CLAP host over the CLAP headers DPF ships: it loads a built module with
// dlopen (LoadLibrary on Windows), reads its entry and factory, and drives one plug-in
// instance the way a DAW does: activation, processing with parameter events, the
// parameter flush outside processing, and state through memory streams. Only host-side
// code; everything runs on the calling thread, which plays main and audio thread in
// turn. Nothing here is meant for a real-time thread.
#pragma once

#include "SharedLibrary.hpp"

#include "clap/entry.h"
#include "clap/ext/audio-ports.h"
#include "clap/ext/note-ports.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "clap/host.h"
#include "clap/plugin-factory.h"
#include "clap/plugin.h"
#include "clap/process.h"

#include <array>
#include <string>
#include <vector>

namespace tindra_host {

// The module: `clap_entry`, its init with the module's path, and the plug-in factory.
// deinit is called before the library is closed.
class ClapModule {
public:
    explicit ClapModule(const std::string& path);
    ~ClapModule();
    ClapModule(const ClapModule&) = delete;
    ClapModule& operator=(const ClapModule&) = delete;

    bool loaded() const { return factory_ != nullptr; }
    const std::string& error() const { return error_; }
    const clap_plugin_entry_t* entry() const { return entry_; }
    const clap_plugin_factory_t* factory() const { return factory_; }

private:
    SharedLibrary library_;
    const clap_plugin_entry_t* entry_ = nullptr;
    const clap_plugin_factory_t* factory_ = nullptr;
    bool initialised_ = false;
    std::string error_;
};

// One parameter value event, as sent to or received from the plug-in.
struct ParamEvent {
    clap_id id = 0;
    uint32_t time = 0;
    double value = 0.0;
};

// clap_input_events over a list of parameter values.
struct InputEvents {
    clap_input_events_t iface;
    std::vector<clap_event_param_value_t> events;

    InputEvents();
    void add(clap_id id, double value, uint32_t time = 0);
    void clear() { events.clear(); }
};

// clap_output_events that keeps every parameter value and every MIDI event the plug-in
// pushes, and counts the rest. With `midiCapacity` set (>= 0) it takes at most that many
// MIDI events until cleared and refuses the others, as a host with a small buffer does.
struct OutputEvents {
    clap_output_events_t iface;
    std::vector<ParamEvent> values;
    std::vector<clap_event_midi_t> midi;
    int otherEvents = 0;
    int midiCapacity = -1;
    int refused = 0;

    OutputEvents();
    // The last value pushed for `id`; false when none was.
    bool last(clap_id id, double& value) const;
    void clear()
    {
        values.clear();
        midi.clear();
        otherEvents = 0;
        refused = 0;
    }
};

// The host: answers the params extension and counts what the plug-in asks of it.
struct ClapHostObject {
    clap_host_t host;
    clap_host_params_t params;
    int rescans = 0;
    int flushRequests = 0;
    int restartRequests = 0;
    int callbackRequests = 0;

    ClapHostObject();
};

// One plug-in instance with its extensions.
class ClapInstance {
public:
    ClapInstance(const clap_plugin_factory_t* factory, const char* pluginId, ClapHostObject& host);
    ~ClapInstance();
    ClapInstance(const ClapInstance&) = delete;
    ClapInstance& operator=(const ClapInstance&) = delete;

    bool ok() const { return plugin != nullptr && params != nullptr && ports != nullptr && state != nullptr; }
    const std::string& error() const { return error_; }

    // activate and start_processing, as hosts do before the first process call.
    bool start(double sampleRate, uint32_t maxBlock);
    void stop();

    // One process call over stereo float buffers, with the host's transport when given.
    clap_process_status process(const float* const* inputs, float* const* outputs, uint32_t frames,
                                InputEvents* in, OutputEvents* out, const clap_event_transport_t* transport = nullptr);

    std::string saveState();
    bool loadState(const std::string& bytes);
    double value(clap_id id);

    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_params_t* params = nullptr;
    const clap_plugin_audio_ports_t* ports = nullptr;
    const clap_plugin_state_t* state = nullptr;

private:
    bool active_ = false;
    int64_t steadyTime_ = 0;
    std::string error_;
};

} // namespace tindra_host
