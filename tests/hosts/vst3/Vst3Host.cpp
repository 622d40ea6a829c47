/*
 * Puts a VST3 plug-in through its life as a host would, using the C form of the interfaces, so
 * tests can load it, run blocks and read back what it sent. The first half is what the plug-in
 * calls: plain functions gathered in constant tables, which each host object points to from its
 * first member. The second half is what the tests call: Module loads the library and gets its
 * factory, Instance creates the component, processor and controller from it, and start, process
 * and stop run the audio. The lists given to process are filled by the plug-in through those
 * tables and then read directly by the test. A Module must outlive the Instances made from its
 * factory, since their code lives in its library.
 */
#include "Vst3Host.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tindra_host {

namespace {

// The plug-in calls host objects through `self`, the address of the object, whose
// first member points to a table laid out as FUnknown followed by the interface.
template <class Object>
Object* self(void* p)
{
    // The cast checks nothing, so a table may be installed only in the object type that its
    // functions name here.
    return static_cast<Object*>(p);
}

bool sameId(const v3_tuid a, const v3_tuid b)
{
    // An array parameter is really a pointer, so the size is taken from the type v3_tuid: all 16
    // bytes are compared.
    return std::memcmp(a, b, sizeof(v3_tuid)) == 0;
}

// Host objects here live as long as the test that made them; reference counting is
// reported but never frees anything.
uint32_t V3_API noRef(void*)
{
    return 1;
}

// ------------------------------------------------------------------------- stream
struct StreamTable {
    v3_funknown unknown;
    v3_bstream stream;
};

v3_result V3_API streamQuery(void* p, const v3_tuid iid, void** out)
{
    // One pointer answers both ids because the table begins with the FUnknown functions and goes
    // on with the interface's own. The other query functions below rely on the same layout.
    if (sameId(iid, v3_funknown_iid) || sameId(iid, v3_bstream_iid)) {
        *out = p;
        return V3_OK;
    }
    *out = nullptr;
    return V3_NO_INTERFACE;
}

v3_result V3_API streamRead(void* p, void* buffer, int32_t size, int32_t* done)
{
    MemoryStream* s = self<MemoryStream>(p);
    // Negative when an earlier seek went past the end; the clamp on the next line turns that into
    // a read of nothing.
    const int64_t available = static_cast<int64_t>(s->bytes.size()) - s->position;
    // A short read is still a success, and the caller learns of it from `done`. With 10 bytes,
    // position 8 and size 4, available is 2, so 2 bytes are copied; at position 15 available is -5
    // and n is 0.
    const int32_t n = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(size, available)));
    if (n > 0)
        std::memcpy(buffer, s->bytes.data() + s->position, static_cast<size_t>(n));
    s->position += n;
    if (done != nullptr)
        *done = n;
    return V3_OK;
}

v3_result V3_API streamWrite(void* p, void* buffer, int32_t size, int32_t* done)
{
    MemoryStream* s = self<MemoryStream>(p);
    if (size < 0)
        return V3_INVALID_ARG;
    // Writing overwrites from the position and grows the data only where it runs past the end.
    // With 10 bytes, position 8 and size 4, end is 12: two bytes are replaced and two added. After
    // a seek past the end, resize fills the gap with zeros.
    const size_t end = static_cast<size_t>(s->position) + static_cast<size_t>(size);
    if (s->bytes.size() < end)
        s->bytes.resize(end);
    std::memcpy(&s->bytes[static_cast<size_t>(s->position)], buffer, static_cast<size_t>(size));
    s->position = static_cast<int64_t>(end);
    // Counts calls, not bytes, so a write of size 0 counts too.
    ++s->writes;
    if (done != nullptr)
        *done = size;
    return V3_OK;
}

v3_result V3_API streamSeek(void* p, int64_t pos, int32_t mode, int64_t* result)
{
    // The base is the start of the data unless the mode asks for the current position or the end.
    // For example, 10 bytes with V3_SEEK_END and pos -4 gives 6.
    MemoryStream* s = self<MemoryStream>(p);
    int64_t base = 0;
    if (mode == V3_SEEK_CUR)
        base = s->position;
    else if (mode == V3_SEEK_END)
        base = static_cast<int64_t>(s->bytes.size());
    const int64_t target = base + pos;
    // A target before the start is refused and the position stays as it was. One past the end is
    // accepted: reads there give nothing and a write extends the data.
    if (target < 0)
        return V3_INVALID_ARG;
    s->position = target;
    if (result != nullptr)
        *result = target;
    return V3_OK;
}

v3_result V3_API streamTell(void* p, int64_t* pos)
{
    *pos = self<MemoryStream>(p)->position;
    return V3_OK;
}

// The entries are matched by place, not by name, so they must keep the order in which the C
// interface declares its functions. This holds for the other tables too.
const StreamTable kStreamTable = {{streamQuery, noRef, noRef}, {streamRead, streamWrite, streamSeek, streamTell}};

// -------------------------------------------------------------- parameter queue
struct QueueTable {
    v3_funknown unknown;
    v3_param_value_queue queue;
};

v3_result V3_API queueQuery(void* p, const v3_tuid iid, void** out)
{
    if (sameId(iid, v3_funknown_iid) || sameId(iid, v3_param_value_queue_iid)) {
        *out = p;
        return V3_OK;
    }
    *out = nullptr;
    return V3_NO_INTERFACE;
}

v3_param_id V3_API queueId(void* p)
{
    return self<ParamValueQueue>(p)->id;
}

int32_t V3_API queuePointCount(void* p)
{
    return self<ParamValueQueue>(p)->count;
}

v3_result V3_API queueGetPoint(void* p, int32_t index, int32_t* offset, double* value)
{
    ParamValueQueue* q = self<ParamValueQueue>(p);
    // Neither output is written when the index is outside 0..count-1.
    if (index < 0 || index >= q->count)
        return V3_INVALID_ARG;
    *offset = q->offsets[static_cast<size_t>(index)];
    *value = q->values[static_cast<size_t>(index)];
    return V3_OK;
}

v3_result V3_API queueAddPoint(void* p, int32_t offset, double value, int32_t* index)
{
    ParamValueQueue* q = self<ParamValueQueue>(p);
    // The storage has a fixed number of points, so a full queue refuses the new one and keeps
    // those it has. Points are stored in the order of the calls; nothing sorts them by offset.
    if (q->count >= ParamValueQueue::kMaxPoints)
        return V3_NOMEM;
    q->offsets[static_cast<size_t>(q->count)] = offset;
    q->values[static_cast<size_t>(q->count)] = value;
    // The index is given before the count goes up, so the first point gets 0.
    if (index != nullptr)
        *index = q->count;
    ++q->count;
    return V3_OK;
}

const QueueTable kQueueTable = {{queueQuery, noRef, noRef}, {queueId, queuePointCount, queueGetPoint, queueAddPoint}};

// ------------------------------------------------------------ parameter changes
struct ChangesTable {
    v3_funknown unknown;
    v3_param_changes changes;
};

v3_result V3_API changesQuery(void* p, const v3_tuid iid, void** out)
{
    if (sameId(iid, v3_funknown_iid) || sameId(iid, v3_param_changes_iid)) {
        *out = p;
        return V3_OK;
    }
    *out = nullptr;
    return V3_NO_INTERFACE;
}

int32_t V3_API changesCount(void* p)
{
    return self<ParamChanges>(p)->count;
}

v3_param_value_queue** V3_API changesGet(void* p, int32_t index)
{
    ParamChanges* c = self<ParamChanges>(p);
    if (index < 0 || index >= c->count)
        return nullptr;
    return c->queues[static_cast<size_t>(index)].iface();
}

v3_param_value_queue** V3_API changesAdd(void* p, v3_param_id* id, int32_t* index)
{
    ParamChanges* c = self<ParamChanges>(p);
    // Asking again for a parameter already present gives its existing queue, so a parameter has
    // one queue per list. Null means that the list is full.
    ParamValueQueue* q = c->queueFor(*id, true);
    if (q == nullptr)
        return nullptr;
    // queueFor returns an element of `queues`, so its distance from the first element is the
    // index.
    if (index != nullptr)
        *index = static_cast<int32_t>(q - c->queues.data());
    return q->iface();
}

const ChangesTable kChangesTable = {{changesQuery, noRef, noRef}, {changesCount, changesGet, changesAdd}};

// ------------------------------------------------------------------- event list
struct EventListTable {
    v3_funknown unknown;
    v3_event_list list;
};

v3_result V3_API eventsQuery(void* p, const v3_tuid iid, void** out)
{
    if (sameId(iid, v3_funknown_iid) || sameId(iid, v3_event_list_iid)) {
        *out = p;
        return V3_OK;
    }
    *out = nullptr;
    return V3_NO_INTERFACE;
}

uint32_t V3_API eventsCount(void* p)
{
    return static_cast<uint32_t>(self<EventList>(p)->events.size());
}

v3_result V3_API eventsGet(void* p, int32_t index, v3_event* event)
{
    EventList* list = self<EventList>(p);
    if (index < 0 || static_cast<size_t>(index) >= list->events.size() || event == nullptr)
        return V3_INVALID_ARG;
    *event = list->events[static_cast<size_t>(index)];
    return V3_OK;
}

v3_result V3_API eventsAdd(void* p, v3_event* event)
{
    EventList* list = self<EventList>(p);
    if (event == nullptr)
        return V3_INVALID_ARG;
    // A negative capacity means no limit, and 0 refuses every event. With capacity 2, the third
    // event is not stored but raises `refused`, which lets a test see that the plug-in met a full
    // list.
    if (list->capacity >= 0 && static_cast<int64_t>(list->events.size()) >= list->capacity) {
        ++list->refused;
        return V3_NOMEM;
    }
    list->events.push_back(*event);
    return V3_OK;
}

const EventListTable kEventListTable = {{eventsQuery, noRef, noRef}, {eventsCount, eventsGet, eventsAdd}};

// ------------------------------------------------------------ component handler
struct HandlerTable {
    v3_funknown unknown;
    v3_component_handler handler;
};

v3_result V3_API handlerQuery(void* p, const v3_tuid iid, void** out)
{
    if (sameId(iid, v3_funknown_iid) || sameId(iid, v3_component_handler_iid)) {
        *out = p;
        return V3_OK;
    }
    *out = nullptr;
    return V3_NO_INTERFACE;
}

v3_result V3_API handlerEdit(void* p, v3_param_id)
{
    ++self<ComponentHandler>(p)->edits;
    return V3_OK;
}

v3_result V3_API handlerPerform(void* p, v3_param_id, double)
{
    ++self<ComponentHandler>(p)->edits;
    return V3_OK;
}

v3_result V3_API handlerRestart(void* p, int32_t flags)
{
    ComponentHandler* h = self<ComponentHandler>(p);
    ++h->restarts;
    // Flags add up over all the calls, so a later restart request does not hide what an earlier
    // one asked for.
    h->restartFlags |= flags;
    return V3_OK;
}

// handlerEdit stands both for the begin and the end of an edit. A gesture of begin, one value and
// end therefore adds 3 to `edits`.
const HandlerTable kHandlerTable = {{handlerQuery, noRef, noRef},
                                    {handlerEdit, handlerPerform, handlerEdit, handlerRestart}};

// ------------------------------------------------------------- host application
struct HostTable {
    v3_funknown unknown;
    v3_host_application app;
};

v3_result V3_API hostQuery(void* p, const v3_tuid iid, void** out)
{
    if (sameId(iid, v3_funknown_iid) || sameId(iid, v3_host_application_iid)) {
        // This object does count references, unlike the others here: the pointer handed out is a
        // new reference, which the plug-in gives back through hostUnref.
        ++self<HostApplication>(p)->refs;
        *out = p;
        return V3_OK;
    }
    *out = nullptr;
    return V3_NO_INTERFACE;
}

uint32_t V3_API hostRef(void* p)
{
    return static_cast<uint32_t>(++self<HostApplication>(p)->refs);
}

uint32_t V3_API hostUnref(void* p)
{
    // Reaching 0 frees nothing, as the test owns the object. The count is there to be read.
    return static_cast<uint32_t>(--self<HostApplication>(p)->refs);
}

v3_result V3_API hostName(void*, v3_str_128 name)
{
    const char* text = "Tindra test host";
    size_t i = 0;
    // Stopping at 127 leaves room for the ending zero in the 128 units of the buffer. The text is
    // plain ASCII, so widening each char gives valid UTF-16.
    for (; text[i] != '\0' && i < 127; ++i)
        name[i] = static_cast<int16_t>(text[i]);
    name[i] = 0;
    return V3_OK;
}

// Messages are needed only by DPF's editor connection, which this host never opens.
v3_result V3_API hostCreate(void*, v3_tuid, v3_tuid, void** obj)
{
    *obj = nullptr;
    return V3_NOT_IMPLEMENTED;
}

const HostTable kHostTable = {{hostQuery, hostRef, hostUnref}, {hostName, hostCreate}};

} // namespace

// ------------------------------------------------------------------------ helpers
uint32_t fourChars(char a, char b, char c, char d)
{
    // Each char goes through uint8_t first, because a negative char would otherwise spread its
    // sign into the higher bytes. 'D', 'P', 'F', ' ' gives 0x44504620.
    return (static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(d));
}

std::array<uint8_t, 16> dpfClassId(uint32_t uniqueId)
{
    const uint32_t words[4] = {fourChars('D', 'P', 'F', ' '), fourChars('c', 'l', 'a', 's'), uniqueId, 0};
    std::array<uint8_t, 16> id{};
    // The words are copied in the machine's own byte order, so on a little-endian machine the id
    // begins 20 46 50 44. The id must match the plug-in's byte for byte for the factory to find
    // the class.
    std::memcpy(id.data(), words, sizeof(words));
    return id;
}

std::string utf16ToAscii(const int16_t* text, size_t capacity)
{
    std::string out;
    // Ends at the first zero or at `capacity`, so text that fills its buffer needs no terminator.
    // Units from 0x8000 up are negative as int16_t and also become '?'; a surrogate pair gives
    // two.
    for (size_t i = 0; i < capacity && text[i] != 0; ++i)
        out += (text[i] > 0 && text[i] < 128) ? static_cast<char>(text[i]) : '?';
    return out;
}

// ------------------------------------------------------------------------- module
Module::Module(const std::string& path)
    : library_(path)
{
    if (!library_.loaded()) {
        error_ = library_.error();
        return;
    }
    using FactoryFn = const void* (*)();
    auto getFactory = library_.symbol<FactoryFn>("GetPluginFactory");
#ifdef _WIN32
    using InitFn = bool (*)();
    auto init = library_.symbol<InitFn>("InitDll");
    // InitDll is optional on Windows, so its absence counts as success; in the other branch
    // ModuleEntry must exist and return true.
    const bool entered = init == nullptr || init();
#else
    using EntryFn = bool (*)(void*);
    auto entry = library_.symbol<EntryFn>("ModuleEntry");
    const bool entered = entry != nullptr && entry(library_.nativeHandle());
#endif
    if (getFactory == nullptr) {
        error_ = "GetPluginFactory missing";
        return;
    }
    if (!entered) {
        error_ = "the module's entry function is missing or returned false";
        return;
    }
    // The factory is asked for only after the entry function has succeeded, since that is where a
    // module prepares itself.
    factory_ = static_cast<v3_plugin_factory**>(const_cast<void*>(getFactory()));
    if (factory_ == nullptr)
        error_ = "GetPluginFactory returned null";
}

Module::~Module()
{
    // The order matters: the factory's code lives in the library, so it is released first, then
    // the module's exit function runs, and the library is unloaded last.
    if (factory_ != nullptr)
        v3_cpp_obj_unref(factory_);
    if (library_.loaded()) {
        using ExitFn = bool (*)();
#ifdef _WIN32
        if (auto moduleExit = library_.symbol<ExitFn>("ExitDll"))
#else
        if (auto moduleExit = library_.symbol<ExitFn>("ModuleExit"))
#endif
            moduleExit();
        library_.close();
    }
}

// ----------------------------------------------------------------- host objects
MemoryStream::MemoryStream()
    : vtable(&kStreamTable)
{
}

MemoryStream::MemoryStream(std::string b)
    : vtable(&kStreamTable)
    , bytes(std::move(b))
{
}

ParamValueQueue::ParamValueQueue()
    : vtable(&kQueueTable)
{
}

ParamChanges::ParamChanges()
    : vtable(&kChangesTable)
{
}

ParamValueQueue* ParamChanges::queueFor(v3_param_id id, bool create)
{
    for (int32_t i = 0; i < count; ++i)
        if (queues[static_cast<size_t>(i)].id == id)
            return &queues[static_cast<size_t>(i)];
    if (!create || count >= kMaxQueues)
        return nullptr;
    // Taking a slot sets its id and empties it, so points it held before do not show up under the
    // new parameter.
    ParamValueQueue& q = queues[static_cast<size_t>(count++)];
    q.id = id;
    q.count = 0;
    return &q;
}

void ParamChanges::add(v3_param_id id, double normalized, int32_t offset)
{
    // A point that finds no free queue, or a full one, is dropped without a report.
    if (ParamValueQueue* q = queueFor(id, true)) {
        int32_t ignored = 0;
        queueAddPoint(q, offset, normalized, &ignored);
    }
}

bool ParamChanges::last(v3_param_id id, double& normalized) const
{
    for (int32_t i = 0; i < count; ++i) {
        const ParamValueQueue& q = queues[static_cast<size_t>(i)];
        // Gives the point added last, whatever its offset. `normalized` is left untouched when the
        // parameter has no point.
        if (q.id == id && q.count > 0) {
            normalized = q.values[static_cast<size_t>(q.count - 1)];
            return true;
        }
    }
    return false;
}

EventList::EventList()
    : vtable(&kEventListTable)
{
}

ComponentHandler::ComponentHandler()
    : vtable(&kHandlerTable)
{
}

HostApplication::HostApplication()
    : vtable(&kHostTable)
{
}

// ----------------------------------------------------------------------- instance
Instance::Instance(v3_plugin_factory** factory, const uint8_t* classId, HostApplication& host)
{
    v3_tuid cid;
    std::memcpy(cid, classId, sizeof(cid));
    void* obj = nullptr;
    // Success with a null object is treated as a failure too, as the pointer is used right after.
    if (v3_cpp_obj(factory)->create_instance(factory, cid, v3_component_iid, &obj) != V3_OK || obj == nullptr) {
        error_ = "create_instance(component) failed";
        return;
    }
    component = static_cast<v3_component**>(obj);
    if (v3_cpp_obj_initialize(component, host.iface()) != V3_OK) {
        error_ = "component initialize failed";
        return;
    }

    if (v3_cpp_obj_query_interface(component, v3_audio_processor_iid, &processor) != V3_OK)
        processor = nullptr;

    // A host first asks for the controller class; a plug-in whose component is also
    // its controller answers the edit-controller interface on the component instead.
    v3_tuid controllerId;
    if (v3_cpp_obj(component)->get_controller_class_id(component, controllerId) == V3_OK) {
        void* c = nullptr;
        if (v3_cpp_obj(factory)->create_instance(factory, controllerId, v3_edit_controller_iid, &c) == V3_OK &&
            c != nullptr) {
            controller = static_cast<v3_edit_controller**>(c);
            controllerFromFactory = true;
        }
    }
    // Reached both when the component names no controller class and when the factory could not
    // create the one it named.
    if (controller == nullptr &&
        v3_cpp_obj_query_interface(component, v3_edit_controller_iid, &controller) != V3_OK)
        controller = nullptr;
    if (controller != nullptr && v3_cpp_obj_initialize(controller, host.iface()) != V3_OK)
        error_ = "controller initialize failed";
    // start, process and the value conversions use these pointers without a check, so a test must
    // look at the error before calling them.
    if (processor == nullptr || controller == nullptr)
        error_ = "audio processor or edit controller missing";
}

Instance::~Instance()
{
    // Processing has to stop and the component become inactive before anything is terminated.
    stop();
    if (controller != nullptr) {
        v3_cpp_obj_terminate(controller);
        v3_cpp_obj_unref(controller);
    }
    // The processor is another interface of the component, so it is released but not terminated by
    // itself.
    if (processor != nullptr)
        v3_cpp_obj_unref(processor);
    if (component != nullptr) {
        v3_cpp_obj_terminate(component);
        v3_cpp_obj_unref(component);
    }
}

bool Instance::start(double sampleRate, int32_t block)
{
    // VST3 takes a new setup only while the component is inactive, so a running instance is
    // stopped first. The order then is setup, activate, start processing.
    stop();
    v3_process_setup setup{};
    setup.process_mode = V3_REALTIME;
    setup.symbolic_sample_size = V3_SAMPLE_32;
    setup.max_block_size = block;
    setup.sample_rate = sampleRate;
    if (v3_cpp_obj(processor)->setup_processing(processor, &setup) != V3_OK)
        return false;
    maxBlock = block;
    if (v3_cpp_obj(component)->set_active(component, 1) != V3_OK)
        return false;
    if (v3_cpp_obj(processor)->set_processing(processor, 1) != V3_OK)
        return false;
    running_ = true;
    return true;
}

void Instance::stop()
{
    // Makes stop harmless when called twice or before start, as the destructor and start itself
    // do.
    if (!running_)
        return;
    // The reverse of start: processing ends before the component is deactivated.
    v3_cpp_obj(processor)->set_processing(processor, 0);
    v3_cpp_obj(component)->set_active(component, 0);
    running_ = false;
}

v3_result Instance::process(const float* const* inputs, float* const* outputs, int32_t frames,
                            ParamChanges* inputChanges, ParamChanges* outputChanges, v3_process_context* context,
                            EventList* outputEvents)
{
    // One stereo bus each way, so `inputs` and `outputs` must hold two channel pointers with at
    // least `frames` samples each. The cast only fits the C struct, which has no const.
    v3_audio_bus_buffers in{};
    in.num_channels = 2;
    in.channel_buffers_32 = const_cast<float**>(inputs);
    v3_audio_bus_buffers out{};
    out.num_channels = 2;
    out.channel_buffers_32 = const_cast<float**>(outputs);

    // Fields not set below stay zero, so the plug-in is given no input events. A null list
    // argument likewise reaches it as a null interface. `frames` is not checked here and must not
    // exceed the block size given to start.
    v3_process_data data{};
    data.process_mode = V3_REALTIME;
    data.symbolic_sample_size = V3_SAMPLE_32;
    data.nframes = frames;
    data.num_input_buses = 1;
    data.num_output_buses = 1;
    data.inputs = &in;
    data.outputs = &out;
    data.input_params = inputChanges != nullptr ? inputChanges->iface() : nullptr;
    data.output_params = outputChanges != nullptr ? outputChanges->iface() : nullptr;
    data.output_events = outputEvents != nullptr ? outputEvents->iface() : nullptr;
    data.ctx = context;
    return v3_cpp_obj(processor)->process(processor, &data);
}

std::string Instance::saveState()
{
    MemoryStream stream;
    // A failed save gives an empty string, the same as a state with no bytes.
    if (v3_cpp_obj(component)->get_state(component, stream.iface()) != V3_OK)
        return std::string();
    return stream.bytes;
}

v3_result Instance::loadState(const std::string& bytes)
{
    MemoryStream stream(bytes);
    const v3_result r = v3_cpp_obj(component)->set_state(component, stream.iface());
    if (r != V3_OK)
        return r;
    // Hosts hand the same component state to the edit controller.
    MemoryStream again(bytes);
    // A second stream is needed because the component's reading has moved the first one's
    // position. The controller is reached only if the component accepted the state, and its answer
    // becomes the result.
    return v3_cpp_obj(controller)->set_component_state(controller, again.iface());
}

double Instance::toNormalized(v3_param_id id, double plain)
{
    // The plug-in's own controller does the conversion, so a test need not repeat the parameter's
    // range or curve.
    return v3_cpp_obj(controller)->plain_parameter_to_normalised(controller, id, plain);
}

double Instance::toPlain(v3_param_id id, double normalized)
{
    return v3_cpp_obj(controller)->normalised_parameter_to_plain(controller, id, normalized);
}

} // namespace tindra_host
