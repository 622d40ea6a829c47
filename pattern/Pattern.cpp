#include "pattern/Pattern.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>

namespace DISTRHO {

int partOfChannel(int channel) noexcept
{
    if (channel == kDrumChannel)
        return 3;
    return std::clamp(channel, 0, 2);
}

int channelOfPart(int part) noexcept
{
    return part == 3 ? kDrumChannel : part;
}

namespace {

// events[2 * i + 1] is the note-off of notes[i]. A playback note-off releases every voice
// of its part and pitch, so a note that overlaps a later note of the same pitch would cut
// that note short: its note-off moves to the later note's start. Notes that share a start
// sound as one and end together at the latest of their ends.
void endAtNextSamePitch(const std::vector<PatternNote>& notes, std::vector<PatternEvent>& events)
{
    std::vector<uint32_t> order(notes.size());
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    auto key = [&](uint32_t i) {
        return std::make_tuple(partOfChannel(notes[i].channel), notes[i].pitch, notes[i].start);
    };
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return key(a) < key(b); });

    size_t first = 0;
    while (first < order.size()) {
        // [first, last) share part, pitch and start.
        size_t last = first + 1;
        while (last < order.size() && key(order[last]) == key(order[first]))
            ++last;
        double end = 0.0;
        for (size_t k = first; k < last; ++k)
            end = std::max(end, events[2 * order[k] + 1].time);
        if (last < order.size() && partOfChannel(notes[order[last]].channel) == partOfChannel(notes[order[first]].channel)
            && notes[order[last]].pitch == notes[order[first]].pitch)
            end = std::min(end, notes[order[last]].start);
        for (size_t k = first; k < last; ++k)
            events[2 * order[k] + 1].time = end;
        first = last;
    }
}

} // namespace

std::unique_ptr<PatternSnapshot> buildSnapshot(Pattern pattern, double loopBeats)
{
    // The negated range test also refuses NaN.
    if (pattern.notes.size() > kMaxPatternNotes || !(loopBeats >= kMinLoopBeats && loopBeats <= kMaxLoopBeats))
        throw std::runtime_error("Patron fuera de limites.");

    auto snapshot = std::make_unique<PatternSnapshot>();
    snapshot->pattern = std::move(pattern);
    snapshot->loopBeats = loopBeats;

    std::vector<PatternNote>& notes = snapshot->pattern.notes;
    std::vector<PatternEvent>& events = snapshot->events;
    events.reserve(notes.size() * 2);

    for (size_t i = 0; i < notes.size(); ++i) {
        PatternNote& note = notes[i];
        if (!std::isfinite(note.start) || !std::isfinite(note.length) || note.start < 0.0 || note.start >= loopBeats
            || note.length <= 0.0 || note.pitch < 0 || note.pitch > 127 || note.velocity < 1 || note.velocity > 127)
            throw std::runtime_error("Nota invalida.");

        note.index = static_cast<uint32_t>(i);
        note.length = std::min(note.length, loopBeats - note.start);
        const int32_t part = partOfChannel(note.channel);
        events.push_back(PatternEvent{note.start, part, note.pitch, note.velocity, true});
        events.push_back(PatternEvent{note.start + note.length, part, note.pitch, 0, false});
    }
    endAtNextSamePitch(notes, events);

    // Not stable: events equal in time and kind may come in any order.
    std::sort(events.begin(), events.end(), [](const PatternEvent& a, const PatternEvent& b) {
        if (a.time != b.time)
            return a.time < b.time;
        return !a.isNoteOn && b.isNoteOn;
    });
    return snapshot;
}

} // namespace DISTRHO
