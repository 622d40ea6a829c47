/*
 * Turns a transcription timed in seconds into engine events timed in beats. Part 3 maps each hit
 * to one DrumHit; the other parts walk the notes in order and keep the sounding one open, so that
 * later notes can extend it. Its note-offs are pushed only once a different or detached note
 * arrives or the list ends.
 */
#include "pattern/PreciseTake.hpp"

#include "dsp/LiveNotes.hpp"

#include <algorithm>
#include <cmath>

namespace DISTRHO {

void preciseTakeEvents(const Transcription& transcription, const TakeSettings& settings, std::vector<EngineEvent>& events)
{
    events.clear();
    if (!settings.live)
        return;
    const double beatsPerSecond = settings.tempo / 60.0;
    auto event = [&](int32_t kind, int32_t note, int32_t velocity, double seconds) {
        // At 120 BPM, 0.5 s into the recording is 1 beat after startBeats; a negative result
        // becomes 0.
        return EngineEvent{kind, settings.part, note, velocity, std::max(settings.startBeats + seconds * beatsPerSecond, 0.0),
                           settings.tempo, settings.loopBeats};
    };

    if (settings.part == 3) {
        for (const TranscribedHit& hit : transcription.hits) {
            // A setting outside 1 to 9 falls back on the hit's class, clamped to 1..3: class 0
            // gives 1, class 5 gives 3.
            const int choice = settings.drum >= 1 && settings.drum <= 9 ? settings.drum : std::min(std::max(hit.drumClass, 1), 3);
            events.push_back(event(DrumHit, kDrumNotes[choice], drumHitVelocity(settings.sensitivity, hit.level), hit.time));
        }
        return;
    }

    int current = -1;        // the snapped note sounding, -1 when none
    double currentEnd = 0.0; // seconds
    int held[3] = {0, 0, 0};
    int heldCount = 0;
    auto release = [&]() {
        // Uses currentEnd, so release() must run before the next note overwrites it.
        for (int i = 0; i < heldCount; ++i)
            events.push_back(event(NoteOff, held[i], 0, currentEnd));
        heldCount = 0;
        current = -1;
    };
    for (const TranscribedNote& note : transcription.notes) {
        const int sung = static_cast<int>(std::round(static_cast<double>(note.pitch)));
        if (sung < 0)
            continue;
        const int k = noteInRegister(snapToScale(sung, settings.key, settings.scale), settings.part);
        // Compared after snapping, so different sung pitches can merge; the first one's velocity
        // stays.
        if (k == current && note.start <= currentEnd) {
            currentEnd = std::max(currentEnd, note.end); // the same note, sung on without a break
            continue;
        }
        if (current >= 0)
            release();
        current = k;
        currentEnd = note.end;
        const int velocity = liveNoteVelocity(note.level);
        if (settings.part == 1) {
            int triad[3];
            scaleTriad(k, settings.key, settings.scale, triad);
            for (int pitch : triad) {
                held[heldCount++] = pitch;
                events.push_back(event(NoteOn, pitch, velocity, note.start));
            }
        } else {
            held[heldCount++] = k;
            events.push_back(event(NoteOn, k, velocity, note.start));
        }
    }
    if (current >= 0)
        release();
    // Time order; at equal times note-offs first, so a note ends before the next begins.
    std::stable_sort(events.begin(), events.end(), [](const EngineEvent& a, const EngineEvent& b) {
        // Needed because overlapping notes push the earlier note's end before the next note's
        // start.
        if (a.time != b.time)
            return a.time < b.time;
        return a.kind == NoteOff && b.kind != NoteOff;
    });
}

} // namespace DISTRHO
