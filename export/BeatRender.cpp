#include "export/BeatRender.hpp"

#include "dsp/VoiceBank.hpp"

#include <cmath>
#include <stdexcept>

namespace DISTRHO {

RenderedAudio renderBeat(const PatternSnapshot& snapshot, int32_t sound, int32_t kit, const float partGains[4],
                         double tempo, double sampleRate)
{
    if (!std::isfinite(tempo) || tempo < kRenderMinTempo || tempo > kRenderMaxTempo)
        throw std::runtime_error("Tempo no valido.");

    // Guards the allocation below against a sample rate or loop length no caller
    // should pass (NaN, negative, absurdly large).
    const double frames = (snapshot.loopBeats * 60.0 / tempo) * sampleRate;
    if (!(sampleRate >= 1.0 && frames >= 0.0 && frames <= kRenderMaxFrames))
        throw std::runtime_error("Audio no valido.");

    VoiceBank bank(sampleRate);  // fresh: all voices silent, fixed noise seed

    RenderedAudio audio;
    audio.sampleRate = static_cast<uint32_t>(sampleRate);
    const auto frameCount = static_cast<uint64_t>(std::llround(frames));
    audio.samples.assign(static_cast<size_t>(frameCount * 2), 0.0f);

    const std::vector<PatternEvent>& events = snapshot.events;
    size_t next = 0;
    const double beatsDivisor = sampleRate * 60.0;
    for (uint64_t i = 0; i < frameCount; ++i) {
        const double beat = (static_cast<double>(i) * tempo) / beatsDivisor;
        for (; next < events.size() && events[next].time <= beat; ++next) {
            const PatternEvent& event = events[next];
            // Parts index the gains; a snapshot from buildSnapshot only holds 0..3.
            if (event.part < 0 || event.part > 3)
                continue;
            if (event.isNoteOn)
                bank.startVoice(event.part, event.pitch, event.velocity, sound, kit);
            else if (event.part != 3)  // drum voices end by themselves
                bank.releaseVoices(event.part, event.pitch);
        }
        const float x = bank.renderSample(partGains);
        const float y = softClip(x);
        // 0.98 * tanh(x / 0.98) of a NaN is NaN; testing x as well keeps that failure
        // whatever a NaN-tolerant clipper makes of it. An infinite x clips to +-0.98.
        if (std::isnan(x) || !std::isfinite(y))
            throw std::runtime_error("Audio no valido.");
        audio.samples[2 * i] = y;
        audio.samples[2 * i + 1] = y;
    }
    return audio;
}

} // namespace DISTRHO
