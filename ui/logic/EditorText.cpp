/*
 * Turns parameter values into the captions the editor draws, and turns texts received from
 * elsewhere into editor state. The caption functions go through formatNumberCaption or appendText,
 * which cut the text to the caller's buffer and leave room for its terminator. An "info" text is
 * first parsed into a local record, then merged into the parameter copies by comparing it with the
 * tracking kept from the previous text, so texts have to be applied in order of arrival. Notes are
 * parsed again only when their text changes, and a chosen file name is decoded before its
 * extension is checked.
 */
#include "ui/logic/EditorText.hpp"

#include "pattern/NotesText.hpp"
#include "ui/logic/EditorLayout.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>

namespace DISTRHO {

namespace {

// Appends text to out[pos..size-1], keeping room for the terminator; returns the new pos.
size_t appendText(char* out, size_t size, size_t pos, const char* text) noexcept
{
    // Testing pos + 1 rather than pos leaves one byte free; the caller writes the terminator
    // there, as this loop does not.
    while (*text != '\0' && pos + 1 < size)
        out[pos++] = *text++;
    return pos;
}

// value with `decimals` digits after the point, rounded as printf's %f rounds (exactly
// from the binary value), written with a point whatever the locale. std::to_chars never
// consults the locale.
size_t writeFixed(char* out, size_t size, double value, int decimals, bool plusSign) noexcept
{
    // Large enough for any float value (39 integer digits) plus sign, point and decimals.
    char number[64];
    size_t n = 0;
    // The sign bit is tested, not the rounded result: 0.3 with no decimals gives "+0", while -0.3
    // gives "-0" and gets no second sign.
    if (plusSign && !std::signbit(value))
        number[n++] = '+';
    const auto result = std::to_chars(number + n, number + sizeof(number) - 1, value, std::chars_format::fixed,
                                       decimals);
    // A number too long for the local buffer adds nothing, so the caption keeps just its prefix
    // and suffix.
    if (result.ec != std::errc())
        return 0;
    n = static_cast<size_t>(result.ptr - number);
    number[n] = '\0';
    if (size == 0)
        return 0;
    const size_t len = appendText(out, size, 0, number);
    out[len] = '\0';
    return len;
}

bool isBlank(char c) noexcept
{
    // A fixed set instead of isspace, whose answer depends on the process locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char* skipBlanks(const char* p) noexcept
{
    while (isBlank(*p))
        ++p;
    return p;
}

// The sign and digits %d accepts; from_chars takes no '+', so it is skipped here.
const char* readInt(const char* p, int& value) noexcept
{
    const char* begin = p;
    // The plus is skipped only before something other than a sign. With "+-5" it stays, so
    // from_chars fails on it instead of reading -5.
    if (*begin == '+' && begin[1] != '-' && begin[1] != '+')
        ++begin;
    const char* end = begin + std::strlen(begin);
    const auto result = std::from_chars(begin, end, value);
    if (result.ec != std::errc())
        return nullptr;
    return result.ptr;
}

// A float as %f reads it in the classic locale (decimal forms, exponents, inf and nan).
// A magnitude beyond the float range reads as infinity, a tiny one as zero.
const char* readFloat(const char* p, float& value) noexcept
{
    const char* begin = p;
    bool negative = false;
    if (*begin == '+' || *begin == '-') {
        negative = *begin == '-';
        ++begin;
        // from_chars accepts a minus of its own, so without this test "--5" would be read as a
        // number.
        if (*begin == '+' || *begin == '-')
            return nullptr;
    }
    const char* end = begin + std::strlen(begin);
    float magnitude = 0.0f;
    auto result = std::from_chars(begin, end, magnitude, std::chars_format::general);
    // The float read reports both overflow and underflow this way, so the digits are read again as
    // a double to tell them apart: 1e40 becomes infinity and 1e-50 becomes zero.
    if (result.ec == std::errc::result_out_of_range) {
        double wide = 0.0;
        const auto wideResult = std::from_chars(begin, end, wide, std::chars_format::general);
        if (wideResult.ec == std::errc()) {
            // Compared before the cast, because converting a double outside the float range is
            // undefined.
            magnitude = wide > static_cast<double>(std::numeric_limits<float>::max())
                ? std::numeric_limits<float>::infinity()
                : static_cast<float>(wide);
        } else if (wideResult.ec == std::errc::result_out_of_range) {
            // Beyond the double range too: decide by the exponent's sign.
            const char* e = begin;
            while (e < wideResult.ptr && *e != 'e' && *e != 'E')
                ++e;
            // For example, 1e-400 gives zero and 1e400 gives infinity.
            const bool tiny = e + 1 < wideResult.ptr && e[1] == '-';
            magnitude = tiny ? 0.0f : std::numeric_limits<float>::infinity();
        } else {
            return nullptr;
        }
        result.ptr = wideResult.ptr;
    } else if (result.ec != std::errc()) {
        return nullptr;
    }
    value = negative ? -magnitude : magnitude;
    return result.ptr;
}

int hexValue(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

size_t formatNumberCaption(char* out, size_t size, const char* prefix, double value, int decimals, bool plusSign,
                           const char* suffix) noexcept
{
    if (size == 0)
        return 0;
    size_t pos = appendText(out, size, 0, prefix);
    // appendText leaves pos at size - 1 or less, so at least one byte remains here for the
    // terminator.
    pos += writeFixed(out + pos, size - pos, value, decimals, plusSign);
    pos = appendText(out, size, pos, suffix);
    out[pos] = '\0';
    return pos;
}

size_t formatGainCaption(char* out, size_t size, float gainDb) noexcept
{
    return formatNumberCaption(out, size, "", gainDb, 0, true, " dB");
}

size_t formatTempoCaption(char* out, size_t size, float tempo) noexcept
{
    return formatNumberCaption(out, size, "TEMPO: ", tempo, 0, false, " BPM");
}

size_t formatHostTempoCaption(char* out, size_t size, float hostTempo) noexcept
{
    // Rounding to tenths comes before the whole-number test, so 119.96 becomes 1200 tenths and
    // reads "120", not "120.0"; 97.5 becomes 975 tenths and keeps its decimal.
    const double tenths = std::round(static_cast<double>(hostTempo) * 10.0);
    const bool whole = std::fmod(tenths, 10.0) == 0.0;
    return formatNumberCaption(out, size, "TEMPO: HOST ", tenths / 10.0, whole ? 0 : 1, false, " BPM");
}

size_t formatBarsCaption(char* out, size_t size, float bars) noexcept
{
    // The plural form is written first so that the comparison sees the rounded number. The whole
    // text is compared, so "10 COMPASES" does not match.
    const size_t length = formatNumberCaption(out, size, "", bars, 0, false, " COMPASES");
    // One bar: the singular, decided on the number as shown ("1", also for 0.7 or 1.2).
    if (std::strcmp(out, "1 COMPASES") == 0)
        return formatNumberCaption(out, size, "", bars, 0, false, " COMPAS");
    return length;
}

size_t formatQuantizeCaption(char* out, size_t size, float quantize) noexcept
{
    return formatNumberCaption(out, size, "AJUSTE: ", quantize, 0, false, "%");
}

size_t formatPeriodicityCaption(char* out, size_t size, float confidence) noexcept
{
    return formatNumberCaption(out, size, "PERIODICIDAD: ", confidence, 0, false, "%");
}

size_t formatKnobValue(char* out, size_t size, uint32_t param, float value) noexcept
{
    if (param == kParamSensitivity)
        return formatNumberCaption(out, size, "", value, 0, false, "");
    return formatNumberCaption(out, size, "", value, 1, true, "");
}

size_t formatDetection(char* out, size_t size, float detected, float part) noexcept
{
    if (size == 0)
        return 0;
    // Written as a negation so that NaN, which fails every comparison, also shows the prompt.
    if (!(detected >= 0.0f)) {
        const size_t pos = appendText(out, size, 0, "CANTA O HAZ UN GOLPE");
        out[pos] = '\0';
        return pos;
    }
    const int n = truncToInt(detected);
    // A note outside the kit gives 0 and falls through to the note name, even in the drum part.
    const int drum = truncToInt(part) == 3 ? drumChoiceOfNote(n) : 0;
    if (drum > 0) {
        size_t pos = appendText(out, size, 0, "DETECTADO: ");
        pos = appendText(out, size, pos, kDrumNames[drum]);
        out[pos] = '\0';
        return pos;
    }
    char octave[16];
    // Note 69 gives 69 / 12 - 1 = 4 and 69 % 12 = 9, hence "La 4"; notes 0 to 11 are in octave -1.
    // The test above keeps n from being negative, so the name index stays within 0 to 11.
    const auto result = std::to_chars(octave, octave + sizeof(octave) - 1, n / 12 - 1);
    *result.ptr = '\0';
    size_t pos = appendText(out, size, 0, "DETECTADO: ");
    pos = appendText(out, size, pos, kNoteNames[n % 12]);
    pos = appendText(out, size, pos, " ");
    pos = appendText(out, size, pos, octave);
    out[pos] = '\0';
    return pos;
}

size_t statusDrawLength(const char* text, size_t length) noexcept
{
    if (length <= kStatusMaxChars)
        return length;
    // text[n] is the first byte left out. If a two-byte character occupies bytes 134 and 135,
    // text[135] is a continuation byte, so n drops to 134 and the whole character is omitted.
    size_t n = kStatusMaxChars;
    // Step back over UTF-8 continuation bytes so that a character is never cut in half.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0u) == 0x80u)
        --n;
    return n;
}

bool parseInfoText(const char* text, InfoFields& fields) noexcept
{
    if (text == nullptr)
        return false;
    // Filled locally and copied out at the end, so a failed parse leaves the caller's fields
    // untouched.
    InfoFields read;
    const char* p = readInt(skipBlanks(text), read.recording);
    if (p == nullptr)
        return false;
    // The order is that of the numbers in the text and must match it.
    float* const floats[4] = {&read.position, &read.detected, &read.confidence, &read.inputPeak};
    for (float* f : floats) {
        p = readFloat(skipBlanks(p), *f);
        if (p == nullptr)
            return false;
    }
    // The blanks before the status, but not a line feed: it would end an empty status.
    while (*p != '\n' && isBlank(*p))
        ++p;
    read.consumed = static_cast<size_t>(p - text);
    const char* const lineEnd = std::strchr(p, '\n');
    if (lineEnd == nullptr) {
        read.statusLength = std::strlen(p);
    } else {
        read.statusLength = static_cast<size_t>(lineEnd - p);
        const char* q = readFloat(skipBlanks(lineEnd + 1), read.loopBeats);
        read.hasLoop = q != nullptr;
        // The second line is positional: each number is tried only if the one before it was read,
        // so a tempo without a `record` value is not recognised.
        if (q != nullptr) {
            q = readFloat(skipBlanks(q), read.record);
            read.hasRecord = q != nullptr;
        }
        if (q != nullptr) {
            float tempo = 0.0f;
            // A zero, negative or NaN tempo leaves hostTempo at 0, which means the loop is not
            // following the host.
            if (readFloat(skipBlanks(q), tempo) != nullptr && tempo > 0.0f)
                read.hostTempo = tempo;
        }
        if (!read.hasLoop)
            read.loopBeats = 0.0f;
        if (!read.hasRecord)
            read.record = 0.0f;
    }
    fields = read;
    return true;
}

bool applyInfoText(const char* text, float* values, std::string& statusText, InfoTracking& tracking)
{
    InfoFields fields;
    if (!parseInfoText(text, fields))
        return false;
    if (fields.hasRecord) {
        const bool on = fields.record > 0.5f;
        // Only a change between two successive known values reaches the button. The first value is
        // merely remembered, so it cannot undo an edit still on its way to the plug-in.
        if (tracking.recordKnown && on != tracking.recordOn)
            values[kParamRecord] = on ? 1.0f : 0.0f;
        tracking.recordOn = on;
    }
    // A text without the value clears this, so the next one that carries it is not compared with
    // an outdated state.
    tracking.recordKnown = fields.hasRecord;
    const bool takeRunning = fields.recording != 0;
    // Runs after the `record` comparison and overrides it: a take starting in the same text lights
    // the button even if `record` has just switched off.
    if (takeRunning && !tracking.takeRunning)
        values[kParamRecord] = 1.0f;
    else if (!takeRunning && tracking.takeRunning)
        values[kParamRecord] = fields.hasRecord && fields.record > 0.5f ? 1.0f : 0.0f;
    tracking.takeRunning = takeRunning;
    // Zero stands for "no length reported", for which laneBars falls back to the `bars` parameter.
    tracking.loopBeats = fields.hasLoop && fields.loopBeats > 0.0f ? fields.loopBeats : 0.0f;
    tracking.hostTempo = fields.hostTempo;
    values[kParamRecording] = static_cast<float>(fields.recording);
    values[kParamPosition] = fields.position;
    values[kParamDetected] = fields.detected;
    values[kParamConfidence] = fields.confidence;
    values[kParamInputPeak] = fields.inputPeak;
    if (fields.consumed > 0)
        statusText.assign(text + fields.consumed, fields.statusLength);
    return true;
}

bool updateNotesText(const char* value, std::string& notesText, Pattern& notes)
{
    if (value == nullptr)
        value = "";
    if (notesText == value)
        return false;
    // Stored before parsing, so a rejected text is remembered too and is not parsed again at each
    // call.
    notesText.assign(value);
    if (notesText.empty()) {
        notes = Pattern{};
        return false;
    }
    try {
        notes = parseNotesText(notesText);
    } catch (const std::exception&) {
        notes = Pattern{};
    } catch (...) {
        notes = Pattern{};
    }
    // Also reached after a rejected text, so true means that a new non-empty text was handled, not
    // that it was valid.
    return true;
}

std::string percentDecode(const char* text)
{
    std::string out;
    if (text == nullptr)
        return out;
    const size_t length = std::strlen(text);
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        // Both digits must lie inside the text, so a trailing "%4" is copied as it stands.
        if (text[i] == '%' && i + 2 < length) {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            // %00 would cut the path short at the command's terminator: kept as written.
            if (high >= 0 && low >= 0 && (high | low) != 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                // With the loop's own increment this passes the whole escape. Decoded bytes are
                // not examined again: "%2541" becomes "%41", not "A".
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string exportPathFor(const char* filename, int exportKind)
{
    const char* const ext = exportKind == 1 ? ".mid" : ".wav";
    std::string path = percentDecode(filename);
    // The length test keeps size() - 4 from wrapping around on short paths. As case matters,
    // "a.MID" becomes "a.MID.mid".
    const bool hasExt = path.size() > 3 && path.compare(path.size() - 4, 4, ext) == 0;
    if (!hasExt)
        path += ext;
    return path;
}

const char* exportStateKey(int exportKind) noexcept
{
    // The same test as in exportPathFor, so key and extension agree for every exportKind.
    return exportKind == 1 ? "export_midi" : "export_wav";
}

} // namespace DISTRHO
