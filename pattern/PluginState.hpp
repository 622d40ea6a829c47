// The plug-in's named states: the "pattern" text stored in host projects, the "info" and
// "notes" reports read by the editor, and the editor's commands.
//
// Threads: host threads and the editor (through getStateString). Both calls run under
// stateMutex, except the early return of setState on an empty value. They allocate.
#pragma once

#include "pattern/ParameterStore.hpp"
#include "pattern/PatternStore.hpp"

#include <atomic>
#include <string>

namespace DISTRHO {

// Host or editor thread: the text of a state; empty for unknown keys and for commands.
// takeLoopBeats, when given, holds the loop length the audio cycle captured for its
// running take; it is read only after the `recording` output was seen on: the "info"
// text reports the loop that plays, which during a take is the take's loop.
std::string getPluginState(PatternStore& store, const ParameterStore& params, const char* key,
                           const std::atomic<double>* takeLoopBeats = nullptr);

// Host or editor thread: applies a state. Never throws: failures become the status text.
void setPluginState(PatternStore& store, ParameterStore& params, const char* key, const char* value);

// The "pattern" text of a snapshot: loop length with six decimals, a line feed, the notes text.
std::string writePatternText(const PatternSnapshot& snapshot);

// Reads the loop line of a "pattern" text (classic locale), at the six decimals it is
// written with. Throws std::runtime_error.
double parseLoopLine(const std::string& line);

} // namespace DISTRHO
