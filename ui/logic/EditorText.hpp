// Texts the editor shows and exchanges: captions formatted into fixed buffers, the
// "info" line and the "notes" text read from the plug-in, and the file path a save
// dialog returns turned into an export command. Numbers are formatted and read in the
// classic notation (point as decimal separator, no grouping) whatever the process
// locale is: nothing here uses printf- or scanf-style float conversions or strtod.
// No DPF include. Editor thread (pure functions, safe on any thread).
#pragma once

#include "pattern/Pattern.hpp"
#include "plugin/ParameterTable.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace DISTRHO {

// ---------------------------------------------------------------------------------
// Captions. Each writes a zero-terminated text into out (truncated to size - 1
// characters like snprintf) and returns its length. No allocation.

// prefix, value with `decimals` digits after the point (a '+' before non-negative values
// when plusSign), suffix: the shape of "%+.0f dB", "TEMPO: %.0f BPM", "AJUSTE: %.0f%%".
size_t formatNumberCaption(char* out, size_t size, const char* prefix, double value, int decimals, bool plusSign,
                           const char* suffix) noexcept;

size_t formatGainCaption(char* out, size_t size, float gainDb) noexcept;          // "%+.0f dB"
size_t formatTempoCaption(char* out, size_t size, float tempo) noexcept;          // "TEMPO: %.0f BPM"
// The tempo button while the loop follows the host: "TEMPO: HOST 120 BPM", one decimal
// when the host's tempo is not whole ("TEMPO: HOST 97.5 BPM").
size_t formatHostTempoCaption(char* out, size_t size, float hostTempo) noexcept;
// "%.0f COMPASES", and "1 COMPAS" when the number reads 1.
size_t formatBarsCaption(char* out, size_t size, float bars) noexcept;
size_t formatQuantizeCaption(char* out, size_t size, float quantize) noexcept;    // "AJUSTE: %.0f%%"
size_t formatPeriodicityCaption(char* out, size_t size, float confidence) noexcept;  // "PERIODICIDAD: %.0f%%"
// "%+.1f" for gate, input and output, "%.0f" for sensitivity.
size_t formatKnobValue(char* out, size_t size, uint32_t param, float value) noexcept;
// "DETECTADO: <note name> <octave>" for a detected note >= 0, else "CANTA O HAZ UN GOLPE".
// In the drum part (part 3) a note of the kit is named as the "Golpe" selector names
// that drum: "DETECTADO: HI-HAT CERRADO" for 42.
size_t formatDetection(char* out, size_t size, float detected, float part) noexcept;

// Length in bytes of the part of a status text that is drawn: at most kStatusMaxChars
// bytes, never ending inside a UTF-8 sequence.
size_t statusDrawLength(const char* text, size_t length) noexcept;

// ---------------------------------------------------------------------------------
// The "info" text: a first line of recording flag, position, detected note, confidence,
// input peak and the status text; then, after a line feed, the length in beats of the
// loop that plays, the value of the `record` parameter and, only while the loop follows
// the host ("Seguir host"), the host's tempo. A reader of the first line alone (five
// numbers, then the status) still reads it; the status never holds a line feed.

struct InfoFields {
    int recording = 0;
    float position = 0.0f;
    float detected = 0.0f;
    float confidence = 0.0f;
    float inputPeak = 0.0f;
    size_t consumed = 0;      // characters read up to the status text
    size_t statusLength = 0;  // characters of the status text (up to the line feed)
    bool hasLoop = false;     // the second line gave the loop length
    float loopBeats = 0.0f;
    bool hasRecord = false;   // the second line gave the `record` value
    float record = 0.0f;
    float hostTempo = 0.0f;   // the host's tempo the loop follows; 0 when the line has none
};

// Reads the first line as "%d %f %f %f %f" in the classic notation, then the white
// space up to the status (a line feed is never skipped: it ends an empty status), then
// the status up to the line feed, then the second line's numbers if present. False
// unless all five numbers of the first line were read. No allocation.
bool parseInfoText(const char* text, InfoFields& fields) noexcept;

// What the editor keeps from one "info" text to the next.
struct InfoTracking {
    bool takeRunning = false;  // the recording flag of the last text applied
    bool recordKnown = false;  // the last text applied carried the `record` value
    bool recordOn = false;     // and that value was on
    float loopBeats = 0.0f;    // the last loop length reported; 0 while none was
    float hostTempo = 0.0f;    // the host's tempo the loop follows; 0 while it runs on its own
};

// Applies an "info" text to the editor's parameter copies (kParameterCount entries),
// status text and tracking; false, with nothing changed, unless all five numbers were
// read. The recording flag goes to `recording`. The `record` copy, which lights "GRABAR
// CAPA", follows the editor's own edits and the host's parameter changes, and the
// plug-in only where something changes there: the plug-in's `record` switching (the
// plug-in's own switches reach the editor even when the host does not pass them on), a
// take that starts (lit), and a take that ends (as the plug-in's `record` then is: still
// on after a bypass, off after the loop end; off when the text does not carry it).
// Otherwise an armed button stays lit whether or not the host is processing, and an edit
// the host has not yet handed to the plug-in is not undone by the plug-in's old value.
// Allocates only when the status text outgrows the string's capacity.
bool applyInfoText(const char* text, float* values, std::string& statusText, InfoTracking& tracking);

// ---------------------------------------------------------------------------------
// The "notes" text.

// Keeps notesText and notes in step with a "notes" state text: an unchanged text is not
// parsed again; an empty one gives the default Pattern; a text parseNotesText rejects
// also gives the default Pattern (and is remembered). Returns true when it parsed.
// Allocates (copy of the text, the parsed notes) only when the text changed.
bool updateNotesText(const char* value, std::string& notesText, Pattern& notes);

// ---------------------------------------------------------------------------------
// Export paths.

// Decodes every %XX escape (two hex digits) into its byte, as a file URI carries
// non-ASCII names; a '%' not followed by two hex digits, and %00, stay as they are.
std::string percentDecode(const char* text);

// The command value for a file chosen in an export dialog: the decoded path, with ".mid"
// (exportKind 1) or ".wav" (otherwise) appended unless it is longer than 3 characters and
// already ends with exactly that extension (case-sensitive).
std::string exportPathFor(const char* filename, int exportKind);

// "export_midi" for exportKind 1, else "export_wav".
const char* exportStateKey(int exportKind) noexcept;

} // namespace DISTRHO
