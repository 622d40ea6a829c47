// Brelwick Tindra MIDI's LV2 module in a small LV2 host of our own (the LV2 C headers only,
// no DPF plug-in code): it is instantiated with the features it requires (options, URID
// map, worker), its ports connected by their indices (audio 0-3, events in 4, events out 5,
// the parameter table from 6), and a tone sung in 256-frame cycles. Every cycle the host
// also asks for the state as an open editor does (DPF's "__dpf_ui_data__" message on the
// events input), so the module sends its state values on the events output in the same
// cycles as its MIDI. Checked: each cycle's output sequence is in time order and inside the
// cycle (LV2 requires it), the state values did go out in a cycle with MIDI past its first
// frame, and the MIDI is the sung note, paired. Test thread only; allocates.
#include "MidiChecks.hpp"
#include "SharedLibrary.hpp"

#include "plugin/ParameterTable.hpp"

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

std::string gModule; // the bundle's .so

constexpr uint32_t kBlock = 256;
constexpr double kRate = 48000.0;
constexpr uint32_t kFirstParameterPort = 6;
constexpr uint32_t kEventsIn = 4, kEventsOut = 5;
constexpr uint32_t kSequenceBytes = 16384;

class UridMap {
public:
    LV2_URID map(const char* uri)
    {
        auto it = ids_.find(uri);
        if (it != ids_.end())
            return it->second;
        const LV2_URID id = static_cast<LV2_URID>(ids_.size() + 1);
        ids_[uri] = id;
        return id;
    }
    static LV2_URID callback(LV2_URID_Map_Handle handle, const char* uri)
    {
        return static_cast<UridMap*>(handle)->map(uri);
    }

private:
    std::map<std::string, LV2_URID> ids_;
};

// The worker is never needed here (no state file is sent): work is accepted and dropped.
LV2_Worker_Status scheduleWork(LV2_Worker_Schedule_Handle, uint32_t, const void*)
{
    return LV2_WORKER_SUCCESS;
}

// An atom sequence buffer of kSequenceBytes, 8-byte aligned.
struct Sequence {
    std::vector<uint64_t> storage = std::vector<uint64_t>(kSequenceBytes / 8, 0);
    LV2_Atom_Sequence* seq() { return reinterpret_cast<LV2_Atom_Sequence*>(storage.data()); }
};

} // namespace

TEST(Lv2Midi, EveryCycleIsInTimeOrderAlsoWithStateForTheEditor)
{
    tindra_host::SharedLibrary library(gModule);
    ASSERT_TRUE(library.loaded()) << library.error();
    const auto descriptorOf = library.symbol<const LV2_Descriptor* (*)(uint32_t)>("lv2_descriptor");
    ASSERT_NE(descriptorOf, nullptr);
    const LV2_Descriptor* descriptor = descriptorOf(0);
    ASSERT_NE(descriptor, nullptr);
    EXPECT_STREQ(descriptor->URI, "https://brelwick.example/plugins/tindra-midi");

    UridMap urids;
    LV2_URID_Map map{&urids, UridMap::callback};
    const LV2_URID atomInt = urids.map(LV2_ATOM__Int), atomSequence = urids.map(LV2_ATOM__Sequence),
                   atomChunk = urids.map(LV2_ATOM__Chunk), midiEvent = urids.map(LV2_MIDI__MidiEvent),
                   keyValue = urids.map("urn:distrho:KeyValueState");
    const int32_t blockLength = static_cast<int32_t>(kBlock);
    const LV2_Options_Option options[] = {
        {LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), atomInt, &blockLength},
        {LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__nominalBlockLength), sizeof(int32_t), atomInt, &blockLength},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
    LV2_Worker_Schedule worker{nullptr, scheduleWork};
    const LV2_Feature mapFeature{LV2_URID__map, &map}, optionsFeature{LV2_OPTIONS__options, const_cast<LV2_Options_Option*>(options)},
        workerFeature{LV2_WORKER__schedule, &worker};
    const LV2_Feature* features[] = {&mapFeature, &optionsFeature, &workerFeature, nullptr};
    const std::string bundle = gModule.substr(0, gModule.find_last_of('/') + 1);
    LV2_Handle plugin = descriptor->instantiate(descriptor, kRate, bundle.c_str(), features);
    ASSERT_NE(plugin, nullptr);

    std::vector<float> in(kBlock), out0(kBlock), out1(kBlock);
    descriptor->connect_port(plugin, 0, in.data());
    descriptor->connect_port(plugin, 1, in.data());
    descriptor->connect_port(plugin, 2, out0.data());
    descriptor->connect_port(plugin, 3, out1.data());
    Sequence eventsIn, eventsOut;
    descriptor->connect_port(plugin, kEventsIn, eventsIn.seq());
    descriptor->connect_port(plugin, kEventsOut, eventsOut.seq());
    std::vector<float> controls(DISTRHO::kAllParameterCount);
    for (uint32_t i = 0; i < DISTRHO::kAllParameterCount; ++i) {
        controls[i] = DISTRHO::kParameterTable[i].defaultValue;
        descriptor->connect_port(plugin, kFirstParameterPort + i, &controls[i]);
    }
    controls[DISTRHO::kParamBypass] = 1.0f; // published as lv2:enabled: 1 is on
    descriptor->activate(plugin);

    std::vector<tindra_host::ReceivedMidi> midi;
    int cyclesWithStateAfterMidi = 0, stateMessages = 0;
    const double toneFrom = 0.1, toneUntil = 0.7, end = 1.4;
    int64_t frames = 0;
    while (frames < static_cast<int64_t>(end * kRate)) {
        for (uint32_t i = 0; i < kBlock; ++i) {
            const double t = static_cast<double>(frames + i) / kRate;
            in[i] = t >= toneFrom && t < toneUntil ? static_cast<float>(0.3 * std::sin(2.0 * M_PI * tindra_host::kG3 * t)) : 0.0f;
        }
        // The input: one request for the state, as DPF's editor sends it when it opens.
        LV2_Atom_Sequence* si = eventsIn.seq();
        si->atom.type = atomSequence;
        si->body.unit = 0;
        si->body.pad = 0;
        si->atom.size = sizeof(LV2_Atom_Sequence_Body);
        static const char kAsk[] = "__dpf_ui_data__";
        auto* ask = reinterpret_cast<LV2_Atom_Event*>(reinterpret_cast<uint8_t*>(si) + sizeof(LV2_Atom) + si->atom.size);
        ask->time.frames = 0;
        ask->body.type = keyValue;
        ask->body.size = sizeof(kAsk) + 1;
        std::memcpy(LV2_ATOM_BODY(&ask->body), kAsk, sizeof(kAsk));
        static_cast<uint8_t*>(LV2_ATOM_BODY(&ask->body))[sizeof(kAsk)] = 0;
        si->atom.size += lv2_atom_pad_size(sizeof(LV2_Atom_Event) + ask->body.size);
        // The output: an empty chunk of the buffer's capacity, as the LV2 host must give.
        LV2_Atom_Sequence* so = eventsOut.seq();
        so->atom.type = atomChunk;
        so->atom.size = kSequenceBytes - sizeof(LV2_Atom);

        descriptor->run(plugin, kBlock);

        int64_t last = -1;
        bool midiPastFirst = false, state = false;
        LV2_ATOM_SEQUENCE_FOREACH(so, ev)
        {
            EXPECT_GE(ev->time.frames, last) << "events out of time order in the cycle at " << frames;
            EXPECT_GE(ev->time.frames, 0);
            EXPECT_LT(ev->time.frames, static_cast<int64_t>(kBlock)) << "an event outside the cycle at " << frames;
            last = ev->time.frames;
            if (ev->body.type == midiEvent) {
                const uint8_t* b = static_cast<const uint8_t*>(LV2_ATOM_BODY(&ev->body));
                tindra_host::ReceivedMidi m;
                m.blockStart = frames;
                m.offset = static_cast<int32_t>(ev->time.frames);
                m.blockFrames = static_cast<int32_t>(kBlock);
                m.status = b[0];
                m.data1 = b[1];
                m.data2 = b[2];
                midi.push_back(m);
                midiPastFirst = midiPastFirst || ev->time.frames > 0;
            } else {
                state = true;
                ++stateMessages;
            }
        }
        if (midiPastFirst && state)
            ++cyclesWithStateAfterMidi;
        frames += kBlock;
    }
    descriptor->deactivate(plugin);
    descriptor->cleanup(plugin);

    EXPECT_GT(stateMessages, 0) << "no state went out for the editor: the case is not tested";
    EXPECT_GT(cyclesWithStateAfterMidi, 0) << "no cycle with both MIDI past its first frame and state: not tested";
    EXPECT_TRUE(tindra_host::placedInsideTheirBlocksInOrder(midi));
    EXPECT_TRUE(tindra_host::notesPaired(midi));
    ASSERT_FALSE(midi.empty()) << "the sung tone sent no MIDI";
    EXPECT_EQ(midi.front().status, 0x90); // channel 1
    EXPECT_EQ(midi.front().data1, tindra_host::nearestScaleNote(55, 0, 2));
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s BrelwickTindraMIDI.lv2/BrelwickTindraMIDI.so\n", argv[0]);
        return 2;
    }
    gModule = argv[1];
    return RUN_ALL_TESTS();
}
