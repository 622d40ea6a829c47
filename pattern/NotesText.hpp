// The text form of a Pattern: a header line "tempo beatsPerBar beatUnit count"
// then one line "start length pitch velocity channel index group" per note, each
// ended by a line feed. Numbers are written and read in the classic locale
// whatever the process locale is (tempo and times as %.12g would write them).
// Any thread (the plug-in under its state lock, the editor); allocates.
#pragma once

#include "pattern/Pattern.hpp"

#include <limits>
#include <string>

namespace DISTRHO {

// Longest text parseNotesText accepts.
constexpr size_t kMaxNotesTextLength = 2000000;
// Most notes a text may announce (more than a snapshot may hold; the build refuses those).
constexpr uint64_t kMaxNotesTextNotes = 8192;

// A start that 12 digits would round onto or past `loopBeats` (the end of the loop the
// pattern plays in) is written with the shortest text that reads back exactly, and a
// length that would carry a note past that end with the length a load cuts it to: the
// text of a pattern built for that loop reads back as a pattern with the same text.
std::string writeNotesText(const Pattern& pattern,
                           double loopBeats = std::numeric_limits<double>::infinity());

// Reads a pattern from white-space separated tokens; text after the last note is ignored.
// Throws std::runtime_error with "Estado demasiado grande." (text too long),
// "Estado MIDI no valido." (bad header) or "Nota de estado no valida." (bad note).
Pattern parseNotesText(const std::string& text);

} // namespace DISTRHO
