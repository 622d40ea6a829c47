// Standard MIDI File export of a pattern: format 0, one track, 960 ticks per
// quarter note, tempo and time-signature meta events, each note on its own stored
// channel (melody 0, chords 1, bass 2, drums 9), no running status.
// Worker thread; allocates; writeMidiFile blocks on the file system.
#pragma once

#include "pattern/Pattern.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace DISTRHO {

constexpr uint32_t kMidiTicksPerBeat = 960;

// Which notes are exported, by their group; any other value behaves like kMidiAll.
enum MidiSelection : int { kMidiAll = 0, kMidiGroupZero = 1, kMidiOtherGroups = 2 };

// A note-on (status 0x90, velocity of the note) or note-off (0x80, velocity 0)
// while the track is assembled; the channel is kept apart from the status.
struct MidiNoteEvent {
    uint32_t tick;
    uint8_t status;
    uint8_t channel;
    uint8_t pitch;
    uint8_t velocity;
};

// The whole file in memory. A note ends no later than the next start of the same channel
// and pitch, so no two notes of one pitch overlap in the file. The track ends at the
// loop end (loopBeats x 960 ticks) when that is after the last note-off, so a DAW loops the
// clip at the pattern's length; loopBeats 0 ends it at the last note-off.
// Throws std::runtime_error with "Nota no valida al exportar." (a selected note out of
// range) or "Esta seleccion no tiene notas para exportar."
std::vector<uint8_t> buildMidiFile(const Pattern& pattern, int selection, double loopBeats = 0.0);

// Stores the bytes at path through a temporary file beside it ("<path>.brelwick-<ns>.tmp")
// renamed over the target only once completely written and flushed to the device, so a
// failure keeps any previous file and success means the data is on disk. Throws std::runtime_error with "Elige un archivo de destino.", "No se pudo guardar
// el MIDI.", "No se completo la exportacion." or "No se pudo finalizar el archivo MIDI.";
// no temporary file is left behind.
void writeMidiFile(const std::string& path, const std::vector<uint8_t>& bytes);

// The file operations of a safe replace, with paths in UTF-8 on every system (on Windows
// they go through the wide-character calls, so any name the user typed works). Worker thread.
// Opens a new file for binary writing; nullptr on failure.
std::FILE* openExportFile(const std::string& path);
// Puts from in the place of to in one step, replacing an existing to. Returns false on failure.
bool replaceExportFile(const std::string& from, const std::string& to);
// Deletes a file; failure is ignored.
void removeExportFile(const std::string& path);

// Pushes everything written to file through the C library and the system's cache to the
// storage device (as a safe replace must before its rename). Returns false on failure.
// Blocks until the device has the data.
bool flushFileToDevice(std::FILE* file);

// "<path>.brelwick-<steady clock count in ns>" : the common stem of export temporary names.
std::string exportTemporaryStem(const std::string& path);

} // namespace DISTRHO
