// Lock-free hand-over of immutable snapshots from the publisher (worker or host
// thread, under the plug-in's state lock) to the one audio thread, with one hazard
// pointer for that reader and deferred reclamation done only by the publisher.
//
// The audio thread announces the snapshot it reads in snapshotInUse and confirms
// that it is still current; a publisher frees a replaced snapshot only when it is
// not the announced one, otherwise a later publication frees it.
//
// Written over the snapshot type so that tests can count live objects; the
// plug-in uses SnapshotExchange, the exchange of PatternSnapshot.
#pragma once

#include "pattern/Pattern.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace DISTRHO {

template <typename Snapshot>
class SnapshotExchangeOf {
public:
    SnapshotExchangeOf() = default;
    SnapshotExchangeOf(const SnapshotExchangeOf&) = delete;
    SnapshotExchangeOf& operator=(const SnapshotExchangeOf&) = delete;

    // Deletes the current snapshot and every retired one. Only once no other
    // thread uses the exchange any more (audio stopped, worker joined).
    ~SnapshotExchangeOf()
    {
        delete currentSnapshot.load(std::memory_order_seq_cst);
        for (Snapshot* retired : retiredSnapshots)
            delete retired;
    }

    // Audio thread, start of a cycle: returns the current snapshot (may be null),
    // which stays allocated until release(). Wait-free in practice (retries only
    // while a publication races with it); no allocation, no lock.
    // seq_cst throughout: the announcement must be ordered before the re-check of
    // currentSnapshot, and the publisher's exchange before its read of the
    // announcement, so that one of the two sides always sees the other.
    const Snapshot* acquire() noexcept
    {
        Snapshot* snapshot = currentSnapshot.load(std::memory_order_seq_cst);
        for (;;) {
            snapshotInUse.store(snapshot, std::memory_order_seq_cst);
            Snapshot* again = currentSnapshot.load(std::memory_order_seq_cst);
            if (again == snapshot)
                return snapshot;
            snapshot = again;
        }
    }

    // Audio thread, end of a cycle: the snapshot from acquire() may now be freed.
    // No allocation, no lock.
    void release() noexcept { snapshotInUse.store(nullptr, std::memory_order_seq_cst); }

    // Publisher, only with the plug-in's state lock held (publications never overlap):
    // makes the snapshot current and frees every replaced snapshot that the audio
    // thread does not announce. Allocates (the retired list); never blocks the audio thread.
    // A snapshot type with a `generation` member gets the next publication number in it
    // before it becomes visible (the exchange's seq_cst store publishes it with the rest).
    void publishSnapshot(std::unique_ptr<Snapshot> snapshot)
    {
        if constexpr (HasGeneration<Snapshot>::value)
            snapshot->generation = ++publications;
        // Room first, so that nothing can fail once the exchange has happened.
        retiredSnapshots.reserve(retiredSnapshots.size() + 1);
        Snapshot* old = currentSnapshot.exchange(snapshot.release(), std::memory_order_seq_cst);
        if (old != nullptr)
            retiredSnapshots.push_back(old);

        const Snapshot* inUse = snapshotInUse.load(std::memory_order_seq_cst);
        size_t kept = 0;
        for (Snapshot* retired : retiredSnapshots) {
            if (retired == inUse)
                retiredSnapshots[kept++] = retired;
            else
                delete retired;
        }
        retiredSnapshots.resize(kept);
    }

    // Tests only, with the state lock held and no audio cycle running: gives the current
    // snapshot the contents of `contents` and the next publication number, as an allocator
    // that hands a freed block straight back to the next snapshot would. Makes the reuse of
    // an address certain, which a real allocator (or a sanitizer's quarantine) does not.
    void republishAtSameAddressForTest(Snapshot contents)
    {
        Snapshot* current = currentSnapshot.load(std::memory_order_seq_cst);
        if (current == nullptr)
            return;
        *current = std::move(contents);
        if constexpr (HasGeneration<Snapshot>::value)
            current->generation = ++publications;
    }

    // Readers holding the state lock: the snapshot in force (may be null). It cannot
    // be freed while the lock is held, since only publishSnapshot frees.
    const Snapshot* current() const noexcept { return currentSnapshot.load(std::memory_order_seq_cst); }

    // Replaced snapshots still waiting for reclamation (state lock held; for tests).
    size_t retiredCount() const { return retiredSnapshots.size(); }

private:
    template <typename T, typename = void>
    struct HasGeneration : std::false_type {};
    template <typename T>
    struct HasGeneration<T, std::void_t<decltype(std::declval<T&>().generation)>> : std::true_type {};

    uint64_t publications = 0; // publisher only
    std::atomic<Snapshot*> currentSnapshot{nullptr};
    std::atomic<Snapshot*> snapshotInUse{nullptr};  // the audio thread's hazard pointer
    std::vector<Snapshot*> retiredSnapshots;        // publisher only
};

using SnapshotExchange = SnapshotExchangeOf<PatternSnapshot>;

} // namespace DISTRHO
