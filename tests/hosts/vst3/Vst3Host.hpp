// A small VST3 host over DPF's C-style interface headers ("travesty"): it loads a
// built module with dlopen and drives it the way a DAW does, without the Steinberg
// SDK and without any DPF plug-in code. Only the host side lives here: the module,
// the objects a host hands to a plug-in (memory stream, parameter change lists,
// component handler, host application) and a thin wrapper around one plug-in
// instance. Everything runs on the calling thread, which plays host, editor and audio
// thread in turn; nothing here is meant for a real-time thread.
#pragma once

#include "HostChecks.hpp"
#include "SharedLibrary.hpp"

#include "travesty/audio_processor.h"
#include "travesty/component.h"
#include "travesty/edit_controller.h"
#include "travesty/events.h"
#include "travesty/factory.h"
#include "travesty/host.h"

#include <array>
#include <cstdint>
#include <map>
#include <type_traits>
#include <string>
#include <vector>

namespace tindra_host {

// The VST3 class id DPF builds: four 32-bit words "DPF ", "clas", the plug-in's unique
// id and 0, stored in host byte order.
std::array<uint8_t, 16> dpfClassId(uint32_t uniqueId);
uint32_t fourChars(char a, char b, char c, char d);
std::string utf16ToAscii(const int16_t* text, size_t capacity);

// The loaded module: ModuleEntry, GetPluginFactory and ModuleExit as a Linux host calls
// them (InitDll and ExitDll on Windows). The factory is released and the exit function
// called before the library is closed.
class Module {
public:
    explicit Module(const std::string& path);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    bool loaded() const { return factory_ != nullptr; }
    const std::string& error() const { return error_; }
    v3_plugin_factory** factory() const { return factory_; }

private:
    SharedLibrary library_;
    v3_plugin_factory** factory_ = nullptr;
    std::string error_;
};

// The host objects below are standard-layout structs whose first member points to a
// table laid out as FUnknown followed by the interface: the plug-in receives the
// object's address as `T**` and calls through that table with it as `self`.

// IBStream over a byte string, as hosts use to save and restore a component's state.
struct MemoryStream {
    const void* vtable;
    std::string bytes;
    int64_t position = 0;
    int writes = 0;

    MemoryStream();
    explicit MemoryStream(std::string bytes);
    v3_bstream** iface() { return reinterpret_cast<v3_bstream**>(this); }
};

// One parameter's points in a process call (IParamValueQueue).
struct ParamValueQueue {
    static constexpr int kMaxPoints = 16;
    const void* vtable;
    v3_param_id id = 0;
    int32_t count = 0;
    std::array<int32_t, kMaxPoints> offsets{};
    std::array<double, kMaxPoints> values{};

    ParamValueQueue();
    v3_param_value_queue** iface() { return reinterpret_cast<v3_param_value_queue**>(this); }
};

// IParameterChanges, used both for the changes a host sends and for the list a
// plug-in fills with the values it reports back.
struct ParamChanges {
    static constexpr int kMaxQueues = 64;
    const void* vtable;
    int32_t count = 0;
    std::array<ParamValueQueue, kMaxQueues> queues;

    ParamChanges();
    v3_param_changes** iface() { return reinterpret_cast<v3_param_changes**>(this); }

    void clear() { count = 0; }
    // Host side: queue a change of parameter `id` to `normalized` at `offset`.
    void add(v3_param_id id, double normalized, int32_t offset = 0);
    // The last value listed for `id`; false when the list does not mention it.
    bool last(v3_param_id id, double& normalized) const;
    ParamValueQueue* queueFor(v3_param_id id, bool create);
};

// IEventList as the output event list a host hands to process(): it keeps every event
// the plug-in adds, in order; with `capacity` set (>= 0) it takes at most that many per
// process call and refuses the rest, as a host with a small buffer does.
struct EventList {
    const void* vtable;
    std::vector<v3_event> events;
    int32_t capacity = -1;
    int refused = 0;

    EventList();
    v3_event_list** iface() { return reinterpret_cast<v3_event_list**>(this); }
    void clear()
    {
        events.clear();
        refused = 0;
    }
};

// IComponentHandler: records what a plug-in asks of its host.
struct ComponentHandler {
    const void* vtable;
    int restarts = 0;
    int32_t restartFlags = 0;
    int edits = 0;

    ComponentHandler();
    v3_component_handler** iface() { return reinterpret_cast<v3_component_handler**>(this); }
};

// IHostApplication, handed to the factory and to initialize().
struct HostApplication {
    const void* vtable;
    int refs = 0;

    HostApplication();
    v3_funknown** iface() { return reinterpret_cast<v3_funknown**>(this); }
};

static_assert(std::is_standard_layout<MemoryStream>::value && std::is_standard_layout<ParamValueQueue>::value &&
                  std::is_standard_layout<ParamChanges>::value && std::is_standard_layout<ComponentHandler>::value &&
                  std::is_standard_layout<HostApplication>::value && std::is_standard_layout<EventList>::value,
              "the plug-in reaches host objects through their first member");

// One plug-in instance: component, its audio processor and its edit controller.
class Instance {
public:
    Instance(v3_plugin_factory** factory, const uint8_t* classId, HostApplication& host);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    bool ok() const { return component != nullptr && processor != nullptr && controller != nullptr; }
    const std::string& error() const { return error_; }

    // setupProcessing (inactive), then setActive and setProcessing, as hosts do.
    bool start(double sampleRate, int32_t maxBlock);
    void stop();

    // One process call over stereo float buffers; null lists are passed as null, and so is
    // a null process context (the host's transport) and a null output event list.
    v3_result process(const float* const* inputs, float* const* outputs, int32_t frames,
                      ParamChanges* inputChanges, ParamChanges* outputChanges,
                      v3_process_context* context = nullptr, EventList* outputEvents = nullptr);

    std::string saveState();
    v3_result loadState(const std::string& bytes);

    double toNormalized(v3_param_id id, double plain);
    double toPlain(v3_param_id id, double normalized);

    v3_component** component = nullptr;
    v3_audio_processor** processor = nullptr;
    v3_edit_controller** controller = nullptr;
    bool controllerFromFactory = false;
    int32_t maxBlock = 0;

private:
    bool running_ = false;
    std::string error_;
};

} // namespace tindra_host
