// The synthesizer: a fixed pool of 64 voices that plays the four melodic timbres
// (parts 0 and 1), the bass (part 2) and the drum kit (part 3), rendered sample by
// sample in double precision, and the output soft clipper.
//
// A bank belongs to one thread: the plug-in's live and pattern banks to the audio
// thread, the offline render's bank to the worker; "Audio thread:" below means
// whichever of the two owns the bank. No operation allocates, locks or makes a
// system call. The bank is about 55 KiB of fixed storage (aligned to 32 bytes) and
// can be copied.
//
// Rendering runs on the AVX2 + FMA kernel where the CPU has both, else on the SSE2
// kernel; both follow the voice model to about 1e-15 (see VoiceKernel.hpp).
#pragma once

#include "dsp/VoiceLanes.hpp"

#include <array>
#include <cstdint>

namespace DISTRHO {

constexpr int kVoiceCount = 64;
static_assert(kVoiceCount <= kLaneCapacity, "every voice must fit into one pool");
static_assert(kVoiceCount <= 64, "slots are tracked in 64-bit masks");

// One voice as the voice model describes it; VoiceBank::voice() reports this view.
struct SynthVoice {
    bool active = false;
    bool releasing = false;
    int part = 0;              // 0 melody, 1 chords, 2 bass, 3 drums
    int note = 0;              // MIDI note; selects the drum for part 3
    int sound = 0;             // timbre 0..3 (parts 0 and 1), release time of drums
    int kit = 0;               // drum variant 0..2
    double phase = 0.0;        // main oscillator, cycles in 0..1
    double phase2 = 0.0;       // second oscillator (1.003 times faster), cycles in 0..1
    double age = 0.0;          // seconds since the start
    double frequency = 0.0;    // Hz
    double amplitude = 0.0;    // velocity / 127, decaying while releasing
    double noiseLowpass = 0.0; // one-pole low-pass state of the drum noise
};

// Told of every voice a bank starts and of every voice that stops holding its note (it
// begins its release, is cut, is taken for a new voice, or ends by itself, as drums do),
// once per voice, in the order they happen. A retune is the old note stopping and the new
// one starting. Called on the thread that owns the bank, from inside its operations: an
// implementation must not allocate, lock or call back into the bank.
class VoiceListener {
public:
    virtual void voiceStarted(int part, int note, int velocity) noexcept = 0;
    virtual void voiceStopped(int part, int note) noexcept = 0;

protected:
    ~VoiceListener() = default;
};

// Any thread: 0.98 * tanh(x / 0.98) in single precision; the result stays within
// +-0.98f for every input (a NaN input gives 0).
float softClip(float x) noexcept;

class VoiceBank {
public:
    // All voices inactive, noise state 0x87654321. A sample rate that is not a
    // positive finite number is taken as 48000 Hz.
    explicit VoiceBank(double sampleRate = 48000.0) noexcept;

    // Audio thread (or before the bank is used): every later voice start and stop is told
    // to `listener` (null: nobody, the default). The sound is the same either way. A copy
    // of the bank tells the same listener.
    void setListener(VoiceListener* listener) noexcept { listener_ = listener; }

    // Audio thread: changes the rate for the following samples; sounding voices keep
    // their state and go on at the new rate. A rate that is not a positive finite
    // number is ignored.
    void setSampleRate(double sampleRate) noexcept;

    // Audio thread: starts a voice in the first inactive slot, or in place of the
    // oldest voice (the earliest slot among equally old ones) when all 64 sound.
    // A closed or open hi-hat (part 3, note 42 or 46) first chokes the sounding
    // hi-hats. Velocity is clamped to 1..127, a part to 0..3; the frequency is taken
    // from the note clamped to the MIDI range 0..127.
    void startVoice(int part, int note, int velocity, int sound, int kit) noexcept;

    // Audio thread: every active voice of this part and note starts releasing.
    void releaseVoices(int part, int note) noexcept;
    // Audio thread: every active voice of this melodic part (0..2) on `fromNote` that is not
    // releasing plays `toNote` from now on, going on from its phase and envelopes (no new
    // attack): a correction heard as a bend of the voice already sounding.
    void retuneVoices(int part, int fromNote, int toNote) noexcept;
    // Audio thread: every active drum voice on note 42 or 46 starts releasing.
    void chokeHats() noexcept;
    // Audio thread: every voice starts releasing.
    void releaseAll() noexcept;
    // Audio thread: every voice becomes inactive at once; the noise state is kept.
    void cutAll() noexcept;

    // Audio thread: the sum of all active voices, each times the gain of its part,
    // and advances every active voice by one sample.
    float renderSample(const float partGains[4]) noexcept;
    // Audio thread: the same sum before its rounding to float (tests and tools).
    double renderSamplePrecise(const float partGains[4]) noexcept;
    // Audio thread: `frames` samples with the same gains, bit-identical to as many
    // calls of renderSample.
    void renderBlock(const float partGains[4], float* out, uint32_t frames) noexcept;

    int activeCount() const noexcept;
    // Copy of a slot's voice (the last state of an ended one); a default voice for a
    // slot outside 0..63.
    SynthVoice voice(int slot) const noexcept;
    double sampleRate() const noexcept { return sampleRate_; }
    uint32_t noiseState() const noexcept { return noiseState_; }

    // Audio thread: renders with the portable SSE2 kernel even where the AVX2 + FMA
    // kernel could run (tests and benchmarks); false returns to the automatic choice.
    // Both kernels give the same sound to about 1e-15.
    void setPortableKernel(bool portable) noexcept;
    bool usesAvx2Kernel() const noexcept { return kernel_ == &renderLanesAvx2; }

private:
    // Bookkeeping of one slot; the sounding state lives in a lane of a pool.
    struct Slot {
        int part = 0;
        int note = 0;
        int sound = 0;
        int kit = 0;
        int velocity = 1;  // 1..127, as started (told to the listener on a retune)
        double frequency = 0.0;
        bool releasing = false;
        int8_t pool = 0;  // PoolId of the active voice
        int8_t lane = 0;
        // State at the end of the voice, kept for voice().
        double phase = 0.0, phase2 = 0.0, age = 0.0, amplitude = 0.0, noiseLowpass = 0.0;
    };

    enum PoolId : int8_t { kPoolMelodicPm, kPoolMelodicPlain, kPoolMelodicOsc2, kPoolBass, kPoolDrums };

    using Kernel = double (*)(VoiceLanes&, LaneRenderContext&) noexcept;

    void setRelease(int slot) noexcept;
    void configureLane(int slot) noexcept;
    void endVoice(int slot) noexcept;
    void collectEnded() noexcept;
    void drawNoise() noexcept;
    double releaseTime(const Slot& s) const noexcept;
    double laneValue(const Slot& s, int field) const noexcept;

    VoiceLanes lanes_;
    std::array<Slot, kVoiceCount> slots_;
    uint64_t activeMask_ = 0;
    uint64_t drumMask_ = 0;
    // Lanes of the drum voices in slot order: the order in which they draw noise.
    std::array<int8_t, kVoiceCount> drumOrder_{};
    int drumOrderCount_ = 0;
    bool drumOrderStale_ = false;
    double sampleRate_ = 48000.0;
    double invSampleRate_ = 1.0 / 48000.0;
    double lowpassCoef_ = 0.0;
    uint32_t noiseState_ = 0x87654321u;
    Kernel kernel_ = &renderLanesPortable;
    VoiceListener* listener_ = nullptr;
};

} // namespace DISTRHO
