// WAV file export: RIFF/WAVE, integer PCM, 2 channels, 24 bits, 44-byte header,
// written block by block (never the whole file in memory) into a temporary file
// beside the target that is renamed over it only once complete.
// Worker thread (under the plug-in's state lock); blocks on the file system.
#pragma once

#include "export/BeatRender.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace DISTRHO {

constexpr size_t kWavHeaderBytes = 44;
// The conversion block: 4096 samples of 3 bytes.
constexpr size_t kWavBlockSamples = 4096;
constexpr size_t kWavBlockBytes = kWavBlockSamples * 3;
// Accepted amount of audio: 2 to 70 000 000 floats (5 to 280 000 000 bytes of floats).
constexpr size_t kWavMinFloatBytes = 5;
constexpr size_t kWavMaxFloatBytes = 280000000;

// Stores the audio at path. Validates before touching any file, then writes
// "<path>.brelwick-<ns>-<n>.tmp" (n = the new value of the process-wide export
// counter) and renames it over path. Throws std::runtime_error with
// "Audio o ganancia de exportacion invalido.", "El audio generado contiene valores
// invalidos.", "No se pudo escribir el WAV en esa carpeta." or "No se completo la
// exportacion; el archivo anterior se ha conservado."; no temporary file is left behind.
void writeWavFile(const std::string& path, const RenderedAudio& audio, float gain);

// Receives the file's bytes in file order; returns false when fewer bytes than given were stored.
using WavWriteFunction = bool (*)(void* context, const uint8_t* data, size_t size);

// The streaming core of writeWavFile, for already validated audio: one call for the
// header, one per full block of kWavBlockBytes, one for the final partial block; once a
// call fails nothing more is passed. Returns whether every call succeeded.
// Allocates nothing (the block lives on the stack).
bool streamWavData(const RenderedAudio& audio, float gain, WavWriteFunction write, void* context);

// Encodes one sample as the three little-endian bytes stored in the file.
void encodeWavSample(float sample, float gain, uint8_t out[3]) noexcept;

// The process-wide export counter's current value (0 before the first WAV export
// that passed validation). Any thread.
uint64_t exportCounterValue() noexcept;

} // namespace DISTRHO
