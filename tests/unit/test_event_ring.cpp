#include "pattern/EngineEventRing.hpp"

#include "AllocationGuard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace DISTRHO;

namespace {

constexpr uint32_t kRecordBit = uint32_t(1) << 12;

static_assert(offsetof(EngineEvent, kind) == 0 && offsetof(EngineEvent, part) == 4 && offsetof(EngineEvent, note) == 8 &&
                  offsetof(EngineEvent, velocity) == 12 && offsetof(EngineEvent, time) == 16 &&
                  offsetof(EngineEvent, tempo) == 24 && offsetof(EngineEvent, loopBeats) == 32,
              "field order of the record");

// The sequence number of a test event is spread over note, velocity and time so that a
// torn or misplaced copy shows up in any field.
EngineEvent numbered(uint32_t n)
{
    return EngineEvent{int32_t(n % 5), int32_t(n % 4), int32_t(n & 0x7fff), int32_t(n >> 15), double(n), 120.0, 16.0};
}

void expectNumbered(const EngineEvent& e, uint32_t n)
{
    const EngineEvent want = numbered(n);
    EXPECT_EQ(e.kind, want.kind);
    EXPECT_EQ(e.part, want.part);
    EXPECT_EQ(e.note, want.note);
    EXPECT_EQ(e.velocity, want.velocity);
    EXPECT_EQ(e.time, want.time);
    EXPECT_EQ(e.tempo, want.tempo);
    EXPECT_EQ(e.loopBeats, want.loopBeats);
}

struct RingFixture {
    std::atomic<float> record{1.0f};
    std::atomic<uint32_t> reportMask{0};
    std::unique_ptr<EngineEventRing> ring = std::make_unique<EngineEventRing>(record, reportMask);

    std::vector<EngineEvent> drain()
    {
        std::vector<EngineEvent> out;
        ring->drainEvents([&](const EngineEvent& e) { out.push_back(e); });
        return out;
    }
};

} // namespace

// Full ring at several counter origins, including ones where the counters wrap past 2^32
// while the ring is full or being drained.
TEST(EngineEventRing, FullRingDropsAndSwitchesRecordingOff)
{
    for (uint32_t origin : {0u, 0xFFFFFFFFu - 4095u, 0xFFFFFFFFu - 2000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(origin);
        RingFixture f;
        f.ring->startCountersAt(origin);

        f.ring->clearOverflowed();
        for (uint32_t i = 0; i < kEventRingSize - 1; ++i)
            ASSERT_TRUE(f.ring->postEvent(numbered(i))) << i;
        EXPECT_FALSE(f.ring->overflowed());
        EXPECT_EQ(f.reportMask.load(), 0u);

        // 4095 unconsumed: any event but a stop is dropped, record goes off and is flagged.
        EXPECT_FALSE(f.ring->postEvent(numbered(99999)));
        EXPECT_TRUE(f.ring->overflowed());
        EXPECT_EQ(f.record.load(), 0.0f);
        EXPECT_EQ(f.reportMask.load(), kRecordBit);
        // The last slot is a stop's; at 4096 a stop is dropped too.
        const EngineEvent stop{RecordStop, 1, 0, 0, 12345.0, 120.0, 16.0};
        f.record.store(1.0f);
        f.reportMask.store(0);
        EXPECT_TRUE(f.ring->postEvent(stop));
        EXPECT_EQ(f.record.load(), 1.0f);
        EXPECT_EQ(f.reportMask.load(), 0u);
        EXPECT_FALSE(f.ring->postEvent(stop));
        EXPECT_EQ(f.record.load(), 0.0f);
        EXPECT_EQ(f.reportMask.load(), kRecordBit);

        // Record already off: a further failure flags nothing for the host.
        f.reportMask.store(0);
        EXPECT_FALSE(f.ring->postEvent(numbered(99999)));
        EXPECT_EQ(f.reportMask.load(), 0u);
        EXPECT_EQ(f.record.load(), 0.0f);

        // Other bits of the mask survive a flagging.
        f.record.store(1.0f);
        f.reportMask.store(0x5u);
        EXPECT_FALSE(f.ring->postEvent(numbered(99999)));
        EXPECT_EQ(f.reportMask.load(), 0x5u | kRecordBit);

        // A new take clears the flag before its RecordStart; if that post fails it is set again.
        f.ring->clearOverflowed();
        EXPECT_FALSE(f.ring->overflowed());
        EXPECT_FALSE(f.ring->postEvent(EngineEvent{RecordStart, 0, 0, 0, 0.0, 120.0, 16.0}));
        EXPECT_TRUE(f.ring->overflowed());

        // The worker drains everything that fit, in order; then posting works again.
        const auto batch = f.drain();
        ASSERT_EQ(batch.size(), kEventRingSize);
        for (uint32_t i = 0; i < kEventRingSize - 1; ++i)
            expectNumbered(batch[i], i);
        EXPECT_EQ(batch.back().kind, RecordStop);
        EXPECT_EQ(batch.back().time, 12345.0);
        f.ring->clearOverflowed();
        for (uint32_t i = 0; i < 10; ++i)
            EXPECT_TRUE(f.ring->postEvent(numbered(7000 + i)));
        EXPECT_FALSE(f.ring->overflowed());
        const auto next = f.drain();
        ASSERT_EQ(next.size(), 10u);
        for (uint32_t i = 0; i < 10; ++i)
            expectNumbered(next[i], 7000 + i);
        EXPECT_TRUE(f.drain().empty());
    }
}

TEST(EngineEventRing, EventsPostedDuringADrainComeInTheNextBatch)
{
    RingFixture f;
    f.ring->startCountersAt(0xFFFFFFF0u);
    for (uint32_t i = 0; i < 20; ++i)
        ASSERT_TRUE(f.ring->postEvent(numbered(i)));

    std::vector<uint32_t> seen;
    uint32_t posted = 20;
    f.ring->drainEvents([&](const EngineEvent& e) {
        seen.push_back(uint32_t(e.time));
        // The producer keeps posting while the worker handles the batch.
        ASSERT_TRUE(f.ring->postEvent(numbered(posted)));
        ++posted;
    });
    ASSERT_EQ(seen.size(), 20u);
    for (uint32_t i = 0; i < 20; ++i)
        EXPECT_EQ(seen[i], i);

    const auto next = f.drain();
    ASSERT_EQ(next.size(), 20u);
    for (uint32_t i = 0; i < 20; ++i)
        expectNumbered(next[i], 20 + i);
}

// A throwing handler consumes the events handed over so far, including its own; the rest
// stay for the next drain. No event is handed over twice.
TEST(EngineEventRing, ThrowingHandlerLosesNothingAndRepeatsNothing)
{
    RingFixture f;
    for (uint32_t i = 0; i < 6; ++i)
        ASSERT_TRUE(f.ring->postEvent(numbered(i)));
    std::vector<uint32_t> seen;
    EXPECT_THROW(f.ring->drainEvents([&](const EngineEvent& e) {
        seen.push_back(uint32_t(e.time));
        if (e.time == 2.0)
            throw std::runtime_error("handler failed");
    }),
                 std::runtime_error);
    for (const EngineEvent& e : f.drain())
        seen.push_back(uint32_t(e.time));
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
}

TEST(EngineEventRing, PostingAllocatesNothing)
{
    RingFixture f;
    tindra_test::ScopedAllocationCheck check;
    for (uint32_t i = 0; i < kEventRingSize + 10; ++i)
        f.ring->postEvent(numbered(i));
    f.ring->clearOverflowed();
    EXPECT_EQ(check.counts().allocations, 0u);
}

// The audio thread posts millions of numbered events while the worker drains; every event
// arrives exactly once, in order, with all its fields, across the 2^32 wrap-around. Run it
// under ThreadSanitizer too.
TEST(EngineEventRing, ConcurrentProducerAndConsumer)
{
    RingFixture f;
    f.ring->startCountersAt(0xFFFFFFFFu - 1000000u);
#if defined(__SANITIZE_THREAD__)
    constexpr uint32_t kEvents = 1000000;
#else
    constexpr uint32_t kEvents = 4000000;
#endif
    std::atomic<bool> producerDone{false};
    uint64_t drops = 0;

    std::thread producer([&] {
        for (uint32_t n = 0; n < kEvents;) {
            if (f.ring->postEvent(numbered(n)))
                ++n;
            else {
                ++drops;
                std::this_thread::yield();
            }
        }
        producerDone.store(true, std::memory_order_release);
    });

    uint32_t expected = 0;
    uint64_t mismatches = 0;
    auto handler = [&](const EngineEvent& e) {
        const EngineEvent want = numbered(expected);
        if (e.kind != want.kind || e.part != want.part || e.note != want.note || e.velocity != want.velocity ||
            e.time != want.time || e.tempo != want.tempo || e.loopBeats != want.loopBeats)
            ++mismatches;
        ++expected;
    };
    while (!producerDone.load(std::memory_order_acquire))
        f.ring->drainEvents(handler);
    f.ring->drainEvents(handler);
    producer.join();

    EXPECT_EQ(expected, kEvents);
    EXPECT_EQ(mismatches, 0u);
    RecordProperty("full_ring_drops", std::to_string(drops));
    EXPECT_TRUE(f.drain().empty());
    // Every drop was the ring being full, and each one was reported.
    EXPECT_EQ(f.ring->overflowed(), drops > 0);
    if (drops > 0) {
        EXPECT_EQ(f.record.load(), 0.0f);
        EXPECT_EQ(f.reportMask.load(), kRecordBit);
    }
}
