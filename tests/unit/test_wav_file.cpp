// WAV export: sample bytes, header, block-sized writes, validation, the export
// counter in temporary names, failures that keep the previous file, and an
// independent reader (Python's wave module).
#include "export/WavFile.hpp"

#include "AllocationGuard.hpp"
#include "ExportTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

using namespace DISTRHO;
using namespace export_test;

namespace {

using Bytes = std::vector<uint8_t>;

// Samples are interleaved left and right, so a valid recording has an even count. Taking the
// vector by value lets callers pass a braced list or keep their own copy.
RenderedAudio audioOf(std::vector<float> samples, uint32_t sampleRate = 48000)
{
    RenderedAudio audio;
    audio.sampleRate = sampleRate;
    audio.samples = std::move(samples);
    return audio;
}

// Builds the value from the highest byte down: 80 BB 00 00 becomes 0xBB80, which is 48000. Nothing
// checks the bounds, so a caller must assert the file's size first.
uint32_t le32(const std::string& file, size_t offset)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<uint8_t>(file[offset + static_cast<size_t>(i)]);
    return value;
}

uint16_t le16(const std::string& file, size_t offset)
{
    // The casts to uint8_t stop bytes from 0x80 up being sign-extended where char is signed, which
    // would spoil the upper byte.
    return static_cast<uint16_t>(static_cast<uint8_t>(file[offset]) | static_cast<uint8_t>(file[offset + 1]) << 8);
}

// Records the size of every write and the bytes, optionally failing from a given call on.
struct RecordingSink {
    // Refused writes are listed here too, while their data is left out of bytes.
    std::vector<size_t> sizes;
    Bytes bytes;
    // The default is never reached, so a plain sink accepts every write.
    size_t failFromCall = SIZE_MAX;

    // Static, so it can be passed as a plain function pointer; the sink itself travels through
    // context.
    static bool write(void* context, const uint8_t* data, size_t size)
    {
        auto* self = static_cast<RecordingSink*>(context);
        // Before the push, sizes.size() is the zero-based number of the current call, so
        // failFromCall = 0 refuses the very first write, the header.
        if (self->sizes.size() >= self->failFromCall) {
            self->sizes.push_back(size);
            return false;
        }
        self->sizes.push_back(size);
        self->bytes.insert(self->bytes.end(), data, data + size);
        return true;
    }
};

std::string fileOf(const std::string& path) { return readFile(path); }

} // namespace

TEST(WavFile, SampleBytes)
{
    // The expected bytes are the sample times gain, limited to 0.999999, scaled by 8388607 and
    // rounded to nearest, lowest byte first. For 1.0 that is 0.999999 * 8388607 = 8388598.6,
    // rounded to 8388599 = 0x7FFFF7, stored as F7 FF 7F. Truncation would fail here, and would
    // also turn 0.0000001 (0.84 of a step) into zero.
    const struct {
        float sample;
        float gain;
        Bytes bytes;
    } cases[] = {
        {0.5f, 1.0f, {0x00, 0x00, 0x40}},
        {-0.5f, 1.0f, {0x00, 0x00, 0xC0}},
        {1.0f, 1.0f, {0xF7, 0xFF, 0x7F}},
        {-1.0f, 1.0f, {0x09, 0x00, 0x80}},
        {0.98f, 1.0f, {0xA3, 0x70, 0x7D}},
        {0.0000001f, 1.0f, {0x01, 0x00, 0x00}},
        {-0.0000001f, 1.0f, {0xFF, 0xFF, 0xFF}},
        {0.0f, 1.0f, {0x00, 0x00, 0x00}},
        {5.0f, 1.0f, {0xF7, 0xFF, 0x7F}},   // limited to 0.999999
        {-5.0f, 1.0f, {0x09, 0x00, 0x80}},
        {0.25f, 2.0f, {0x00, 0x00, 0x40}},  // gain applied before the limit
        {0.7f, -0.0f, {0x00, 0x00, 0x00}},
    };
    const std::string dir = freshDir("wav_samples");
    for (const auto& c : cases) {
        // Through the whole writer: the sample is the last one of the file.
        const std::string path = dir + "/sample.wav";
        // The leading zero completes the stereo pair, since an odd count is rejected.
        writeWavFile(path, audioOf({0.0f, c.sample}), c.gain);
        const std::string file = fileOf(path);
        // 44 header bytes plus two 3-byte samples. The second sample starts at 47, and the
        // assertion must come first because begin() + 47 is undefined in a shorter file.
        ASSERT_EQ(file.size(), 50u);
        EXPECT_EQ(Bytes(file.begin() + 47, file.end()), c.bytes) << "sample " << c.sample << " gain " << c.gain;
    }
}

TEST(WavFile, HeaderOfTenSecondsAndIndependentReader)
{
    const std::string dir = freshDir("wav_header");
    const std::string path = dir + "/beat.wav";
    // 960000 floats are 480000 stereo frames, ten seconds at 48000 Hz, and 960000 * 3 = 2880000
    // bytes of audio.
    writeWavFile(path, audioOf(std::vector<float>(960000, 0.25f)), 1.0f);
    const std::string file = fileOf(path);
    ASSERT_EQ(file.size(), 44u + 2880000u);
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 + 2880000 - 8 = 2880036.
    EXPECT_EQ(le32(file, 4), 2880036u);
    EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(file, 16), 16u);
    EXPECT_EQ(le16(file, 20), 1u);
    EXPECT_EQ(le16(file, 22), 2u);
    EXPECT_EQ(le32(file, 24), 48000u);
    // Bytes per second: 48000 frames of 2 channels * 3 bytes. The next field is the 6 bytes of one
    // frame.
    EXPECT_EQ(le32(file, 28), 288000u);
    EXPECT_EQ(le16(file, 32), 6u);
    EXPECT_EQ(le16(file, 34), 24u);
    EXPECT_EQ(file.substr(36, 4), "data");
    EXPECT_EQ(le32(file, 40), 2880000u);
    // Two channels, 3 bytes per sample, the rate, the frame count, the audio bytes and no
    // compression.
    EXPECT_EQ(runReader("read_wav.py", "'" + path + "'"), "2 3 48000 480000 2880000 NONE\n");
}

TEST(WavFile, IndependentReaderDecodesTheSamples)
{
    const std::string dir = freshDir("wav_reader");
    const std::string path = dir + "/tone.wav";
    const float gain = 0.75f;
    std::vector<float> samples;
    for (int i = 0; i < 5000; ++i) {
        // The 1.2 peak times the gain of 0.75 gives 0.9, within the limit. A writer that limited
        // before applying the gain would stop at 0.75 and fail the comparison below.
        const float value = 1.2f * std::sin(0.01f * static_cast<float>(i));  // partly beyond full scale
        samples.push_back(value);
        // The right channel is inverted and halved, so swapped channels or a shifted sample cannot
        // pass unnoticed.
        samples.push_back(-value * 0.5f);
    }
    writeWavFile(path, audioOf(samples, 44100), gain);

    std::istringstream out(runReader("read_wav.py", "'" + path + "' samples"));
    std::string header;
    std::getline(out, header);
    EXPECT_EQ(header, "2 3 44100 5000 30000 NONE");
    size_t i = 0;
    long value;
    while (out >> value) {
        // Stops before samples is read out of range if the reader prints too many values; the
        // count after the loop catches too few.
        ASSERT_LT(i, samples.size());
        const double expected = std::fmax(-0.999999, std::fmin(0.999999, static_cast<double>(samples[i]) * gain));
        // Rounding to nearest is off by at most half a step; the extra 0.01 leaves room for float
        // arithmetic. Truncation can be off by almost a whole step and would fail.
        ASSERT_NEAR(static_cast<double>(value) / 8388607.0, expected, 0.51 / 8388607.0) << "sample " << i;
        ++i;
    }
    EXPECT_EQ(i, samples.size());
}

// The file is written as the header, then full 12 288-byte blocks, then the rest.
TEST(WavFile, WritesInBlocks)
{
    // Each float becomes 3 bytes, so 4096 floats fill one 12288-byte block. That case also shows
    // that no empty write follows a full last block; 4098 floats leave 2 * 3 = 6 bytes for a third
    // write.
    const struct {
        size_t floats;
        std::vector<size_t> writes;
    } cases[] = {
        {2, {44, 6}},
        {4096, {44, 12288}},
        {4098, {44, 12288, 6}},
        {8192 + 4, {44, 12288, 12288, 12}},
    };
    const std::string dir = freshDir("wav_blocks");
    for (const auto& c : cases) {
        std::vector<float> samples(c.floats);
        // The ramp repeats after 1000 floats, which does not divide 4096, so consecutive blocks
        // differ and a repeated or swapped block would show.
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<float>(i % 1000) / 1000.0f - 0.5f;
        const RenderedAudio audio = audioOf(samples);
        RecordingSink sink;
        EXPECT_TRUE(streamWavData(audio, 1.0f, RecordingSink::write, &sink));
        EXPECT_EQ(sink.sizes, c.writes) << c.floats << " floats";
        // The streamed bytes are exactly the file writeWavFile stores.
        const std::string path = dir + "/blocks.wav";
        writeWavFile(path, audio, 1.0f);
        EXPECT_EQ(fileOf(path), std::string(sink.bytes.begin(), sink.bytes.end())) << c.floats << " floats";
    }

    // After a failed write nothing more is passed on.
    const RenderedAudio audio = audioOf(std::vector<float>(4096 * 3, 0.1f));
    // 4096 * 3 floats make four writes, the header and three blocks, so each of them gets its turn
    // to fail.
    for (size_t failing = 0; failing < 4; ++failing) {
        RecordingSink sink;
        sink.failFromCall = failing;
        EXPECT_FALSE(streamWavData(audio, 1.0f, RecordingSink::write, &sink));
        // The accepted calls plus the refused one; a further call would raise the count.
        EXPECT_EQ(sink.sizes.size(), failing + 1);
    }
}

// Neither the streaming nor the writer holds the file in memory: what they allocate
// does not grow with the audio.
TEST(WavFile, MemoryDoesNotGrowWithLength)
{
    const std::string dir = freshDir("wav_memory");
    // Returns the allocations of the streaming and of the file writer separately. The audio is
    // built before the check starts, so its own buffer is not counted.
    auto allocationsFor = [&](size_t floats) {
        const RenderedAudio audio = audioOf(std::vector<float>(floats, 0.3f));
        auto discard = [](void*, const uint8_t*, size_t) { return true; };
        tindra_test::ScopedAllocationCheck check;
        EXPECT_TRUE(streamWavData(audio, 1.0f, discard, nullptr));
        // Must be read before writeWavFile runs, because the count keeps growing and the writer's
        // share is the difference.
        const uint64_t streaming = check.counts().allocations;
        writeWavFile(dir + "/long.wav", audio, 1.0f);
        return std::make_pair(streaming, check.counts().allocations - streaming);
    };
    const auto small = allocationsFor(2);
    const auto large = allocationsFor(2000000);
    EXPECT_EQ(small.first, 0u);
    EXPECT_EQ(large.first, 0u);
    // The writer may allocate, for instance for the path built in the call, so its count is
    // compared with the two-float run rather than with zero.
    EXPECT_EQ(large.second, small.second);
}

TEST(WavFile, ValidationTouchesNoFileAndKeepsTheCounter)
{
    const std::string dir = freshDir("wav_validation");
    const std::string path = dir + "/beat.wav";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::string invalid = "Audio o ganancia de exportacion invalido.";
    const std::string values = "El audio generado contiene valores invalidos.";

    std::vector<float> withNaN(1000, 0.1f);
    // Placed in the last float, so a scan that stops early would miss it.
    withNaN.back() = nan;
    std::vector<float> withInf(1000, 0.1f);
    withInf[500] = -inf;
    // Count and gain are judged before the sample values, which is why withNaN at a gain of -1
    // expects the first message and not the one about values.
    const struct {
        std::vector<float> samples;
        float gain;
        std::string expected;
    } cases[] = {
        {{}, 1.0f, invalid},
        {{0.1f}, 1.0f, invalid},
        {{0.1f, 0.2f, 0.3f}, 1.0f, invalid},
        {{0.1f, 0.2f}, -1.0f, invalid},
        {{0.1f, 0.2f}, nan, invalid},
        {{0.1f, 0.2f}, inf, invalid},
        {{0.1f, nan, 0.3f}, 1.0f, invalid},  // odd count decides first
        {withNaN, 1.0f, values},
        {withInf, 1.0f, values},
        {withNaN, -1.0f, invalid},
    };
    const uint64_t before = exportCounterValue();
    for (const auto& c : cases)
        EXPECT_EQ(messageOf([&] { writeWavFile(path, audioOf(c.samples), c.gain); }), c.expected)
            << c.samples.size() << " floats, gain " << c.gain;
    {
        // One pair beyond the 70 000 000-float limit.
        const RenderedAudio tooLong = audioOf(std::vector<float>(70000002, 0.0f));
        // The floats take about 280 MB; the enclosing block frees them before the test goes on.
        EXPECT_EQ(messageOf([&] { writeWavFile(path, tooLong, 1.0f); }), invalid);
    }
    EXPECT_EQ(exportCounterValue(), before);
    EXPECT_TRUE(listDir(dir).empty());

    // A gain of zero or minus zero is accepted and writes silence.
    writeWavFile(path, audioOf({0.5f, -0.5f}), -0.0f);
    EXPECT_EQ(fileOf(path).substr(44), std::string(6, '\0'));
    EXPECT_EQ(exportCounterValue(), before + 1);
}

TEST(WavFile, TemporaryNamesCarryTheExportCounter)
{
    const std::string dir = freshDir("wav_names");
    const std::string path = dir + "/beat.wav";
    // The first round creates beat.wav and the second replaces it; both must use up one number.
    for (int round = 0; round < 2; ++round) {
        const uint64_t before = exportCounterValue();
        const auto created = namesCreatedDuring(dir, [&] { writeWavFile(path, audioOf({0.1f, 0.1f}), 1.0f); });
        EXPECT_EQ(exportCounterValue(), before + 1);
        ASSERT_EQ(created.size(), 1u);
        std::string counter;
        ASSERT_TRUE(splitTemporaryName(created[0], "beat.wav", counter)) << created[0];
        // The name carries the value after the increment: if the counter was 7, the temporary is
        // numbered 8.
        EXPECT_EQ(counter, std::to_string(before + 1));
    }
    EXPECT_EQ(listDir(dir), std::vector<std::string>{"beat.wav"});
}

TEST(WavFile, FailuresKeepThePreviousFileAndLeaveNoTemporary)
{
    const std::string dir = freshDir("wav_fail");
    const std::string path = dir + "/beat.wav";
    const std::string previous = "previous export, must survive any failure";
    writeFile(path, previous);
    const RenderedAudio audio = audioOf(std::vector<float>(8192, 0.2f));  // header and two blocks
    const std::string kept = "No se completo la exportacion; el archivo anterior se ha conservado.";

    uint64_t before = exportCounterValue();
    EXPECT_EQ(messageOf([&] { writeWavFile(dir + "/missing/beat.wav", audio, 1.0f); }),
              "No se pudo escribir el WAV en esa carpeta.");
    // The writer must not create the folder it was asked to write into.
    EXPECT_FALSE(exists(dir + "/missing"));
    EXPECT_EQ(exportCounterValue(), before + 1);  // got past validation

    // A folder at the target: the whole file is written, then the rename fails.
    const std::string folder = dir + "/folder.wav";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    EXPECT_EQ(messageOf([&] { writeWavFile(folder, audio, 1.0f); }), kept);
    EXPECT_TRUE(listDir(folder).empty());

    // A full disk inside the header, inside the second block, and one byte short.
    const size_t fileSize = 44 + 8192 * 3;
    // The file is 44 + 24576 = 24620 bytes. The limits stop it at 20, inside the header; at 12342,
    // ten bytes into the second block; and at 24619.
    for (const rlim_t limit : {rlim_t{20}, rlim_t{44 + 12288 + 10}, rlim_t{fileSize - 1}})
        EXPECT_EQ(messageWithFileSizeLimit(limit, [&] { writeWavFile(path, audio, 1.0f); }), kept) << limit;
    // Exactly enough room succeeds.
    const std::string other = dir + "/other.wav";
    EXPECT_EQ(messageWithFileSizeLimit(fileSize, [&] { writeWavFile(other, audio, 1.0f); }), "");
    EXPECT_EQ(fileOf(other).size(), fileSize);
    // A disk that cannot confirm the data reached it: no success is reported.
    EXPECT_EQ(messageWithFailingDeviceFlush([&] { writeWavFile(path, audio, 1.0f); }), kept);

    // Checked once, after the three size limits and the failed flush have all aimed at this path.
    EXPECT_EQ(fileOf(path), previous);
    EXPECT_FALSE(hasTemporaryFile(dir));
    std::vector<std::string> names = listDir(dir);
    // Directory listings have no guaranteed order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"beat.wav", "folder.wav", "other.wav"}));
}
