#include "pattern/Pattern.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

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

    // Not stable: events equal in time and kind may come in any order.
    std::sort(events.begin(), events.end(), [](const PatternEvent& a, const PatternEvent& b) {
        if (a.time != b.time)
            return a.time < b.time;
        return !a.isNoteOn && b.isNoteOn;
    });
    return snapshot;
}

} // namespace DISTRHO
