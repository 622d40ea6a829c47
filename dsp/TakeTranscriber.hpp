// Transcription of a whole take recording, with look-ahead: what the singer performed,
// dated to the millisecond, in the terms the live path decides in (a sung pitch and a
// level per note, a drum class and a level per hit), so that the same rules of key,
// scale, register, triad, drum choice and velocity apply afterwards.
//
// Melodic parts (notes):
//  1. The recording is low-passed and decimated by a whole factor to about 12 kHz (a
//     44.1 kHz one to 11.025 kHz; one at 8 to 18 kHz is analysed at its own rate). Mains
//     hum (a line at 50 or 60 Hz, or a harmonic of it, standing out in most of the
//     recording) is subtracted as sinusoids whose amplitude follows the median of
//     neighbouring blocks.
//  2. Every 4 ms, the normalized square difference function (NSDF) of a 43 ms window,
//     computed with the real FFT, gives candidate periods: the highest point of each
//     positive lobe, refined by a parabola.
//  3. A Viterbi path over the candidates and an unvoiced state picks one pitch per frame:
//     low clarity, a candidate that is a multiple of a clear shorter one, a frame below
//     the gate and every jump of pitch are penalised; so an octave error has to persist to
//     win. After each held pitch, 16 to 200 ms of frames get candidates again from the
//     input with that pitch cancelled (x[n] - x[n - period]) and the path is chosen again:
//     a reverberant tail no longer hides the note that follows.
//  4. Voiced stretches split into notes where the path holds a pitch for 60 ms; a short
//     stretch an octave (or a twelfth, or two octaves) off its neighbour is that neighbour.
//     A held pitch also splits where its level dipped and rose again suddenly: the same
//     note sung again, its gap filled by a room's tail.
//  5. A note from silence starts where the power of the voice, over whole periods of its
//     pitch, rose out of the floor before it; it ends where that power fell. A legato
//     change is dated where the power left by cancelling the held pitch rose (looked for
//     again with the period frozen 200 ms earlier when no rise shows: a room's tail can
//     hold the path past the change); a note sung again is dated like one from silence,
//     from the bottom of its dip.
//  6. Stretches below the gate, unclear, or held at a mains frequency with no pitch
//     movement at all give no note; nor does a room's tail voiced again after its note
//     (soon after a note held 10 dB louder, with no rise of its own).
// Drum part (hits):
//  1. A short-time spectrum every 5.3 ms (1024 points at 44.1/48 kHz), summed into 13
//     bands, gives the onset function: per band, the energy against the frames a whole
//     window back, in units of the band's scatter on steady noise; its largest band. A
//     quiet hit rises in the bands a louder hit's tail has left. Beside it, the spectral
//     flux (the rise of every bin in dB over its neighbourhood in the two frames before,
//     the mean of the two of six coarse bands that rose most) shows what rose within 10 ms.
//  2. A candidate is a peak of the onset function over its local median plus a margin;
//     the moment is the largest rise of 2.7 ms spectra near it (or, when none stands out
//     of a tail, the sharpest rise of power in its own band). Unless the flux also rose
//     or the onset is very clear, the rise must be sudden: a room's echoes keep growing
//     after they begin. A hit must be above the gate, at least 45 ms after the previous
//     one, rise in some band over the frame before it and over that band's quiet floor,
//     and not keep rising 40 ms later (a breath does); a rise within 80 ms of a hit, 6 dB
//     or more under it, that adds (nearly) nothing the hit did not have is its echo.
//  3. The class comes from features of what the hit added in its first 49 ms (the spectrum
//     just before it taken off, band by band): band shares, centroid and spread, the low
//     body's pitch, the flatness above 1 kHz, decays; a multinomial logistic regression
//     fitted offline on generated kicks, snares and hi-hats weighs them, with the live
//     path's decision for the same hit (re-run over the recording) as a prior that decides
//     where the other features' margin is small (dsp/transcriber/HitClasses.hpp).
//
// The code lives in dsp/transcriber/, one file per concern (helpers and decimation, hum
// removal, pitch path, held stretches, note dating, hit onsets, hit classes), each tuned
// constant beside the code that uses it with what it was tuned on and what it trades.
//
// Threads: a transcriber is used by one thread at a time (the layer worker, a test, a
// benchmark), never the audio thread. Construction and transcribe() allocate (scratch
// proportional to the recording, about 1.5 floats per input sample); nothing blocks
// except on memory.
#pragma once

#include "dsp/RealFft.hpp"

#include <cstddef>
#include <vector>

namespace DISTRHO {

// The status lines of a precise take whose recording rate the transcription cannot take
// (its live events are kept); see preciseRateStatus.
inline constexpr const char* kStatusPreciseRateOutOfRange
    = "Capa guardada con la deteccion en directo: la transcripcion precisa necesita de 8 a 50 kHz.";
inline constexpr const char* kStatusPreciseDrumsNeedRate
    = "Capa guardada con la deteccion en directo: la transcripcion precisa de la bateria necesita 16 kHz o mas.";

// Whether a recording at `sampleRate` can be transcribed: null when it can, otherwise the
// status line that says why not. Notes need 8 to 50 kHz; hits need 16 kHz or more (their
// 1024-point spectra are 21 ms at 48 kHz and would be 128 ms at 8 kHz, and a hi-hat is
// told mostly by its energy above 5 kHz, which a recording at 11.025 kHz holds only up to
// 5.5 kHz). Any thread; no allocation.
const char* preciseRateStatus(double sampleRate, bool drums) noexcept;

struct TranscriptionSettings {
    double sampleRate = 48000.0; // of the recording; 8 kHz (16 kHz for drums) to 50 kHz
    float gateDb = -42.0f;       // the `gate` parameter: nothing quieter is a note or a hit
    bool drums = false;          // the drum part: hits; otherwise notes
};

struct TranscribedNote {
    double start = 0.0; // seconds from the recording's first sample
    double end = 0.0;   // seconds; after start
    float pitch = 0.0f; // fractional MIDI pitch sung (median over the held part)
    float level = 0.0f; // RMS of 8 ms of the note's beginning, as the live trigger frame's
};

struct TranscribedHit {
    double time = 0.0;  // seconds from the recording's first sample
    int drumClass = 2;  // the automatic choice: 1 kick, 2 snare, 3 closed hi-hat
    float level = 0.0f; // RMS of the hit's first 8 ms, as the live hit frame's
};

struct Transcription {
    std::vector<TranscribedNote> notes; // by start, never overlapping
    std::vector<TranscribedHit> hits;   // by time
};

class TakeTranscriber {
public:
    // Allocates the transforms.
    TakeTranscriber();

    // Transcribes `count` samples (non-finite ones count as 0). Allocates scratch.
    // Throws std::runtime_error when preciseRateStatus refuses the sample rate, its
    // message that status line.
    Transcription transcribe(const float* samples, size_t count, const TranscriptionSettings& settings);

private:
    void transcribeNotes(const float* samples, size_t count, const TranscriptionSettings& settings, Transcription& out);
    void transcribeHits(const float* samples, size_t count, const TranscriptionSettings& settings, Transcription& out);

    RealFft pitchFft_;  // NSDF of the 12 kHz frames
    RealFft humFft_;    // long spectra that find mains hum
    RealFft drumFft_;   // spectra of the drum part
    RealFft shortFft_;  // 2.7 ms spectra: the moment a hit began
    RealFft classFft_;  // spectrum of a hit's beginning
};

} // namespace DISTRHO
