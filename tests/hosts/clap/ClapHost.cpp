/*
 * Turns CLAP's C callback tables into methods on ordinary C++ objects, so a test can load a
 * module, create an instance, run blocks and move state through strings. Each table carries a
 * pointer back to its owner (ctx or host_data), and the static callbacks cast it to reach the
 * lists, counters or bytes they work on. The order is module, host object, instance, start(),
 * process(), with teardown in reverse. Failures while loading or creating leave a text in error_
 * instead of throwing.
 */
#include "ClapHost.hpp"

#include <algorithm>
#include <cstring>

namespace tindra_host {

namespace {

// ------------------------------------------------------------------ input events
uint32_t CLAP_ABI inputSize(const clap_input_events_t* list)
{
    return static_cast<uint32_t>(static_cast<const InputEvents*>(list->ctx)->events.size());
}

// The pointer leads into the vector's own storage, so it holds only until the list is next
// changed. The header is the first member of the value event, which lets the plug-in cast it back
// by type.
const clap_event_header_t* CLAP_ABI inputGet(const clap_input_events_t* list, uint32_t index)
{
    const InputEvents* self = static_cast<const InputEvents*>(list->ctx);
    if (index >= self->events.size())
        return nullptr;
    return &self->events[index].header;
}

// ----------------------------------------------------------------- output events
bool CLAP_ABI outputPush(const clap_output_events_t* list, const clap_event_header_t* event)
{
    OutputEvents* self = static_cast<OutputEvents*>(list->ctx);
    // The size is checked before the cast, so an event too short for its type is counted in
    // otherEvents and not read as a full one.
    if (event->space_id == CLAP_CORE_EVENT_SPACE_ID && event->type == CLAP_EVENT_PARAM_VALUE &&
        event->size >= sizeof(clap_event_param_value_t)) {
        const auto* v = reinterpret_cast<const clap_event_param_value_t*>(event);
        self->values.push_back({v->param_id, v->header.time, v->value});
    } else if (event->space_id == CLAP_CORE_EVENT_SPACE_ID && event->type == CLAP_EVENT_MIDI &&
               event->size >= sizeof(clap_event_midi_t)) {
        // A negative capacity means no limit. With capacity 2, the third MIDI event returns false
        // and raises refused to 1, while parameter values are still taken. clear() empties the
        // list and so makes room again.
        if (self->midiCapacity >= 0 && static_cast<int64_t>(self->midi.size()) >= self->midiCapacity) {
            ++self->refused;
            return false;
        }
        self->midi.push_back(*reinterpret_cast<const clap_event_midi_t*>(event));
    } else {
        ++self->otherEvents;
    }
    return true;
}

// ------------------------------------------------------------------------ streams
struct ReadStream {
    clap_istream_t iface;
    const std::string* bytes;
    size_t position = 0;
};

// Hands out at most what is left and returns 0 at the end, which CLAP reads as end of stream. Ten
// bytes read in fours give 4, 4, 2, then 0.
int64_t CLAP_ABI streamRead(const clap_istream_t* stream, void* buffer, uint64_t size)
{
    ReadStream* self = static_cast<ReadStream*>(stream->ctx);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, self->bytes->size() - self->position));
    std::memcpy(buffer, self->bytes->data() + self->position, n);
    self->position += n;
    return static_cast<int64_t>(n);
}

int64_t CLAP_ABI streamWrite(const clap_ostream_t* stream, const void* buffer, uint64_t size)
{
    std::string* out = static_cast<std::string*>(stream->ctx);
    out->append(static_cast<const char*>(buffer), static_cast<size_t>(size));
    return static_cast<int64_t>(size);
}

// --------------------------------------------------------------------------- host
ClapHostObject* hostOf(const clap_host_t* h)
{
    return static_cast<ClapHostObject*>(h->host_data);
}

// Any id other than params gets null, which tells the plug-in that this host lacks that extension.
const void* CLAP_ABI hostGetExtension(const clap_host_t* h, const char* id)
{
    if (std::strcmp(id, CLAP_EXT_PARAMS) == 0)
        return &hostOf(h)->params;
    return nullptr;
}

// Requests are only counted. Nothing here restarts, flushes or calls back in reply, so a test that
// wants the action has to perform it.
void CLAP_ABI hostRequestRestart(const clap_host_t* h)
{
    ++hostOf(h)->restartRequests;
}

void CLAP_ABI hostRequestProcess(const clap_host_t*)
{
}

void CLAP_ABI hostRequestCallback(const clap_host_t* h)
{
    ++hostOf(h)->callbackRequests;
}

// The params extension's calls carry only the clap_host_t; the object is found through
// its host_data.
void CLAP_ABI paramsRescan(const clap_host_t* h, clap_param_rescan_flags)
{
    ++hostOf(h)->rescans;
}

void CLAP_ABI paramsClear(const clap_host_t*, clap_id, clap_param_clear_flags)
{
}

void CLAP_ABI paramsRequestFlush(const clap_host_t* h)
{
    ++hostOf(h)->flushRequests;
}

} // namespace

// ------------------------------------------------------------------------- module
ClapModule::ClapModule(const std::string& path)
    : library_(path)
{
    if (!library_.loaded()) {
        error_ = library_.error();
        return;
    }
    entry_ = library_.symbol<const clap_plugin_entry_t*>("clap_entry");
    if (entry_ == nullptr) {
        error_ = "clap_entry missing";
        return;
    }
    if (!clap_version_is_compatible(entry_->clap_version)) {
        error_ = "incompatible CLAP version";
        return;
    }
    if (!entry_->init(path.c_str())) {
        error_ = "clap_entry.init returned false";
        return;
    }
    // Set before the factory is asked for, so the destructor still pairs init with deinit when
    // there is no factory.
    initialised_ = true;
    factory_ = static_cast<const clap_plugin_factory_t*>(entry_->get_factory(CLAP_PLUGIN_FACTORY_ID));
    if (factory_ == nullptr)
        error_ = "no plug-in factory";
}

ClapModule::~ClapModule()
{
    if (initialised_)
        entry_->deinit();
    library_.close();
}

// ------------------------------------------------------------------------- events
InputEvents::InputEvents()
{
    // ctx holds this object's address, so the list has to stay where it was constructed for as
    // long as its iface is in use.
    iface.ctx = this;
    iface.size = inputSize;
    iface.get = inputGet;
}

// Time is a frame offset within the block. Events are delivered in the order added, and CLAP
// expects them sorted by time, so add them in ascending order. The -1 fields address the parameter
// as a whole, not a single note, key or channel.
void InputEvents::add(clap_id id, double value, uint32_t time)
{
    clap_event_param_value_t e{};
    e.header.size = sizeof(e);
    e.header.time = time;
    e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    e.header.type = CLAP_EVENT_PARAM_VALUE;
    e.header.flags = 0;
    e.param_id = id;
    e.cookie = nullptr;
    e.note_id = -1;
    e.port_index = -1;
    e.channel = -1;
    e.key = -1;
    e.value = value;
    events.push_back(e);
}

OutputEvents::OutputEvents()
{
    iface.ctx = this;
    iface.try_push = outputPush;
}

// Searches from the back, so 0.2 followed by 0.7 for the same id gives 0.7. When it returns false,
// value is left as it was.
bool OutputEvents::last(clap_id id, double& value) const
{
    for (auto it = values.rbegin(); it != values.rend(); ++it)
        if (it->id == id) {
            value = it->value;
            return true;
        }
    return false;
}

ClapHostObject::ClapHostObject()
{
    host.clap_version = CLAP_VERSION;
    host.host_data = this;
    host.name = "Tindra test host";
    host.vendor = "Brelwick";
    host.url = "https://brelwick.example";
    host.version = "1.0";
    host.get_extension = hostGetExtension;
    host.request_restart = hostRequestRestart;
    host.request_process = hostRequestProcess;
    host.request_callback = hostRequestCallback;
    params.rescan = paramsRescan;
    params.clear = paramsClear;
    params.request_flush = paramsRequestFlush;
}

// ----------------------------------------------------------------------- instance
ClapInstance::ClapInstance(const clap_plugin_factory_t* factory, const char* pluginId, ClapHostObject& host)
{
    // The plug-in receives a pointer to host.host, so the host object must outlive this instance;
    // declare it first when both are members.
    plugin = factory->create_plugin(factory, &host.host, pluginId);
    if (plugin == nullptr) {
        error_ = "create_plugin failed";
        return;
    }
    if (!plugin->init(plugin)) {
        error_ = "init failed";
        plugin->destroy(plugin);
        // Cleared after destroy so that the destructor does not destroy it a second time. When
        // only an extension is missing, the plug-in is kept for the destructor and ok() is false.
        plugin = nullptr;
        return;
    }
    params = static_cast<const clap_plugin_params_t*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
    ports = static_cast<const clap_plugin_audio_ports_t*>(plugin->get_extension(plugin, CLAP_EXT_AUDIO_PORTS));
    state = static_cast<const clap_plugin_state_t*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
    if (params == nullptr || ports == nullptr || state == nullptr)
        error_ = "params, audio-ports or state extension missing";
}

ClapInstance::~ClapInstance()
{
    stop();
    if (plugin != nullptr)
        plugin->destroy(plugin);
}

// Stops first, so it can be called again to change the rate or block size. Blocks may then hold 1
// to maxBlock frames. The plug-in must exist, so check ok() beforehand.
bool ClapInstance::start(double sampleRate, uint32_t maxBlock)
{
    stop();
    if (!plugin->activate(plugin, sampleRate, 1, maxBlock))
        return false;
    active_ = true;
    return plugin->start_processing(plugin);
}

void ClapInstance::stop()
{
    if (!active_)
        return;
    // CLAP requires processing to end before deactivation, and deactivation before destroy, which
    // is why the destructor calls stop() first.
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    active_ = false;
}

clap_process_status ClapInstance::process(const float* const* inputs, float* const* outputs, uint32_t frames,
                                          InputEvents* in, OutputEvents* out, const clap_event_transport_t* transport)
{
    // Stand in for lists the caller leaves null, as CLAP requires both to be present. The empty
    // input list is shared by all calls and must never be added to; the discard list is new for
    // each call.
    static InputEvents empty;
    OutputEvents discard;
    clap_audio_buffer_t inBuf{};
    // CLAP uses the same non-const buffer type for inputs and outputs, so the const has to be cast
    // away here.
    inBuf.data32 = const_cast<float**>(inputs);
    inBuf.channel_count = 2;
    clap_audio_buffer_t outBuf{};
    outBuf.data32 = const_cast<float**>(outputs);
    outBuf.channel_count = 2;

    clap_process_t p{};
    p.steady_time = steadyTime_;
    p.frames_count = frames;
    p.transport = transport;
    p.audio_inputs = &inBuf;
    p.audio_outputs = &outBuf;
    p.audio_inputs_count = 1;
    p.audio_outputs_count = 1;
    p.in_events = in != nullptr ? &in->iface : &empty.iface;
    p.out_events = out != nullptr ? &out->iface : &discard.iface;
    // Advanced after p took the old value, so blocks of 256 frames see 0, 256, 512. It keeps
    // counting across stop() and start().
    steadyTime_ += frames;
    return plugin->process(plugin, &p);
}

// An empty string means that save failed or that the plug-in wrote nothing.
std::string ClapInstance::saveState()
{
    std::string bytes;
    clap_ostream_t stream{&bytes, streamWrite};
    if (!state->save(plugin, &stream))
        return std::string();
    return bytes;
}

bool ClapInstance::loadState(const std::string& bytes)
{
    ReadStream rs{{nullptr, streamRead}, &bytes, 0};
    // The callback needs the whole ReadStream, so ctx points at rs itself. It only borrows bytes,
    // for the length of the load call.
    rs.iface.ctx = &rs;
    return state->load(plugin, &rs.iface);
}

double ClapInstance::value(clap_id id)
{
    // The result of get_value is ignored, so -12345 comes back when the plug-in leaves v
    // unwritten, for instance for an id it rejects.
    double v = -12345.0;
    params->get_value(plugin, id, &v);
    return v;
}

} // namespace tindra_host
