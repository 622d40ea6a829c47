// Text form of a pattern: exact layout, every refusal, round trip, and independence
// from the process locale.
#include "Requirements.hpp"
#include "pattern/NotesText.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

using namespace DISTRHO;

namespace {

// Pins the text form of a pattern in both directions. The first line holds tempo, beats per bar,
// beat unit and note count; each note line holds start, length, pitch, velocity, channel, index
// and group. This text and twoNotePattern() describe the same pattern, so the tests compare writer
// and parser against a fixed pair before turning to refusals and random round trips. The locale
// tests at the end repeat the fixed pair after switching process-wide settings, which they must
// restore for later tests.
const char* const kTwoNoteText = "96 4 4 2\n0 0.5 60 90 0 0 0\n1.25 0.2 36 100 9 1 0\n";

// Must stay in step with kTwoNoteText. The meter is left at Pattern's default, which the text
// shows as 4 4.
Pattern twoNotePattern()
{
    Pattern pattern;
    pattern.tempo = 96.0;
    pattern.notes.push_back(PatternNote{0.0, 0.5, 60, 90, 0, 0, 0});
    pattern.notes.push_back(PatternNote{1.25, 0.2, 36, 100, 9, 1, 0});
    return pattern;
}

// The parse's failure message, or "" when it parsed.
std::string parseMessage(const std::string& text)
{
    try {
        parseNotesText(text);
        return "";
    } catch (const std::runtime_error& e) {
        // Only runtime_error counts as a refusal; an exception of another kind escapes and fails
        // the test.
        return e.what();
    }
}

void expectSameNotes(const Pattern& a, const Pattern& b)
{
    // Times are compared exactly, so this suits values that 12 digits carry without loss, such as
    // 0.2, and not arbitrary doubles.
    EXPECT_EQ(a.tempo, b.tempo);
    EXPECT_EQ(a.beatsPerBar, b.beatsPerBar);
    EXPECT_EQ(a.beatUnit, b.beatUnit);
    // Returns from the helper on a mismatch, so the loop cannot index past the shorter list.
    ASSERT_EQ(a.notes.size(), b.notes.size());
    for (size_t i = 0; i < a.notes.size(); ++i) {
        const PatternNote& x = a.notes[i];
        const PatternNote& y = b.notes[i];
        EXPECT_EQ(x.start, y.start) << i;
        EXPECT_EQ(x.length, y.length) << i;
        EXPECT_EQ(x.pitch, y.pitch) << i;
        EXPECT_EQ(x.velocity, y.velocity) << i;
        EXPECT_EQ(x.channel, y.channel) << i;
        EXPECT_EQ(x.index, y.index) << i;
        EXPECT_EQ(x.group, y.group) << i;
    }
}

} // namespace

TEST(NotesText, WritesTheDocumentedLayout)
{
    EXPECT_EQ(writeNotesText(twoNotePattern()), kTwoNoteText);
    EXPECT_EQ(writeNotesText(Pattern{}), "100 4 4 0\n");
    expectSameNotes(parseNotesText(kTwoNoteText), twoNotePattern());
    const Pattern empty = parseNotesText("100 4 4 0\n");
    EXPECT_TRUE(empty.notes.empty());
}

// Times are written as printf's %.12g writes them in the C locale: printf is the oracle.
TEST(NotesText, TimesMatchPrintfTwelveDigits)
{
    // These values sit where %.12g changes form: 123456789012 still prints plainly, while
    // 1234567890123 becomes 1.23456789012e+12 and 1e-5 becomes 1e-05. 511.99999999999 has 14
    // digits and rounds to 512, and negative zero keeps its sign.
    const double fixed[] = {96.0, 0.25, 1.0 / 3.0, 1.0 / 960.0, 1e-5, 123456789012.0, 1234567890123.0,
                            -0.0, 511.99999999999, 5e-324, 1e300};
    std::mt19937_64 rng(42);
    std::vector<double> values(std::begin(fixed), std::end(fixed));
    for (int i = 0; i < 2000; ++i) {
        const double mantissa = std::uniform_real_distribution<double>(0.0, 10.0)(rng);
        values.push_back(std::ldexp(mantissa, static_cast<int>(rng() % 80) - 40));
    }
    for (const double value : values) {
        Pattern pattern;
        // Tempo serves as a slot for any number because the writer does not check its range; the
        // parser would refuse most of these values.
        pattern.tempo = value;
        const std::string text = writeNotesText(pattern);
        char expected[64];
        // The oracle holds only while the C locale is in force, as snprintf follows the
        // process-wide setting.
        std::snprintf(expected, sizeof(expected), "%.12g 4 4 0\n", value);
        ASSERT_EQ(text, expected);
    }
    EXPECT_EQ(writeNotesText([] { Pattern p; p.tempo = 1.0 / 3.0; return p; }()), "0.333333333333 4 4 0\n");
    EXPECT_EQ(writeNotesText([] { Pattern p; p.tempo = 1.0 / 960.0; return p; }()), "0.00104166666667 4 4 0\n");
}

TEST(NotesText, RefusesEveryMalformedText)
{
    const std::string midi = "Estado MIDI no valido.";
    const std::string note = "Nota de estado no valida.";
    // The message tells which stage refused the text: the header is judged before the notes. Rows
    // come in pairs around the limits: tempo 30..240, 1..32 beats per bar, beat units that are
    // powers of two up to 32, at most 8192 notes, index up to 65535, group 0 or 1, and a note end
    // no later than 512 beats.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        // Header.
        {"", midi},
        {"96 4 4", midi},
        {"abc 4 4 0", midi},
        {"96x 4 4 0", midi},
        {"96,5 4 4 0", midi},
        {"nan 4 4 0", midi},
        {"inf 4 4 0", midi},
        {"29.99 4 4 0", midi},
        {"240.01 4 4 0", midi},
        {"96 0 4 0", midi},
        {"96 33 4 0", midi},
        {"96 4.5 4 0", midi},
        {"96 4 3 0", midi},
        {"96 4 0 0", midi},
        {"96 4 64 0", midi},
        {"96 4 4 8193", midi},
        {"96 4 4 -1", midi},
        {"96 4 4 99999999999999999999999", midi},
        {"30 1 1 0", ""},
        {"240 32 32 0", ""},
        {"+96 4 4 0", ""},
        // 8192 notes are allowed by the header; the missing notes fail instead.
        {"96 4 4 8192", note},
        // Notes.
        {"96 4 4 3\n0 1 60 90 0 0 0\n1 1 60 90 0 1 0\n", note},
        {"96 4 4 1\n0 1 60 90 16 0 0\n", note},
        {"96 4 4 1\n0 1 60 90 -1 0 0\n", note},
        {"96 4 4 1\n0 1 60 90 0 0 2\n", note},
        {"96 4 4 1\n0 1 60 90 0 65536 0\n", note},
        {"96 4 4 1\n0 1 60 90 0 -1 0\n", note},
        {"96 4 4 1\n0 1 128 90 0 0 0\n", note},
        {"96 4 4 1\n0 1 -1 90 0 0 0\n", note},
        {"96 4 4 1\n0 1 60 0 0 0 0\n", note},
        {"96 4 4 1\n0 1 60 128 0 0 0\n", note},
        {"96 4 4 1\n-0.5 1 60 90 0 0 0\n", note},
        {"96 4 4 1\n0 0 60 90 0 0 0\n", note},
        {"96 4 4 1\n0 -1 60 90 0 0 0\n", note},
        {"96 4 4 1\n511 1.0001 60 90 0 0 0\n", note},
        {"96 4 4 1\nnan 1 60 90 0 0 0\n", note},
        {"96 4 4 1\n0 inf 60 90 0 0 0\n", note},
        {"96 4 4 1\n1e400 1 60 90 0 0 0\n", note},
        {"96 4 4 1\n0.5x 1 60 90 0 0 0\n", note},
        {"96 4 4 1\n0 1 60.0 90 0 0 0\n", note},
        {"96 4 4 1\n0 1 60 90 0 0\n", note},
        {"96 4 4 1\n511 1 127 127 15 65535 1\n", ""},
        {"96 4 4 1\n0 1 36 100 9 0 0\n", ""},
        // White space of any kind separates tokens; anything after the last note is ignored.
        {"96\t4\r\n4   1 0\n1 60\t90 0 0 0 trailing words", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseMessage(c.text), c.expected) << "text: " << c.text;
}

TEST(NotesText, RefusesTextsAboveTwoMillionCharacters)
{
    std::string text = "96 4 4 1\n0 1 60 90 0 0 0\n";
    // Pads to exactly the limit with spaces, which are ignored after the last note, so length
    // alone decides between the two outcomes.
    text.resize(kMaxNotesTextLength, ' ');
    EXPECT_EQ(parseMessage(text), "");
    text += ' ';
    EXPECT_EQ(parseMessage(text), "Estado demasiado grande.");
}

// Any valid pattern survives write then parse: integers exactly, times to 12 significant digits.
TEST(NotesText, RoundTripKeepsRandomPatterns)
{
    std::mt19937_64 rng(7);
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    for (int round = 0; round < 200; ++round) {
        Pattern pattern;
        pattern.tempo = uniform(30.0, 240.0);
        pattern.beatsPerBar = 1 + static_cast<int32_t>(rng() % 32);
        // Gives 1, 2, 4, 8, 16 or 32, the units the parser accepts.
        pattern.beatUnit = 1 << (rng() % 6);
        const size_t count = rng() % 64;
        for (size_t i = 0; i < count; ++i) {
            // Odd rounds use arbitrary starts that need rounding to 12 digits; even rounds use
            // quarter beats, which survive exactly.
            const double start = round % 2 ? uniform(0.0, 32.0) : 0.25 * static_cast<double>(rng() % 128);
            // The second bound keeps the note's end within the 512 beats the parser allows, should
            // the ranges here be widened.
            const double length = std::min(uniform(1.0 / 960.0, 4.0), 512.0 - start);
            pattern.notes.push_back(PatternNote{start, length, static_cast<int32_t>(rng() % 128),
                                                1 + static_cast<int32_t>(rng() % 127), static_cast<int32_t>(rng() % 16),
                                                static_cast<uint32_t>(rng() % 65536), static_cast<uint32_t>(rng() % 2)});
        }
        const std::string text = writeNotesText(pattern);
        const Pattern back = parseNotesText(text);
        // Rounding to 12 significant digits moves a value by at most half a unit of the last
        // digit. That is relatively largest near 1.00000000000, where it is 5e-12. For a value of
        // 0 the tolerance is 0 as well, so it must come back exactly.
        auto close = [](double a, double b) { return std::fabs(a - b) <= 5e-12 * std::fabs(a); };
        ASSERT_TRUE(close(pattern.tempo, back.tempo)) << pattern.tempo << " " << back.tempo;
        ASSERT_EQ(back.beatsPerBar, pattern.beatsPerBar);
        ASSERT_EQ(back.beatUnit, pattern.beatUnit);
        ASSERT_EQ(back.notes.size(), count);
        for (size_t i = 0; i < count; ++i) {
            const PatternNote& a = pattern.notes[i];
            const PatternNote& b = back.notes[i];
            ASSERT_TRUE(close(a.start, b.start)) << a.start << " " << b.start;
            ASSERT_TRUE(close(a.length, b.length)) << a.length << " " << b.length;
            ASSERT_EQ(a.pitch, b.pitch);
            ASSERT_EQ(a.velocity, b.velocity);
            ASSERT_EQ(a.channel, b.channel);
            ASSERT_EQ(a.index, b.index);
            ASSERT_EQ(a.group, b.group);
        }
        // Once rounded to 12 digits a pattern is a fixed point of write and parse.
        ASSERT_EQ(writeNotesText(back), text);
    }
}

// ---------------------------------------------------------------------------
// Locales with a comma as decimal separator and a point as group separator.

namespace {

struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // One character whose value is 3, not the digit: groups of three, so 1234.5 prints as 1.234,5.
    std::string do_grouping() const override { return "\3"; }
};

// Switches the C library to a comma-decimal locale: an installed one, or one compiled
// from the system's locale sources into the scratch directory.
bool activateCommaCLocale()
{
    // A name that is not installed makes setlocale return null and leaves the current locale as it
    // was, so the names can be tried in turn.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "es_ES.UTF-8", "fr_FR.UTF-8", "de_DE"})
        if (std::setlocale(LC_ALL, name) != nullptr)
            return true;
    const std::string dir = std::string(TINDRA_TEST_SCRATCH) + "/locales";
    ::mkdir(TINDRA_TEST_SCRATCH, 0755);
    ::mkdir(dir.c_str(), 0755);
    // The output folder carries the locale's own name because LOCPATH, set below, points at its
    // parent, and setlocale looks there for that name.
    const std::string command = "localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.UTF-8' >/dev/null 2>&1";
    (void)std::system(command.c_str());  // may warn and still produce the locale; the setlocale below decides
    ::setenv("LOCPATH", dir.c_str(), 1);
    return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

void expectLocaleFreeTexts()
{
    EXPECT_EQ(writeNotesText(twoNotePattern()), kTwoNoteText);
    expectSameNotes(parseNotesText(kTwoNoteText), twoNotePattern());
    Pattern third;
    // Above 1000 so that a grouping locale would insert a point, as it would in the length 1000.25
    // and the index 1000. This tempo is beyond the parser's range, so the pattern is only written.
    third.tempo = 1234.5;
    third.notes.push_back(PatternNote{1.0 / 3.0, 1000.25, 1, 1, 1, 1000, 1});
    EXPECT_EQ(writeNotesText(third), "1234.5 4 4 1\n0.333333333333 1000.25 1 1 1 1000 1\n");
    // The comma stays refused even where the locale makes it the decimal separator.
    EXPECT_EQ(parseMessage("96,5 4 4 0"), "Estado MIDI no valido.");
    EXPECT_EQ(parseNotesText("96.5 4 4 0").tempo, 96.5);
}

} // namespace

TEST(NotesTextLocale, IgnoresCommaDecimalGlobalCppLocale)
{
    // The locale owns the new facet and deletes it with its last user. A locale combined this way
    // has no name, so making it global leaves the C library's locale alone; the next test covers
    // that side.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    // A stream takes the global locale when it is constructed, so the probe must come after the
    // switch.
    std::ostringstream probe;
    probe << 1234.5;
    EXPECT_EQ(probe.str(), "1.234,5") << "the comma locale is not in force";
    expectLocaleFreeTexts();
    std::locale::global(previous);
}

TEST(NotesTextLocale, IgnoresCommaDecimalCLocale)
{
    TINDRA_REQUIRE_OR_SKIP(activateCommaCLocale(),
                           "no comma-decimal C locale installed and localedef could not build de_DE.UTF-8");
    char probe[16];
    std::snprintf(probe, sizeof(probe), "%.1f", 0.5);
    EXPECT_STREQ(probe, "0,5") << "the comma locale is not in force";
    // Under this locale strtod reads the 0 and stops at the point. A parser built on it would lose
    // fractions, which the 96.5 check in expectLocaleFreeTexts would reveal.
    EXPECT_EQ(std::strtod("0.5", nullptr), 0.0) << "strtod should stop at the point under this locale";
    expectLocaleFreeTexts();
    // The setting belongs to the whole process; left in place, it would change the snprintf oracle
    // in TimesMatchPrintfTwelveDigits if that test ran later.
    std::setlocale(LC_ALL, "C");
}
