/*
 * Owns the voices and their bookkeeping and produces one mixed sample at a time. A slot is a
 * voice's stable identity; its sounding state sits in a lane of one of five pools, and lanes stay
 * packed, so a lane index can change while the slot does not. Starting a voice claims a slot,
 * appends a lane and derives the rate-dependent constants; each sample then draws drum noise, runs
 * the kernel over the pools and frees the lanes it flagged as ended. The slot records, the active
 * and drum masks and the pools' slot arrays must agree at all times, so starting and ending are
 * the places that change them together.
 */
#include "dsp/VoiceBank.hpp"

#include <cmath>
#include <type_traits>

namespace DISTRHO {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDefaultSampleRate = 48000.0;
// Must not be zero: xorshift maps zero to itself, and the noise would be a constant.
constexpr uint32_t kNoiseSeed = 0x87654321u;

// Phase, second phase, age and amplitude sit at the same index in every pool.
static_assert(kMelPhase == 0 && kBassPhase == 0 && kDrumPhase == 0, "common lane layout");
static_assert(kMelPhase2 == 1 && kBassPhase2 == 1 && kDrumPhase2 == 1, "common lane layout");
static_assert(kMelAge == 2 && kBassAge == 2 && kDrumAge == 2, "common lane layout");
static_assert(kMelAmp == 3 && kBassAmp == 3 && kDrumAmp == 3, "common lane layout");
// Lets laneValue() and endVoice() read these four fields without knowing which pool type they were
// given.
constexpr int kLanePhase = 0, kLanePhase2 = 1, kLaneAge = 2, kLaneAmp = 3;

struct MelodicTimbre {
    double attack;   // s
    double decay;    // 1/s
    double harmonic; // weight of the harmonics
    double release;  // s
};

constexpr MelodicTimbre kTimbres[4] = {
    {0.003, 3.2, 0.3, 0.035},
    {0.003, 1.3, 0.19, 0.035},
    {0.06, 0.18, 0.12, 0.18},
    {0.003, 0.18, 0.25, 0.035},
};

// Same order as weights[] in configureLane(), which fills kMelW2, kMelW3, kMelW4 and kMelW6. The
// kernel builds exactly these multiples, so changing a number here moves only the cutoff test, not
// the pitch that is heard.
constexpr int kHarmonics[4] = {2, 3, 4, 6};
// Falls as 1 / (j + 1)^2 by position in the list, not by harmonic number: harmonic 6 gets 1/16.
constexpr double kHarmonicLevels[4] = {1.0, 1.0 / 4.0, 1.0 / 9.0, 1.0 / 16.0};

int timbreOf(int sound) noexcept { return (sound == 0 || sound == 1 || sound == 2) ? sound : 3; }
int kitOf(int kit) noexcept { return (kit == 1 || kit == 2) ? kit : 0; }

// A drum as rates, frequencies and mixing weights of the drum kernel:
// E = envA (1 + [t >= 0.012] burst1 + [t >= 0.025] burst2) + [t >= 0.028] tail envB,
// f = f0 + f1 sweep, W = (sin0 + sin1 envB) sin + bright b + (noise0 + noise1 envB) n
// + bell (cowbell squares), with envA = exp(-decayA t), envB = exp(-decayB t),
// sweep = exp(-decaySweep t).
struct DrumShape {
    // A rate left at zero gives a per-sample multiplier of exp(0) = 1, so that envelope simply
    // stays at 1.
    double decayA = 0.0, decayB = 0.0, decaySweep = 0.0;
    double f0 = 0.0, f1 = 0.0;
    double burst1 = 0.0, burst2 = 0.0, tail = 0.0;
    double sin0 = 0.0, sin1 = 0.0, noise0 = 0.0, noise1 = 0.0, bright = 0.0, bell = 0.0;
};

DrumShape drumShape(int note, int kit) noexcept
{
    const int k = kitOf(kit);
    DrumShape d;
    switch (note) {
    // The pitch starts at f0 + f1 and falls towards f0: with f0 = 55 it begins at 155 Hz and is
    // near 92 Hz after 1/45 s. The noise follows envB, whose time constant is 2 ms, so it is only
    // a click at the start.
    case 36: // kick
        d.decayA = k == 1 ? 15.0 : 9.0;
        d.decayB = 500.0;
        d.decaySweep = 45.0;
        d.f0 = k == 2 ? 48.0 : 55.0;
        d.f1 = 100.0;
        d.sin0 = 0.72;
        d.noise1 = 0.1;
        break;
    case 37: // side stick
        d.decayA = 110.0;
        d.f0 = 1700.0;
        d.bright = 0.23;
        d.sin0 = 0.4;
        break;
    // The sine is scaled by envB on top of envA, so with kit 0 it fades at 15 + 30 = 45 per second
    // while the noise fades at 15.
    case 38: // snare
        d.decayA = k == 1 ? 24.0 : 15.0;
        d.decayB = 30.0;
        d.f0 = 180.0;
        d.bright = 0.65;
        d.sin1 = 0.28;
        break;
    case 39: { // clap: three bursts 12 and 13 ms apart, then a tail
        const double tailDecay = k == 1 ? 25.0 : 14.0;
        d.decayA = 210.0;
        d.decayB = tailDecay;
        d.f0 = 1000.0;
        // Cancels the decay envA has already gone through when the burst begins, so each burst
        // starts at full level: at 12 ms envA is exp(-2.52), about 0.08, and this factor is about
        // 12.4, giving 1.
        d.burst1 = std::exp(210.0 * 0.012);
        d.burst2 = std::exp(210.0 * 0.025);
        // The same compensation for envB at 28 ms, so the tail enters at 0.5 whichever tail decay
        // the kit selects.
        d.tail = 0.5 * std::exp(tailDecay * 0.028);
        d.bright = 0.36;
        break;
    }
    case 45: // low tom
        d.decayA = 12.0;
        d.decaySweep = 25.0;
        d.f0 = 110.0;
        d.f1 = 65.0;
        d.sin0 = 0.55;
        d.noise0 = 0.05;
        break;
    case 46: // open hi-hat
        d.decayA = 7.0;
        d.f0 = 6000.0;
        d.bright = 0.34;
        break;
    case 56: // cowbell
        d.decayA = 18.0;
        d.f0 = 540.0;
        d.bell = 1.0;
        break;
    case 70: // maracas
        d.decayA = 28.0;
        d.f0 = 6000.0;
        d.bright = 0.22;
        break;
    default: // closed hi-hat (42) and every other note
        d.decayA = k == 2 ? 30.0 : 65.0;
        d.f0 = 6000.0;
        d.bright = 0.34;
        break;
    }
    return d;
}

template <class Pool>
void zeroLane(Pool& pool, int lane) noexcept
{
    // The kernel sums whole vectors, including the padding lanes beyond count. A zero amplitude
    // keeps those silent; a stale one would be heard.
    for (int f = 0; f < Pool::kFieldCount; ++f)
        pool.v[f][lane] = 0.0;
    pool.ended[lane] = 0;
}

// Calls f with the concrete pool for a PoolId. The pools have different types, so f must compile
// for all three, which is why callers pass generic lambdas. Ids 0 to 2 index the melodic array
// directly.
template <class F>
void withPool(VoiceLanes& lanes, int id, F&& f) noexcept
{
    switch (id) {
    case 0:
    case 1:
    case 2:
        f(lanes.melodic[id]);
        break;
    case 3:
        f(lanes.bass);
        break;
    default:
        f(lanes.drums);
        break;
    }
}

template <class F>
void withPool(const VoiceLanes& lanes, int id, F&& f) noexcept
{
    // The cast selects the overload above; without it this one would call itself. The lambda
    // passes the pool on as const, so f cannot write to it.
    withPool(const_cast<VoiceLanes&>(lanes), id, [&](const auto& pool) { f(pool); });
}

uint32_t xorshift(uint32_t x) noexcept
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

} // namespace

float softClip(float x) noexcept
{
    // Only a NaN differs from itself. Infinities need no such test, since tanh takes them to +-1
    // and the result to +-0.98.
    if (x != x)
        return 0.0f;
    return 0.98f * std::tanh(x / 0.98f);
}

VoiceBank::VoiceBank(double sampleRate) noexcept
    : lanes_{}
{
    setPortableKernel(false);
    // Sets valid rate values, including lowpassCoef_, before the caller's rate is tried, because
    // setSampleRate() returns without changing anything when it rejects one.
    setSampleRate(kDefaultSampleRate);
    setSampleRate(sampleRate);
    noiseState_ = kNoiseSeed;
}

void VoiceBank::setPortableKernel(bool portable) noexcept
{
    kernel_ = (!portable && voiceKernelAvx2Supported()) ? &renderLanesAvx2 : &renderLanesPortable;
}

void VoiceBank::setSampleRate(double sampleRate) noexcept
{
    // Written as a negated comparison so that a NaN, for which every ordering test is false, is
    // rejected too.
    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate))
        return;
    sampleRate_ = sampleRate;
    invSampleRate_ = 1.0 / sampleRate;
    const double twoPi = 2.0 * kPi;
    // One-pole low-pass at 2200 Hz, the share of the difference taken in per sample: about 0.25 at
    // 48000 Hz. The kernel subtracts the filtered noise from the raw noise to get the bright part.
    lowpassCoef_ = 1.0 - std::exp(-twoPi * 2200.0 / sampleRate);
    // Walks the set bits from the lowest slot up, as m &= m - 1 clears the lowest one. Phases are
    // in cycles and ages in seconds, so only the per-sample constants need recomputing.
    for (uint64_t m = activeMask_; m != 0; m &= m - 1)
        configureLane(__builtin_ctzll(m));
}

// Time constant in seconds: a releasing amplitude falls to 1/e in this time, not to silence.
double VoiceBank::releaseTime(const Slot& s) const noexcept
{
    if (s.part == 2)
        return 0.07;
    if (s.part == 3)
        return s.sound == 2 ? 0.18 : 0.035;
    return kTimbres[timbreOf(s.sound)].release;
}

// Sets every rate-dependent constant of an active slot's lane from the slot and the
// current sample rate; the dynamic state (phases, age, amplitude, envelopes) is kept.
void VoiceBank::configureLane(int slot) noexcept
{
    const Slot& s = slots_[slot];
    const double sr = sampleRate_;
    const double F = s.frequency;
    const int lane = s.lane;
    // Applied to the amplitude on every sample, so 1 holds it. A 0.035 s release at 48000 Hz gives
    // exp(-1/1680), about 0.9994.
    const double relMul = s.releasing ? std::exp(-1.0 / (sr * releaseTime(s))) : 1.0;

    if (s.pool == kPoolBass) {
        auto& v = lanes_.bass.v;
        v[kBassInc][lane] = F / sr;
        v[kBassInc2][lane] = 1.003 * F / sr;
        v[kBassRelMul][lane] = relMul;
        v[kBassEnvMul][lane] = std::exp(-0.8 / sr);
        // The kernel uses env * (1 - rise), so this decay forms the attack, with a time constant
        // of 1/600 s, about 1.7 ms.
        v[kBassRiseMul][lane] = std::exp(-600.0 / sr);
        return;
    }

    if (s.pool == kPoolDrums) {
        // Derived again from the note and kit rather than stored, so a rate change can rebuild the
        // lane from the slot alone.
        const DrumShape d = drumShape(s.note, s.kit);
        auto& v = lanes_.drums.v;
        v[kDrumInc0][lane] = d.f0 / sr;
        // The increment is split because the kernel scales only the f1 part by the sweep envelope,
        // sample by sample.
        v[kDrumInc1][lane] = d.f1 / sr;
        v[kDrumInc20][lane] = 1.003 * d.f0 / sr;
        v[kDrumInc21][lane] = 1.003 * d.f1 / sr;
        v[kDrumRelMul][lane] = relMul;
        v[kDrumMulA][lane] = std::exp(-d.decayA / sr);
        v[kDrumMulB][lane] = std::exp(-d.decayB / sr);
        v[kDrumMulSweep][lane] = std::exp(-d.decaySweep / sr);
        v[kDrumBurst1][lane] = d.burst1;
        v[kDrumBurst2][lane] = d.burst2;
        v[kDrumTail][lane] = d.tail;
        v[kDrumSin0][lane] = d.sin0;
        v[kDrumSin1][lane] = d.sin1;
        v[kDrumNoise0][lane] = d.noise0;
        v[kDrumNoise1][lane] = d.noise1;
        v[kDrumBright][lane] = d.bright;
        v[kDrumBell][lane] = d.bell;
        return;
    }

    const int timbre = timbreOf(s.sound);
    const MelodicTimbre& tb = kTimbres[timbre];
    const double partScale = s.part == 0 ? 0.25 : 0.14;
    // Timbre 2 shares its level between two oscillators, 0.7 here and 0.3 in kMelWOsc2, which
    // together give partScale.
    const double base = partScale * (timbre == 2 ? 0.7 : 1.0);
    double weights[4];
    // Mutes harmonics at or above 0.43 of the sample rate, which keeps them clear of aliasing. At
    // 48000 Hz the limit is 20640 Hz: for F = 4186 Hz the fourth harmonic (16744 Hz) stays and the
    // sixth (25116 Hz) is dropped.
    for (int j = 0; j < 4; ++j)
        weights[j] = (0.43 * sr > kHarmonics[j] * F) ? base * tb.harmonic * kHarmonicLevels[j] : 0.0;

    auto& v = lanes_.melodic[s.pool].v;
    v[kMelInc][lane] = F / sr;
    v[kMelInc2][lane] = 1.003 * F / sr;
    v[kMelRelMul][lane] = relMul;
    v[kMelEnvMul][lane] = std::exp(-tb.decay / sr);
    v[kMelPmMul][lane] = timbre == 0 ? std::exp(-5.0 / sr) : 1.0;
    // The attack is a linear ramp, age times this value, which the kernel caps at 1.
    v[kMelInvAttack][lane] = 1.0 / tb.attack;
    v[kMelW1][lane] = base;
    v[kMelW2][lane] = weights[0];
    v[kMelW3][lane] = weights[1];
    v[kMelW4][lane] = weights[2];
    v[kMelW6][lane] = weights[3];
    v[kMelWOsc2][lane] = timbre == 2 ? partScale * 0.3 : 0.0;
    // Parts 0 and 1 share the melodic pools, so each lane carries a flag that picks its part's
    // gain in the kernel.
    v[kMelPart1][lane] = s.part == 1 ? 1.0 : 0.0;
}

void VoiceBank::startVoice(int part, int note, int velocity, int sound, int kit) noexcept
{
    part = part < 0 ? 0 : (part > 3 ? 3 : part);
    // Runs before the new voice exists, so a hi-hat never chokes itself. Choked voices only begin
    // their release and keep their slots for now.
    if (part == 3 && (note == 42 || note == 46))
        chokeHats();

    // Shifting a 64-bit value by 64 is undefined, hence the separate case for a full mask.
    constexpr uint64_t kAllSlots = kVoiceCount == 64 ? ~uint64_t{0} : (uint64_t{1} << kVoiceCount) - 1;
    int slot;
    if ((kAllSlots & ~activeMask_) != 0) {
        slot = __builtin_ctzll(kAllSlots & ~activeMask_);
    } else {
        slot = 0;
        // Below any real age, so a voice started just now (age 0) can still be chosen. The strict
        // comparison below keeps the earliest slot on a tie.
        double oldest = -1.0;
        for (int i = 0; i < kVoiceCount; ++i) {
            const double age = laneValue(slots_[i], kLaneAge);
            if (age > oldest) {
                oldest = age;
                slot = i;
            }
        }
        // Must come before the slot is overwritten: it needs the old pool and lane to free the
        // lane, and the old part and note for the listener.
        endVoice(slot);
    }

    Slot& s = slots_[slot];
    s.part = part;
    s.note = note;
    s.sound = sound;
    s.kit = kit;
    s.releasing = false;
    s.velocity = velocity < 1 ? 1 : (velocity > 127 ? 127 : velocity);
    const int midiNote = note < 0 ? 0 : (note > 127 ? 127 : note);
    // Equal temperament from note 69 = 440 Hz; note 81 gives 880. The slot keeps the unclamped
    // note, so a release with the same out-of-range number still matches.
    s.frequency = 440.0 * std::pow(2.0, (midiNote - 69) / 12.0);
    // The pool decides which kernel variant renders the voice, so it is fixed here for the voice's
    // whole life.
    if (part == 3)
        s.pool = kPoolDrums;
    else if (part == 2)
        s.pool = kPoolBass;
    else
        s.pool = sound == 0 ? kPoolMelodicPm : (sound == 2 ? kPoolMelodicOsc2 : kPoolMelodicPlain);

    const double amplitude = (velocity < 1 ? 1 : (velocity > 127 ? 127 : velocity)) / 127.0;
    // Appends a lane at the end of the pool. It always fits, as there are at most kVoiceCount
    // voices and a pool has room for that many. Zeroing it sets the phases and age to 0.
    withPool(lanes_, s.pool, [&](auto& pool) {
        const int lane = pool.count++;
        zeroLane(pool, lane);
        pool.slot[lane] = static_cast<int8_t>(slot);
        s.lane = static_cast<int8_t>(lane);
        pool.v[kLaneAmp][lane] = amplitude;
    });
    // Every exponential starts at exp(0) = 1.
    switch (s.pool) {
    case kPoolBass:
        lanes_.bass.v[kBassEnv][s.lane] = 1.0;
        lanes_.bass.v[kBassRise][s.lane] = 1.0;
        break;
    case kPoolDrums:
        lanes_.drums.v[kDrumEnvA][s.lane] = 1.0;
        lanes_.drums.v[kDrumEnvB][s.lane] = 1.0;
        lanes_.drums.v[kDrumSweep][s.lane] = 1.0;
        drumMask_ |= uint64_t{1} << slot;
        drumOrderStale_ = true;
        break;
    default:
        lanes_.melodic[s.pool].v[kMelEnv][s.lane] = 1.0;
        lanes_.melodic[s.pool].v[kMelPmEnv][s.lane] = 1.0;
        break;
    }
    activeMask_ |= uint64_t{1} << slot;
    // Needs the pool, lane and frequency set above. With releasing false it gives a release
    // multiplier of 1, so the amplitude holds.
    configureLane(slot);
    if (listener_ != nullptr)
        listener_->voiceStarted(part, note, s.velocity);
}

void VoiceBank::retuneVoices(int part, int fromNote, int toNote) noexcept
{
    if (part < 0 || part > 2)
        return;
    const int midiNote = toNote < 0 ? 0 : (toNote > 127 ? 127 : toNote);
    for (uint64_t m = activeMask_; m != 0; m &= m - 1) {
        const int slot = __builtin_ctzll(m);
        Slot& s = slots_[slot];
        // Compares with the note as given, not clamped. A voice already releasing keeps its old
        // pitch.
        if (s.part != part || s.note != fromNote || s.releasing)
            continue;
        s.note = toNote;
        s.frequency = 440.0 * std::pow(2.0, (midiNote - 69) / 12.0);
        // Refreshes the harmonic weights as well as the increments, since a higher note may push
        // harmonics past the cutoff.
        configureLane(slot);
        if (listener_ != nullptr && fromNote != toNote) {
            listener_->voiceStopped(part, fromNote);
            listener_->voiceStarted(part, toNote, s.velocity);
        }
    }
}

void VoiceBank::setRelease(int slot) noexcept
{
    Slot& s = slots_[slot];
    const bool wasHolding = !s.releasing;
    s.releasing = true;
    // An inactive slot gets the flag but nothing more: its lane number is stale and may now belong
    // to another voice.
    if ((activeMask_ >> slot & 1u) == 0)
        return;
    // Tells the listener only on the first release; releasing a voice again just writes the same
    // multiplier.
    if (wasHolding && listener_ != nullptr)
        listener_->voiceStopped(s.part, s.note);
    const double relMul = std::exp(-1.0 / (sampleRate_ * releaseTime(s)));
    switch (s.pool) {
    case kPoolBass:
        lanes_.bass.v[kBassRelMul][s.lane] = relMul;
        break;
    case kPoolDrums:
        lanes_.drums.v[kDrumRelMul][s.lane] = relMul;
        break;
    default:
        lanes_.melodic[s.pool].v[kMelRelMul][s.lane] = relMul;
        break;
    }
}

void VoiceBank::releaseVoices(int part, int note) noexcept
{
    // Released voices remain active and keep sounding until the kernel flags their lanes, so the
    // masks do not change here.
    for (uint64_t m = activeMask_; m != 0; m &= m - 1) {
        const int slot = __builtin_ctzll(m);
        if (slots_[slot].part == part && slots_[slot].note == note)
            setRelease(slot);
    }
}

void VoiceBank::chokeHats() noexcept
{
    for (uint64_t m = drumMask_; m != 0; m &= m - 1) {
        const int slot = __builtin_ctzll(m);
        if (slots_[slot].note == 42 || slots_[slot].note == 46)
            setRelease(slot);
    }
}

void VoiceBank::releaseAll() noexcept
{
    for (int slot = 0; slot < kVoiceCount; ++slot)
        setRelease(slot);
}

void VoiceBank::cutAll() noexcept
{
    // Loops over a copy of the mask, because endVoice() clears bits in activeMask_ as it goes.
    for (uint64_t m = activeMask_; m != 0; m &= m - 1)
        endVoice(__builtin_ctzll(m));
}

// Valid only for an active slot; once a voice has ended, its lane may hold another voice's state.
double VoiceBank::laneValue(const Slot& s, int field) const noexcept
{
    double value = 0.0;
    withPool(lanes_, s.pool, [&](const auto& pool) { value = pool.v[field][s.lane]; });
    return value;
}

// Keeps the final state for voice(), frees the lane (the pool's last lane moves into
// it) and marks the slot inactive.
void VoiceBank::endVoice(int slot) noexcept
{
    Slot& s = slots_[slot];
    // A releasing voice was already reported by setRelease(), so this covers only voices cut,
    // replaced or ended while still holding.
    if (!s.releasing && listener_ != nullptr && (activeMask_ >> slot & 1u) != 0)
        listener_->voiceStopped(s.part, s.note);
    withPool(lanes_, s.pool, [&](auto& pool) {
        const int lane = s.lane;
        s.phase = pool.v[kLanePhase][lane];
        s.phase2 = pool.v[kLanePhase2][lane];
        s.age = pool.v[kLaneAge][lane];
        s.amplitude = pool.v[kLaneAmp][lane];
        s.noiseLowpass = s.pool == kPoolDrums ? lanes_.drums.v[kDrumLowpass][lane] : 0.0;

        // Fills the gap with the last lane to keep the pool packed. Ending lane 0 of three moves
        // lane 2 to 0, points its slot at 0, clears lane 2 and leaves count at 2.
        const int last = pool.count - 1;
        if (lane != last) {
            using PoolType = std::remove_reference_t<decltype(pool)>;
            for (int f = 0; f < PoolType::kFieldCount; ++f)
                pool.v[f][lane] = pool.v[f][last];
            pool.ended[lane] = pool.ended[last];
            pool.slot[lane] = pool.slot[last];
            slots_[pool.slot[lane]].lane = static_cast<int8_t>(lane);
        }
        zeroLane(pool, last);
        pool.count = last;
    });
    activeMask_ &= ~(uint64_t{1} << slot);
    if (s.pool == kPoolDrums) {
        drumMask_ &= ~(uint64_t{1} << slot);
        drumOrderStale_ = true; // a lane moved or went
    }
}

void VoiceBank::collectEnded() noexcept
{
    // Relies on the PoolId values being consecutive, from the first melodic pool to the drums.
    for (int id = kPoolMelodicPm; id <= kPoolDrums; ++id) {
        withPool(lanes_, id, [&](auto& pool) {
            // From the top down: a lane moved down into a freed one has been looked at.
            for (int lane = pool.count - 1; lane >= 0; --lane)
                if (pool.ended[lane] != 0)
                    endVoice(pool.slot[lane]);
        });
    }
}

// The bank's white noise: one xorshift step per drum voice in slot order, written
// into the drum lanes. n = x 2^-31 - 1 is computed as (x - 2^31) 2^-31, exactly.
void VoiceBank::drawNoise() noexcept
{
    // The cached order is rebuilt only after a drum voice starts or ends. Going by slot rather
    // than lane keeps the noise each voice draws independent of how lanes were moved.
    if (drumOrderStale_) {
        drumOrderCount_ = 0;
        for (uint64_t m = drumMask_; m != 0; m &= m - 1)
            drumOrder_[drumOrderCount_++] = slots_[__builtin_ctzll(m)].lane;
        drumOrderStale_ = false;
    }
    uint32_t x = noiseState_;
    double* noise = lanes_.drums.v[kDrumNoise];
    for (int k = 0; k < drumOrderCount_; ++k) {
        x = xorshift(x);
        // Flipping the top bit and reading the result as signed subtracts 2^31: 0x80000000 becomes
        // 0.0 and 0xFFFFFFFF lands just below 1.
        noise[drumOrder_[k]] = static_cast<int32_t>(x ^ 0x80000000u) * (1.0 / 2147483648.0);
    }
    noiseState_ = x;
}

double VoiceBank::renderSamplePrecise(const float partGains[4]) noexcept
{
    if (activeMask_ == 0)
        return 0.0;
    // Must precede the kernel, which reads this sample's noise from the drum lanes.
    drawNoise();
    LaneRenderContext ctx;
    ctx.constants = &voiceKernelConstants();
    ctx.invSampleRate = invSampleRate_;
    ctx.lowpassCoef = lowpassCoef_;
    for (int i = 0; i < 4; ++i)
        ctx.gains[i] = partGains[i];
    ctx.anyEnded = false;
    const double sum = kernel_(lanes_, ctx);
    // Freed only after the kernel returns, so lanes do not move under it; an ending voice still
    // contributes to this last sample.
    if (ctx.anyEnded)
        collectEnded();
    return sum;
}

float VoiceBank::renderSample(const float partGains[4]) noexcept
{
    return static_cast<float>(renderSamplePrecise(partGains));
}

void VoiceBank::renderBlock(const float partGains[4], float* out, uint32_t frames) noexcept
{
    // Takes the same path as renderSample(), which is what makes the two bit-identical. Voices can
    // end between frames of one block.
    for (uint32_t i = 0; i < frames; ++i)
        out[i] = static_cast<float>(renderSamplePrecise(partGains));
}

int VoiceBank::activeCount() const noexcept
{
    return __builtin_popcountll(activeMask_);
}

SynthVoice VoiceBank::voice(int slot) const noexcept
{
    SynthVoice v;
    if (slot < 0 || slot >= kVoiceCount)
        return v;
    const Slot& s = slots_[slot];
    v.active = (activeMask_ >> slot & 1u) != 0;
    v.releasing = s.releasing;
    v.part = s.part;
    v.note = s.note;
    v.sound = s.sound;
    v.kit = s.kit;
    v.frequency = s.frequency;
    // A sounding voice's state is in its lane; the slot's own copies are written only by
    // endVoice() and would be out of date here.
    if (v.active) {
        v.phase = laneValue(s, kLanePhase);
        v.phase2 = laneValue(s, kLanePhase2);
        v.age = laneValue(s, kLaneAge);
        v.amplitude = laneValue(s, kLaneAmp);
        v.noiseLowpass = s.pool == kPoolDrums ? lanes_.drums.v[kDrumLowpass][s.lane] : 0.0;
    } else {
        v.phase = s.phase;
        v.phase2 = s.phase2;
        v.age = s.age;
        v.amplitude = s.amplitude;
        v.noiseLowpass = s.noiseLowpass;
    }
    return v;
}

} // namespace DISTRHO
