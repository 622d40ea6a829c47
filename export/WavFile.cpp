/*
 * Turns rendered stereo floats into 24-bit PCM WAV bytes and puts them on disk without exposing a
 * half-written target. writeWavFile checks the audio, opens a uniquely named temporary file, then
 * lets streamWavData push the header and the converted blocks through a write callback; flush,
 * close and rename follow in that order. The encoder and the streaming core check nothing
 * themselves, so they rely on that validation having run first.
 */
#include "export/WavFile.hpp"

#include "export/MidiFile.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace DISTRHO {

namespace {

// Shared by every plug-in instance in the process; only its uniqueness matters, so a
// relaxed fetch-and-add suffices (it orders nothing else).
std::atomic<uint64_t> exportCounter{0};

// Peaks stop just short of full scale: 0.999999 * 8388607 rounds to 8388599.
constexpr double kSampleLimit = 0.999999;
constexpr double kFullScale = 8388607.0;  // 2^23 - 1

void putLittleEndian(uint8_t* out, uint32_t value, int bytes) noexcept
{
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool writeToFile(void* context, const uint8_t* data, size_t size)
{
    return std::fwrite(data, 1, size, static_cast<std::FILE*>(context)) == size;
}

[[noreturn]] void failKeepingPrevious(const std::string& temporary)
{
    removeExportFile(temporary);
    throw std::runtime_error("No se completo la exportacion; el archivo anterior se ha conservado.");
}

} // namespace

void encodeWavSample(float sample, float gain, uint8_t out[3]) noexcept
{
    double v = static_cast<double>(sample) * static_cast<double>(gain);
    v = v < -kSampleLimit ? -kSampleLimit : (v > kSampleLimit ? kSampleLimit : v);
    const auto value = static_cast<int32_t>(std::llround(v * kFullScale));
    // The unsigned cast keeps the two's complement bits, so the low three bytes are the signed
    // 24-bit value: 0.5 at gain 1 gives 4194304, stored as 00 00 40.
    putLittleEndian(out, static_cast<uint32_t>(value), 3);
}

bool streamWavData(const RenderedAudio& audio, float gain, WavWriteFunction write, void* context)
{
    // Cannot overflow for validated audio: 70 000 000 samples give 210 000 000 bytes.
    const uint32_t dataSize = static_cast<uint32_t>(audio.samples.size()) * 3u;
    uint8_t header[kWavHeaderBytes] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                       16, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       6, 0, 24, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    putLittleEndian(header + 4, 36u + dataSize, 4);
    putLittleEndian(header + 24, audio.sampleRate, 4);
    // Bytes per second: 2 channels of 3 bytes make 6 per frame.
    putLittleEndian(header + 28, audio.sampleRate * 6u, 4);
    putLittleEndian(header + 40, dataSize, 4);
    if (!write(context, header, kWavHeaderBytes))
        return false;

    uint8_t block[kWavBlockBytes];
    size_t filled = 0;
    for (const float sample : audio.samples) {
        encodeWavSample(sample, gain, block + filled);
        filled += 3;
        // Equality is enough because the block size is a multiple of 3, so a sample never
        // straddles two blocks.
        if (filled == kWavBlockBytes) {
            if (!write(context, block, filled))
                return false;
            filled = 0;
        }
    }
    return filled == 0 || write(context, block, filled);
}

void writeWavFile(const std::string& path, const RenderedAudio& audio, float gain)
{
    const size_t floatBytes = audio.samples.size() * sizeof(float);
    if (floatBytes < kWavMinFloatBytes || floatBytes > kWavMaxFloatBytes || audio.samples.size() % 2 != 0
        || !std::isfinite(gain) || gain < 0.0f)
        throw std::runtime_error("Audio o ganancia de exportacion invalido.");
    // A NaN would fail both clamp comparisons in encodeWavSample and reach llround, whose result
    // is then unspecified.
    for (const float sample : audio.samples)
        if (!std::isfinite(sample))
            throw std::runtime_error("El audio generado contiene valores invalidos.");

    const uint64_t number = exportCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::string temporary = exportTemporaryStem(path) + "-" + std::to_string(number) + ".tmp";
    std::FILE* file = openExportFile(temporary);
    if (file == nullptr)
        throw std::runtime_error("No se pudo escribir el WAV en esa carpeta.");
    // Unbuffered: every header or block write goes straight to the file, and the
    // block above is the only conversion buffer.
    std::setvbuf(file, nullptr, _IONBF, 0);

    const bool good = streamWavData(audio, gain, writeToFile, file) && flushFileToDevice(file);
    // Closed even when writing failed, so the handle is released before the temporary file is
    // removed or renamed.
    const bool closed = std::fclose(file) == 0;
    if (!good || !closed)
        failKeepingPrevious(temporary);
    if (!replaceExportFile(temporary, path))
        failKeepingPrevious(temporary);
}

uint64_t exportCounterValue() noexcept
{
    return exportCounter.load(std::memory_order_relaxed);
}

} // namespace DISTRHO
