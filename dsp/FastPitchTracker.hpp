// The fast live analysis behind "Respuesta rapida": decides a sung note within one to
// two periods of its pitch after the voice has risen, and follows it every millisecond.
//
// Method. The conditioned input is low-passed (4 kHz), averaged down to an analysis rate
// of about 12 kHz (8 to 18 kHz; every input rate maps to one, see reset) and high-passed
// at 50 Hz. Every hop (about 1 ms of analysis samples) the tracker
//  - measures the level over the last 4 and 16 ms and finds onsets: the 4 ms level rising
//    through the gate, or, at least 50 ms after the previous onset, 9 dB over the quietest
//    16 ms level of the 100 ms before (a new note over a noise floor or a room's tail). An
//    onset is dated at the first 1 ms hop, going back at most 30 ms, that still stood 6 dB
//    over both the floor and a quarter of the gate;
//  - reads the pitch by the normalized cross-correlation (NCCF, as in RAPT) between the
//    newest W samples and the W samples one lag earlier, normalized by the geometric mean
//    of both segments' energies (a voice still rising in level reads as periodic), for
//    every lag from 1 to 62 Hz's period (under a bass voice's C2). The window is sized by
//    the lag (W = 2 lags, at least 2 ms; while a note sounds, one lag for lags of 4 ms and
//    more, so a low voice's legato change fills it sooner) and never reaches back past the
//    latest onset, so a note is measured on its own periods only. Lags under 4 ms are also
//    read at half-sample steps (against the input delayed half a sample by an 8-tap
//    interpolator): a high note's period falls between two integer lags, whose parabola
//    reads its peak too low beside the peak of its double. The lags are measured a share at
//    every input sample of the hop, so no sample of the audio cycle costs much more than
//    another. A reading is the first local peak past the zero-lag lobe (which ends at the
//    first negative value: mains hum and rumble, slower than 62 Hz, give none) within 90 %
//    of the best one, heights refined by a parabola (McLeod's rule), read over at least one
//    period, of clarity 0.8 or more, from a voice that is not falling away (6 dB within one
//    lag before a note, 3 dB while one sounds). A peak whose double lag, read over its
//    whole window, correlates 0.25 lower while a later peak is higher is passed over: a
//    formant ringing between two pulses of a low voice. The octave below (down to 70 Hz, so
//    a note of B2 to C#3 does not wait for its double period) must have been measured
//    (unless the peak's clarity is 0.92 or more) and takes its place when clearly higher: a
//    strong second harmonic reads first at half the period;
//  - decides: a note starts on two readings in a row within 0.4 semitone, soon after an
//    onset (or after 25 of them without one, at a level that is not falling: a voice that
//    came back without a rise, never a room's tail). In its first 40 ms a settled reading
//    (3 within 0.2 semitone; 5 for an octave) more than 0.6 semitone off retunes the
//    sounding note instead of starting another. Later the pitch must leave the note by more
//    than 0.75 semitone and hold steady for 8 ms (8 readings within 0.3 semitone, or 4
//    readings of clarity 0.95 within 0.1 semitone; 4 readings away for a jump over 9
//    semitones) before a new note replaces it: vibrato of +-50 cents, drift and the notes a
//    glide passes through never retrigger. A note held 60 ms moves by an octave only after
//    20 readings there (an octave error of a few periods is no octave leap). A legato
//    change to a note under both its neighbours and a whole number (2 to 6) of either one's
//    periods is retuned in place when the next change comes within 300 ms: in a room the
//    previous note's tail and the new note read together as their common period, and the
//    note sung is the one that follows (for 300 ms after that, a reading a whole number of
//    its periods under it is no change; a restart within the voice counts as a change
//    from the note it replaces, and a second such reading, the common period's octave, is
//    retuned in place too). Within 300 ms of its start, a note whose readings centre
//    nearer the semitone a change now reads than on the note itself is retuned in place
//    to it (a glide's last readings, or a wide vibrato in a room, started it a semitone
//    off). A note ends when the 16 ms level falls 3 dB under
//    the gate, or after 30 ms without a reading; a new onset 50 ms or more into a note
//    starts the next one on its first two agreeing readings, on the same pitch only when
//    the rise was 12 dB or more over the floor (a room's resonances swept by vibrato swing
//    a held voice's level by 9 dB).
// Each decision carries where the note began (its onset; for a legato change, where the
// pitch was last on the previous note, less the reading's lag; for a start without an
// onset within 250 ms of a note that ended for want of readings, where they were lost), so
// takes record notes where they were sung.
//
// Tuned on the answer-time benchmark's tuning seeds (bench/answer_time --tuning) and on
// onset_timing's material for the dating; the constants sit beside their code.
//
// Audio thread only: plain members, fixed storage (about 30 KiB), no allocation, no
// lock, no system call. Cost: about 0.5 % of a core at 48 kHz with the voice sounding
// (bench_analysis, BM_AnalysisFastOn).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace DISTRHO {

// What the tracker decided at one input sample.
struct FastDecision {
    enum Kind : uint8_t {
        None,
        Start,   // a note began (from silence, after an onset, or after a gap in the voicing)
        Change,  // the voice moved to another note without stopping (legato)
        Correct, // a note started moments ago is another one: retune it, keep its start
        Stop     // the voice stopped
    };
    Kind kind = None;
    float pitch = -1.0f;      // fractional MIDI note (Start, Change, Correct)
    float level = 0.0f;       // RMS of the input over the last 8 ms
    uint32_t samplesAgo = 0;  // input samples back to where the note began (Start,
                              // Change) or the voice stopped (Stop); 0 for Correct
};

class FastPitchTracker {
public:
    static constexpr int kRingSize = 1024;        // analysis samples kept (at least 57 ms)
    static constexpr int kMaxLagCapacity = 300;   // 62 Hz at the highest analysis rate (18 kHz)
    static constexpr int kHopHistory = 128;       // per-hop powers kept (about 128 ms)
    static constexpr int kMaxHalfLag = 80;        // lags read at half-sample steps, at most (4 ms at 18 kHz)

    FastPitchTracker() noexcept;

    // Audio thread: sets the rate (a rate that is not a positive finite number keeps the
    // previous one) and forgets everything heard.
    void reset(double sampleRate) noexcept;

    // Audio thread: one conditioned input sample (non-finite counts as 0) with the gate
    // in dB. Returns true when this sample brought a decision, written to `out`.
    bool process(float x, float gateDb, FastDecision& out) noexcept;

    // Whether the tracker holds a note now, and its fractional pitch (-1 when none).
    bool sounding() const noexcept { return sounding_; }
    float notePitch() const noexcept { return sounding_ ? notePitch_ : -1.0f; }
    // RMS of the input over the last 8 ms.
    float level() const noexcept { return std::sqrt(std::max(levelSum_, 0.0f) / 8.0f); }
    // Clarity (NCCF at the chosen lag, 0..1) of the latest reading; 0 when none.
    float clarity() const noexcept { return lastClarity_; }
    double analysisRate() const noexcept { return analysisRate_; }

private:
    struct Reading {
        bool valid = false;
        float pitch = 0.0f;   // fractional MIDI note
        float clarity = 0.0f;
        float lag = 0.0f;     // analysis samples
    };

    void hop(float gateDb, FastDecision& out, bool& decided) noexcept;
    double spanSum(const std::array<double, 1024>& sums, double previousPass, int64_t from, int n) const noexcept;
    // The window a lag is read over once the segment is long enough (analysis samples).
    int fullWindow(int lag) const noexcept { return std::max(lag >= halfTop_ && oneLagWindows_ ? lag : 2 * lag, minWindow_); }
    void measureLags(int from, int to) noexcept; // lags [from, to) against the newest samples
    Reading pick() noexcept;                     // the hop's pitch from the measured lags
    float hopPowerAt(int back) const noexcept; // 0 = newest hop
    float meanPower(int hops) const noexcept;
    // Analysis sample index (running count) of the start of the hop `back` hops ago.
    int64_t hopStartSample(int back) const noexcept { return sampleCount_ - static_cast<int64_t>(back + 1) * hopSize_; }
    uint32_t inputSamplesSince(int64_t analysisSample) const noexcept;
    float quietestHop(int from, int to) const noexcept; // least hop power from `from` to `to` hops back
    int64_t findOnsetStart(float gatePower) const noexcept;
    void decide(const Reading& r, FastDecision& out, bool& decided) noexcept;
    // The held note, reached from cameFrom_ moments ago, lies under it and under `next` by a
    // whole number of either one's periods: the previous note's tail and the note sung read
    // together as their common period.
    bool commonPeriodUnder(float next) const noexcept;
    // Retunes the held note to `pitch`, keeping its start (a Correct decision).
    void retuneInPlace(float pitch, FastDecision& out, bool& decided) noexcept;
    void emit(FastDecision::Kind kind, float pitch, uint32_t ago, FastDecision& out, bool& decided) noexcept;

    // Rate and sizes.
    double sampleRate_ = 48000.0;
    double analysisRate_ = 12000.0;
    int factor_ = 4;       // input samples per analysis sample
    int hopSize_ = 12;     // analysis samples per hop (about 1 ms)
    int minLag_ = 8;
    int maxLag_ = 194;
    int octaveBelowTop_ = 171; // lags whose half is checked for the octave below: a note
                               // of B2 to C#3 would wait for its double lag to be measured
    int minWindow_ = 24;   // analysis samples (2 ms)
    double lowCoefficient_ = 0.0;
    double highPassPole_ = 0.0;

    // Decimation and filters.
    double lowState_ = 0.0;
    double boxSum_ = 0.0;
    int boxCount_ = 0;
    double hpPrevIn_ = 0.0;
    double hpState_ = 0.0;
    float inputPower_ = 0.0f;  // sum of x^2 of the current hop's input samples
    int inputSamples_ = 0;

    // Analysis samples: every sample stored twice (i and i + kRingSize) so any window is
    // contiguous; sums of squares in double for the energies.
    std::array<float, 2 * kRingSize> ring_{};
    // The same samples half a sample earlier (x(i - 0.5), band-limited interpolation over
    // eight samples), stored three samples late: short lags are also read at half-sample
    // steps, where the integer lags straddle a high note's period too coarsely to compare
    // its peak with the peak of its double.
    std::array<float, 2 * kRingSize> half_{};
    std::array<double, kRingSize> energySum_{}; // sum of squares from the pass's start up to each slot
    double runningEnergy_ = 0.0;      // sum of squares of this pass over the ring so far
    double previousPassEnergy_ = 0.0; // sum of squares of the whole previous pass

    int64_t sampleCount_ = 0;  // analysis samples so far
    int hopPhase_ = 0;

    std::array<float, kHopHistory> hopPower_{};  // mean square of each hop's input samples
    std::array<float, kHopHistory> longPower_{}; // the 16 ms level at each hop
    int hopIndex_ = -1;
    int hopsSeen_ = 0;
    std::array<float, kMaxLagCapacity + 2> nccf_{}; // by lag, from 1
    std::array<int, kMaxLagCapacity + 2> window_{}; // window each lag was measured over; 0: not measured
    std::array<float, kMaxHalfLag + 1> nccfHalf_{}; // NCCF at lag k + 0.5, by k (minLag_ <= k < halfTop_)
    int fineLag_ = 24;     // lags under this (2 ms) read at integer lags only need a wider octave margin
    int halfTop_ = 48;     // lags under this are read at half-sample steps too
    bool oneLagWindows_ = false; // this hop reads lags from halfTop_ up over one lag (a note sounds)
    static constexpr int kMaxSlices = 512;
    std::array<int, kMaxSlices + 1> sliceStart_{};  // first lag of each input sample's share
    int slices_ = 47;
    int slice_ = 0;
    int highest_ = 0;        // lags measured in this hop from 1 up without a gap
    int lobeEnd_ = 0;        // first of them correlating negatively; 0: none yet
    float bestAfter_ = 0.0f; // best of them past lobeEnd_, between the highest and lowest pitch
    float shortSum_ = 0.0f, levelSum_ = 0.0f, longSum_ = 0.0f; // hop powers over 4, 8, 16 hops
    float gateDb_ = 1e30f;   // the gate the cached power belongs to
    float gatePower_ = 0.0f;

    // Segmentation.
    bool active_ = false;      // the level is above the gate since the latest onset
    int64_t segmentStart_ = 0; // analysis sample where the latest onset began
    int hopsSinceOnset_ = 1 << 20;
    float quietFloor_ = -1.0f; // the floor for an onset at this hop's end, found mid-hop (-1: not yet)
    float onsetRise_ = 0.0f;   // power over the floor of the latest onset within a voice
    int64_t lastLoudSample_ = 0; // end of the latest hop above the gate
    int64_t readingsLostSample_ = -1; // the latest reading of a note the readings' loss ended (-1: none since)

    // Decisions.
    Reading previous_;
    int agreeing_ = 0;          // readings in a row within 0.4 semitone of each other
    static constexpr int kRecent = 8;
    std::array<float, kRecent> recent_{}; // pitches of the newest valid readings in a row
    std::array<float, kRecent> recentClarity_{}; // and their clarities
    int recentCount_ = 0;       // valid readings in a row
    bool sounding_ = false;
    bool needsRestart_ = false; // an onset came during the note: the next agreement starts anew
    float notePitch_ = -1.0f;   // fractional pitch the note is held at
    float cameFrom_ = -1.0f;    // the note a legato change or restart came from (-1: from silence)
    int64_t commonPeriodSample_ = -(int64_t(1) << 40); // where a common period was last retuned
    int noteHops_ = 0;          // readings since the note started (or changed)
    float noteSum_ = 0.0f;      // sum and count of the note's readings within 1.5 semitones
    int noteCount_ = 0;         // of it, since it started or changed
    int hopsSinceStart_ = 1 << 20; // hops since the latest start
    int unvoicedHops_ = 0;
    int64_t lastVoicedSample_ = 0;
    int departHops_ = 0;        // readings in a row away from the note
    int64_t departSample_ = -1; // where the pitch first left the note (analysis samples)
    int64_t lastNearSample_ = 0; // where the pitch was last on the note's own pitch
    bool levelHolds_ = false;    // the 16 ms level is not falling
    float lastClarity_ = 0.0f;
    double fallBefore_ = 1.0;    // the previous hop's fall across a lag (1: no reading measured it)
    double fall_ = 1.0;          // this hop's
};

} // namespace DISTRHO
