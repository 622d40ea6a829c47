// Transcription of a whole take recording, with look-ahead: what the singer performed,
// dated to the millisecond, in the terms the live path decides in (a sung pitch and a
// level per note, a drum class and a level per hit), so that the same rules of key,
// scale, register, triad, drum choice and velocity apply afterwards.
//
// Melodic parts (notes):
//  1. The recording is low-passed and decimated to about 12 kHz.
//  2. Every 4 ms, the normalized square difference function (NSDF) of a 43 ms window,
//     computed with the real FFT, gives candidate periods: the highest point of each
//     positive lobe, refined by a parabola.
//  3. A Viterbi path over the candidates and an unvoiced state picks one pitch per frame:
//     low clarity, a candidate that is a multiple of a clear shorter period, a frame below
//     the gate and every jump of pitch (an octave costs about a dozen frames of doubt)
//     are penalised; so an octave error has to persist to win.
//  4. Voiced stretches split into notes where the path holds a new pitch for 60 ms; the
//     frames of a glide between two held pitches belong to neither.
//  5. A note from silence starts where the power of the voice, measured over whole
//     periods of its own pitch above the floor before it, rose; it ends where that power
//     fell. A legato change is dated where the path crossed half the step.
//  6. Stretches that are too quiet (below the gate or within 6 dB of the take's floor),
//     unclear, shorter than 60 ms, or held at a mains frequency with no pitch movement at
//     all (hum) give no note.
// Drum part (hits):
//  1. A short-time spectrum every 5.3 ms (1024-point window at 44.1/48 kHz), in dB above a
//     floor tied to the gate, gives the rise of each of six bands over the larger of the
//     two frames before (spectral flux, immune to a decaying loud hit before it).
//  2. A hit is a peak of the mean band rise above an adaptive threshold (the local median
//     plus a margin), at least 45 ms after the previous one, whose first 10 ms are above
//     the gate and at least 6 dB over the 20 ms before it; its time is where the
//     broadband power rose at sample resolution.
//  3. The class comes from the spectrum of the hit's first 25 ms with the spectrum just
//     before it taken off: the share of energy below 250 Hz makes a kick, the share above
//     5 kHz a hi-hat, anything else a snare.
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

struct TranscriptionSettings {
    double sampleRate = 48000.0; // of the recording; 16 kHz to 50 kHz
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
    // Throws std::runtime_error with a Spanish message when the sample rate is out of range.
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
