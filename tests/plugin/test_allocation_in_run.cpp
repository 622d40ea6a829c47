// The harness's count of allocations inside run() is what the audio-cycle tests rely on:
// it must report an allocation made inside a real run on the audio thread (here put in
// through the host's parameter-report callback, a test-only fault), whatever its form,
// and must not charge run() with allocations another thread makes meanwhile.
#include "Performance.hpp"
#include "PluginHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

using namespace DISTRHO;
using namespace tindra_test;

namespace {

void* volatile gSink = nullptr;

struct alignas(64) WideLane {
    float values[16];
};

// One block in which the plug-in reports `bars` to the host, so the request hook runs.
void runReportingBlock(PluginHarness& h)
{
    h.engine().parameters().flagForHost(kParamBars);
    const size_t before = h.requests().size();
    h.runSilence(256);
    ASSERT_EQ(h.requests().size(), before + 1) << "the report must come from inside run()";
    EXPECT_EQ(h.requests().back().index, kParamBars);
}

} // namespace

TEST(AllocationInRun, ReportedForEveryFormOfAllocationOnTheAudioThread)
{
    struct Fault {
        const char* name;
        void (*allocate)();
    };
    const Fault faults[] = {
        {"none", [] {}},
        {"operator new", [] { auto p = std::make_unique<int>(1); gSink = p.get(); }},
        {"aligned operator new", [] { auto p = std::make_unique<WideLane>(); gSink = p.get(); }},
        {"vector of aligned elements", [] { std::vector<WideLane> v(3); gSink = v.data(); }},
        {"malloc", [] { gSink = std::malloc(16); std::free(gSink); }},
        {"posix_memalign", [] { void* p = nullptr; if (posix_memalign(&p, 64, 64) == 0) gSink = p; std::free(p); }},
        {"aligned_alloc", [] { gSink = aligned_alloc(64, 64); std::free(gSink); }},
    };
    for (const Fault& fault : faults) {
        PluginHarness h;
        h.runSilence(256);
        h.setRequestHook(fault.allocate);
        runReportingBlock(h);
        if (fault.name == std::string("none"))
            EXPECT_EQ(h.audioThreadAllocations(), 0u) << "a report without a fault allocates nothing";
        else
            EXPECT_GE(h.audioThreadAllocations(), 2u) << fault.name << ": allocation and free inside run()";
    }
}

TEST(AllocationInRun, AnotherThreadsAllocationsDuringRunAreNotCharged)
{
    PluginHarness h;
    h.runSilence(256);
    std::atomic<bool> insideRun{false};
    std::atomic<int> allocatedMeanwhile{0};
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop.load()) {
            if (!insideRun.load()) {
                std::this_thread::yield();
                continue;
            }
            auto lane = std::make_unique<WideLane>();
            gSink = lane.get();
            std::vector<int> v(100);
            gSink = v.data();
            allocatedMeanwhile.fetch_add(1);
        }
    });
    // Inside run, the audio thread waits until the other thread has allocated many times.
    h.setRequestHook([&] {
        insideRun.store(true);
        while (allocatedMeanwhile.load() < 200)
            std::this_thread::yield();
        insideRun.store(false);
    });
    runReportingBlock(h);
    stop.store(true);
    other.join();
    EXPECT_GE(allocatedMeanwhile.load(), 200);
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
}

// With `fast` ("Respuesta rapida") on, the audio cycle allocates nothing either: sung notes
// with rests and a slide, heard live and recorded as a take, in the melody, chord and bass
// parts, with the worker thread committing the takes meanwhile.
TEST(AllocationInRun, NoneWithFastOnInTheMelodyChordAndBassParts)
{
    PluginHarness h;
    h.plugin().setParameterValue(kParamFast, 1.0f);
    h.plugin().setParameterValue(kParamBars, 1.0f); // one 2.5 s loop at 96 BPM
    std::vector<float> voice(static_cast<size_t>(2.8 * 48000.0), 0.0f);
    sing(voice, 48000.0, {{0.10, 0.60, 57, false}, {0.80, 1.40, 60, false}, {1.40, 2.00, 64, true}}, 0.3f);
    for (const int part : {0, 1, 2}) {
        SCOPED_TRACE(part);
        const uint64_t before = h.audioThreadAllocations();
        h.plugin().setParameterValue(kParamPart, static_cast<float>(part));
        h.plugin().setParameterValue(kParamRecord, 1.0f);
        bool heard = false;
        for (size_t pos = 0; pos < voice.size(); pos += 256) {
            h.runBlock(&voice[pos], &voice[pos], static_cast<uint32_t>(std::min<size_t>(256, voice.size() - pos)));
            heard = heard || h.plugin().getParameterValue(kParamDetected) >= 0.0f;
        }
        EXPECT_TRUE(heard) << "no sung note was detected";
        EXPECT_EQ(h.plugin().getParameterValue(kParamRecord), 0.0f) << "the take ends after one loop";
        EXPECT_EQ(h.plugin().getParameterValue(kParamFast), 1.0f);
        EXPECT_EQ(h.audioThreadAllocations() - before, 0u);
    }
}
