#include "pattern/NotesText.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace DISTRHO {

namespace {

// std::to_chars and std::from_chars never consult a locale, which keeps the text
// identical under any process locale.

void appendDouble(std::string& out, double value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 12);
    out.append(buffer, result.ptr);
}

// A note's start at 12 significant digits, unless that text reads back at or past
// `loopBeats`: then the shortest text that reads back exactly. A start just before the
// loop end would otherwise round onto it, and the saved pattern would be refused when
// the project is loaded again. Returns the start as the text reads back.
double appendStart(std::string& out, double start, double loopBeats)
{
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), start, std::chars_format::general, 12);
    double written = 0.0;
    std::from_chars(buffer, result.ptr, written);
    if (start < loopBeats && written >= loopBeats) {
        result = std::to_chars(buffer, buffer + sizeof(buffer), start);
        written = start;
    }
    out.append(buffer, result.ptr);
    return written;
}

// A note's length at 12 significant digits, as the loader will hold it: a load cuts a
// note at the loop end, so a note that ends there (or a hair past it once start and
// length are rounded) is written with the length left from its written start to the end.
// Its saved text then reads back as a note that is written with that same text again.
void appendLength(std::string& out, double length, double writtenStart, double loopBeats)
{
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), length, std::chars_format::general, 12);
    double written = 0.0;
    std::from_chars(buffer, result.ptr, written);
    const double left = loopBeats - writtenStart;
    if (written > left && left > 0.0)
        result = std::to_chars(buffer, buffer + sizeof(buffer), left, std::chars_format::general, 12);
    out.append(buffer, result.ptr);
}

template <typename Integer>
void appendInteger(std::string& out, Integer value)
{
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out.append(buffer, result.ptr);
}

// Splits the text into white-space separated tokens, one at a time.
class TokenReader {
public:
    explicit TokenReader(const std::string& text) noexcept : text_(text) {}

    // False when the text has no further token.
    bool next(std::string_view& token) noexcept
    {
        while (pos_ < text_.size() && isSpace(text_[pos_]))
            ++pos_;
        if (pos_ >= text_.size())
            return false;
        const size_t begin = pos_;
        while (pos_ < text_.size() && !isSpace(text_[pos_]))
            ++pos_;
        token = std::string_view(text_).substr(begin, pos_ - begin);
        return true;
    }

    // Reads the next token as a whole number of the given type; a token with
    // anything after the number, or no token, cannot be read.
    template <typename Value>
    bool read(Value& value) noexcept
    {
        std::string_view token;
        if (!next(token))
            return false;
        // A leading plus is accepted as the standard conversions accept it.
        if (token.size() > 1 && token[0] == '+' && token[1] != '-' && token[1] != '+')
            token.remove_prefix(1);
        const char* const end = token.data() + token.size();
        const auto result = std::from_chars(token.data(), end, value);
        return result.ec == std::errc() && result.ptr == end;
    }

private:
    static bool isSpace(char c) noexcept
    {
        return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    }

    const std::string& text_;
    size_t pos_ = 0;
};

bool isValidBeatUnit(int32_t unit) noexcept
{
    return unit == 1 || unit == 2 || unit == 4 || unit == 8 || unit == 16 || unit == 32;
}

} // namespace

std::string writeNotesText(const Pattern& pattern, double loopBeats)
{
    std::string out;
    out.reserve(32 + pattern.notes.size() * 48);
    appendDouble(out, pattern.tempo);
    out += ' ';
    appendInteger(out, pattern.beatsPerBar);
    out += ' ';
    appendInteger(out, pattern.beatUnit);
    out += ' ';
    appendInteger(out, static_cast<uint64_t>(pattern.notes.size()));
    out += '\n';
    for (const PatternNote& note : pattern.notes) {
        const double writtenStart = appendStart(out, note.start, loopBeats);
        out += ' ';
        appendLength(out, note.length, writtenStart, loopBeats);
        out += ' ';
        appendInteger(out, note.pitch);
        out += ' ';
        appendInteger(out, note.velocity);
        out += ' ';
        appendInteger(out, note.channel);
        out += ' ';
        appendInteger(out, note.index);
        out += ' ';
        appendInteger(out, note.group);
        out += '\n';
    }
    return out;
}

Pattern parseNotesText(const std::string& text)
{
    if (text.size() > kMaxNotesTextLength)
        throw std::runtime_error("Estado demasiado grande.");

    Pattern pattern;
    TokenReader reader(text);
    uint64_t count = 0;
    if (!reader.read(pattern.tempo) || !reader.read(pattern.beatsPerBar) || !reader.read(pattern.beatUnit)
        || !reader.read(count) || !std::isfinite(pattern.tempo) || pattern.tempo < 30.0 || pattern.tempo > 240.0
        || count > kMaxNotesTextNotes || pattern.beatsPerBar < 1 || pattern.beatsPerBar > 32
        || !isValidBeatUnit(pattern.beatUnit))
        throw std::runtime_error("Estado MIDI no valido.");

    pattern.notes.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        PatternNote note{};
        if (!reader.read(note.start) || !reader.read(note.length) || !reader.read(note.pitch)
            || !reader.read(note.velocity) || !reader.read(note.channel) || !reader.read(note.index)
            || !reader.read(note.group) || !std::isfinite(note.start) || !std::isfinite(note.length)
            || note.start < 0.0 || note.length <= 0.0 || note.start + note.length > 512.0 || note.pitch < 0
            || note.pitch > 127 || note.velocity < 1 || note.velocity > 127 || note.channel < 0 || note.channel > 15
            || note.index >= 65536 || note.group > 1)
            throw std::runtime_error("Nota de estado no valida.");
        pattern.notes.push_back(note);
    }
    return pattern;
}

} // namespace DISTRHO
