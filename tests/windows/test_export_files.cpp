// The export writers on Windows (run under Wine): a file already at the target is
// replaced in one step, and names typed with accents arrive as typed (UTF-8 paths).
#include "export/BeatRender.hpp"
#include "export/MidiFile.hpp"
#include "export/WavFile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace DISTRHO;
namespace fs = std::filesystem;

namespace {

// A fresh folder; paths are handed to the writers as UTF-8 text, as the editor does.
fs::path freshDir(const std::string& name)
{
    const fs::path dir = fs::path(TINDRA_TEST_SCRATCH) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string utf8(const fs::path& p)
{
    const auto text = p.u8string();
    return std::string(text.begin(), text.end());
}

std::vector<char> contents(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> names(const fs::path& dir)
{
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir))
        out.push_back(utf8(entry.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
}

Pattern onePattern(int pitch)
{
    Pattern p;
    p.notes.push_back(PatternNote{0.0, 1.0, pitch, 100, 0, 0, 0});
    return p;
}

} // namespace

TEST(WindowsExport, MidiReplacesAnExistingFile)
{
    const fs::path dir = freshDir("midi");
    const std::string target = utf8(dir / "beat.mid");
    const auto first = buildMidiFile(onePattern(60), kMidiAll, 4.0);
    const auto second = buildMidiFile(onePattern(62), kMidiAll, 4.0);
    writeMidiFile(target, first);
    writeMidiFile(target, second);
    const std::vector<char> read = contents(dir / "beat.mid");
    EXPECT_EQ(std::vector<uint8_t>(read.begin(), read.end()), second);
    EXPECT_EQ(names(dir), std::vector<std::string>{"beat.mid"}) << "no temporary file left";
}

TEST(WindowsExport, WavReplacesAnExistingFileUnderAnAccentedName)
{
    const fs::path dir = freshDir("wav");
    const std::string name = "canci\xc3\xb3n.wav"; // "cancion" with an accented o, in UTF-8
    const std::string target = utf8(dir) + "/" + name;
    RenderedAudio audio;
    audio.sampleRate = 48000;
    audio.samples.assign(2 * 4800, 0.25f);
    writeWavFile(target, audio, 1.0f);
    audio.samples.assign(2 * 9600, -0.25f);
    writeWavFile(target, audio, 1.0f);
    EXPECT_EQ(names(dir), std::vector<std::string>{name});
    EXPECT_EQ(contents(fs::u8path(target)).size(), 44u + 2 * 9600 * 3);
}
