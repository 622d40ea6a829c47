// Where a sung note began and where the voice stopped, estimated from the analysis
// frames already seen.
//
// A live note sounds only after its pitch has filled enough of the 64 ms analysis window
// and held for three frames, and it is released only after four unvoiced frames: both
// moments come well after the singer acted. NoteTimer keeps the last 64 frames (512 ms)
// in a short form (level of each 1 ms eighth, voicing, fractional pitch) and looks back
// over them when a note starts or ends:
//  - a legato change began where the pitch left the previous note: the frames' pitch
//    crossed a threshold between the two notes (half the step, at most 0.75 semitone)
//    between two frames, possibly across up to 192 ms of unvoiced frames that keep the
//    level up; the crossing, less the share of the window the new pitch needs to pull the
//    reading that far, half a glide and about 1.4 periods, is the onset;
//  - a note from silence or unvoiced input began where its level rose through the gate,
//    or through four times (6 dB over) the quietest frame of the 96 ms before it when the
//    input there was already above the gate; dips shorter than a period of the new pitch
//    belong to the voice;
//  - a note ended at the last 1 ms eighth above the same kind of threshold, never after
//    the end of its last voiced frame; when the level never fell (the voice went on
//    unvoiced, as in a glide's middle), 24 ms before that end.
// Every estimate is bounded by the frames actually held (never before the oldest one,
// never after the newest) and by a caller's lower limit (the previous note's start).
// When the frames cannot tell (the level above the threshold for the whole look-back
// span) the note-on falls back to a fixed 32 ms before the trigger.
//
// Audio thread only: plain members, fixed storage, no allocation, no lock.
#pragma once

#include "dsp/VoiceAnalyzer.hpp"

#include <array>
#include <cstdint>

namespace DISTRHO {

class NoteTimer {
public:
    static constexpr int kHistoryFrames = 64;                          // 512 ms of frames
    static constexpr int kEighths = AnalysisFrame::kEighths;
    static constexpr double kFallbackSeconds = 0.032;                  // when the frames cannot tell

    // What a lookback decided; kept for tests and measurements.
    enum class Basis { LevelRise, PitchDeparture, Fallback };

    // Audio thread: forgets every frame; frames are 96 analysis samples at 12 kHz, that
    // is sampleRate * 0.008 input samples.
    void reset(double sampleRate) noexcept;

    // Audio thread: one completed frame. endSample counts input samples (the sample that
    // completed the frame); pitch is the fractional MIDI note of an accepted pitch, or a
    // negative value for an unvoiced frame.
    void addFrame(const AnalysisFrame& frame, uint64_t endSample, float gateDb, float pitch) noexcept;

    // Audio thread, at a trigger (the newest frame completed a stable run of runFrames
    // frames on the new note): the input sample where the note began. previousPitch is
    // the fractional pitch of a note still sounding (legato), negative when none;
    // notBefore is the earliest sample the estimate may give (the previous note's start).
    uint64_t onsetOfTrigger(int runFrames, float previousPitch, float newPitch, uint64_t notBefore) noexcept;

    // Audio thread, at a release by unvoiced frames: the input sample where the voice
    // stopped, at least notBefore (the note's own start).
    uint64_t endOfVoice(uint64_t notBefore) const noexcept;

    Basis lastBasis() const noexcept { return lastBasis_; }
    uint64_t newestSample() const noexcept;

private:
    struct Trace {
        uint64_t end = 0;            // input sample that completed the frame
        float power = 0.0f;          // mean square of the frame
        float gatePower = 0.0f;      // the gate, as a power, when the frame was analysed
        float pitch = -1.0f;         // fractional MIDI note; negative when unvoiced
        std::array<float, kEighths> eighths{}; // mean square of each 1 ms eighth, oldest first
    };

    const Trace& at(int i) const noexcept; // 0 = oldest held frame
    uint64_t eighthStart(int frame, int eighth) const noexcept;
    uint64_t frameStart(int frame) const noexcept;

    std::array<Trace, kHistoryFrames> traces{};
    int newest = -1; // slot of the newest frame
    int count = 0;
    double samplesPerFrame = 384.0;
    double sampleRate = 48000.0;
    Basis lastBasis_ = Basis::Fallback;
};

} // namespace DISTRHO
