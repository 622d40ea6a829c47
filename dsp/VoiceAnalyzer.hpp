// Pitch and hit analysis of the conditioned microphone signal.
//
// The analyzer band-filters every input sample, keeps a 12 kHz copy in a 768-sample ring
// (64 ms) and completes one AnalysisFrame every 96 kept samples (8 ms):
// frame level, the energy shares below 250 Hz and above 3 kHz, a percussive-onset
// decision and, when the level is above the gate and the ring is full, the pitch found
// with the normalized square difference function (NSDF) over lags 12..218 (about
// 1000 Hz down to 55 Hz) with parabolic refinement of the chosen lag.
//
// At 12 kHz and above the copy keeps one filtered input sample whenever a phase passes 1
// (every fourth at 48 kHz). Below 12 kHz there are fewer input samples than analysis
// samples: every analysis instant gets the filtered signal interpolated linearly between
// the two input samples around it (1.5 analysis samples per input sample at 8 kHz), so
// lags, frames and eighths keep their length in time at every rate, and a call still
// completes at most one frame (at every rate; see keepInterpolated for rates under
// 125 Hz). The filters are one-pole low-passes whose coefficient
// 1 - exp(-2 pi fc / rate) lies in (0, 1] for every positive rate: stable, and nearly
// pass-through where the cutoff nears or passes the Nyquist frequency (the 4500 Hz
// anti-alias stage at 8 kHz follows 97 % of a step at once).
//
// Audio thread only: plain members, all storage fixed in the object, no allocation,
// no lock, no system call.
#pragma once

#include <array>
#include <cstdint>

namespace DISTRHO {

// One analysis result. Every field starts at zero for each frame.
struct AnalysisFrame {
    static constexpr int kEighths = 8; // 1 ms parts of a frame (12 analysis samples each)

    float frequency = 0;  // Hz; 0 when no pitch was searched or found
    float clarity = 0;    // NSDF value at the chosen lag, 0..1; 0 when no pitch
    float level = 0;      // RMS of the frame's input samples
    float lowRatio = 0;   // share of the frame energy below 250 Hz
    float highRatio = 0;  // share of the frame energy above 3 kHz
    bool hit = false;     // a percussive onset began in this frame
    // Mean square of the input samples in each eighth of the frame, oldest first: where
    // inside the frame the level rose or fell. Eighths follow the kept analysis samples,
    // so at 44.1 kHz they hold 5 or 6 input samples more or less than each other.
    float eighthPower[kEighths] = {};
};

class VoiceAnalyzer {
public:
    static constexpr double kAnalysisRate = 12000.0; // rate of the ring, Hz, at every input rate
    static constexpr int kWindowSize = 768;          // ring and pitch window, analysis samples
    static constexpr int kHopSize = 96;              // analysis samples per frame
    static constexpr int kMinLag = 12;               // 1000 Hz
    static constexpr int kMaxLag = 218;              // about 55 Hz

    using Window = std::array<float, kWindowSize>;
    using NsdfTable = std::array<float, kMaxLag + 1>; // indexed by lag; entries below kMinLag stay 0

    // Everything zero, sample rate 48000, armed. The filter coefficients stay zero until
    // the first reset.
    VoiceAnalyzer() noexcept;

    // Audio thread (from activate): stores the sample rate, computes the filter
    // coefficients and clears the ring, counters, filter states, power envelope and
    // cooldown; re-arms the hit detector. The energy sums of a partly gathered frame are
    // kept and count into the next frame. A sample rate that is not a positive finite
    // number is ignored (the previous one stays).
    void reset(double newSampleRate) noexcept;

    // Audio thread: analyses one conditioned input sample (non-finite counts as 0) with
    // the current gate in dB. Returns true when this sample completed a frame; `frame`
    // then holds it (every field rewritten). Returns false and leaves `frame` alone
    // otherwise. Allocates nothing.
    bool process(float x, float gateDb, AnalysisFrame& frame) noexcept;

    // Audio thread: with `on` false, frames carry no pitch (frequency and clarity 0) and the
    // pitch search is skipped; levels, band shares and hits are unchanged. On by default.
    void setPitchSearch(bool on) noexcept { pitchSearch = on; }

    // Any thread that owns the analyzer: whether the three input filters hold exactly 0,
    // as they do after a stretch of digital silence.
    bool filtersAtRest() const noexcept { return lowState == 0.0 && highSplitState == 0.0 && antiAliasState == 0.0; }

    // Owner's thread: the NSDF of a mean-removed window for every lag kMinLag..kMaxLag,
    // exactly as the pitch search computes it (double-precision sums, stored as float).
    // Overwrites the analyzer's scratch window and table; meant for checking and
    // measuring the search on its own. Allocates nothing.
    const NsdfTable& nsdfOfWindow(const Window& source) noexcept;

private:
    // Below 12 kHz: the analysis samples this input sample reaches, interpolated; returns
    // whether one of them completed a frame.
    bool keepInterpolated(float gateDb, AnalysisFrame& frame) noexcept;
    void completeFrame(float gateDb, AnalysisFrame& frame) noexcept;
    void searchPitch(AnalysisFrame& frame) noexcept;
    void computeNsdf() noexcept; // window -> nsdf

    std::array<float, kWindowSize> ring{};
    int writeIndex = 0;
    int filled = 0;
    int hopCounter = 0;

    // Scratch of the pitch search, preallocated here so the search never allocates.
    Window window{};
    NsdfTable nsdf{};
    std::array<double, kWindowSize> windowWide{};    // window widened to double
    std::array<double, kWindowSize + 1> squareSums{}; // running sums of squares of window

    double sampleRate = 48000.0;
    double decimationPhase = 0.0;
    bool upsampling = false;         // the rate is under kAnalysisRate (set by reset)
    double previousAntiAlias = 0.0;  // antiAliasState one input sample back, when upsampling
    static constexpr double kNegligibleState = 1e-30; // -600 dB: a filter state below it is 0
    double lowState = 0.0;       // one-pole low-pass at 250 Hz
    double highSplitState = 0.0; // one-pole low-pass at 3000 Hz (its residue is the high band)
    double antiAliasState = 0.0; // one-pole low-pass at 4500 Hz ahead of the ring
    double lowCoefficient = 0.0;
    double highSplitCoefficient = 0.0;
    double antiAliasCoefficient = 0.0;

    float frameEnergy = 0.0f;
    std::array<float, AnalysisFrame::kEighths> eighthEnergy{};
    std::array<int, AnalysisFrame::kEighths> eighthSamples{};
    float lowEnergy = 0.0f;
    float highEnergy = 0.0f;
    float powerEnvelope = 0.0f;
    int cooldown = 0;
    bool armed = true;
    bool pitchSearch = true;
};

} // namespace DISTRHO
