#include "export/MidiFile.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace DISTRHO {

namespace {

void appendBigEndian(std::vector<uint8_t>& out, uint32_t value, int bytes)
{
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

// Variable-length quantity: 7-bit groups, most significant first, bit 7 set on all but the last.
void appendVariableLength(std::vector<uint8_t>& out, uint32_t value)
{
    uint8_t groups[5];
    int count = 0;
    do {
        groups[count++] = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (count > 1)
        out.push_back(static_cast<uint8_t>(groups[--count] | 0x80));
    out.push_back(groups[0]);
}

bool isSelected(const PatternNote& note, int selection) noexcept
{
    if (selection == kMidiGroupZero)
        return note.group == 0;
    if (selection == kMidiOtherGroups)
        return note.group != 0;
    return true;
}

bool isExportable(const PatternNote& note) noexcept
{
    // Integer fields compared as unsigned, so negative values fail as well.
    return std::isfinite(note.start) && std::isfinite(note.length) && note.start >= 0.0 && note.length > 0.0
        && note.start + note.length <= 512.0 && static_cast<uint32_t>(note.pitch) <= 127
        && static_cast<uint32_t>(note.channel) <= 15 && static_cast<uint32_t>(note.velocity) >= 1
        && static_cast<uint32_t>(note.velocity) <= 127;
}

// events holds each note's note-on at 2i and its note-off at 2i + 1. A note-off moves to
// the next later note-on of the same channel and pitch (keeping at least one tick), so a
// reader never sees two overlapping notes of one pitch.
void endAtNextSamePitch(std::vector<MidiNoteEvent>& events)
{
    // Each note as (channel, pitch, start tick) packed into one key, with its index.
    std::vector<std::pair<uint64_t, uint32_t>> notes(events.size() / 2);
    for (uint32_t i = 0; i < notes.size(); ++i) {
        const MidiNoteEvent& on = events[2 * i];
        notes[i] = {(uint64_t{on.channel} << 39) | (uint64_t{on.pitch} << 32) | on.tick, i};
    }
    std::sort(notes.begin(), notes.end());
    for (size_t k = 0; k < notes.size(); ++k) {
        const uint64_t key = notes[k].first;
        size_t next = k + 1;
        while (next < notes.size() && notes[next].first == key)
            ++next;
        if (next == notes.size() || (notes[next].first >> 32) != (key >> 32))
            continue;
        const uint32_t start = static_cast<uint32_t>(key), later = static_cast<uint32_t>(notes[next].first);
        uint32_t& off = events[2 * notes[k].second + 1].tick;
        off = std::max(std::min(off, later), start + 1);
    }
}

} // namespace

std::vector<uint8_t> buildMidiFile(const Pattern& pattern, int selection, double loopBeats)
{
    std::vector<MidiNoteEvent> events;
    events.reserve(pattern.notes.size() * 2);
    // Each note's on at 2i and off at 2i + 1 until the sort below.
    for (const PatternNote& note : pattern.notes) {
        if (!isSelected(note, selection))
            continue;
        if (!isExportable(note))
            throw std::runtime_error("Nota no valida al exportar.");
        const uint32_t on = static_cast<uint32_t>(std::llround(note.start * kMidiTicksPerBeat));
        const uint32_t end = static_cast<uint32_t>(std::llround((note.start + note.length) * kMidiTicksPerBeat));
        const uint32_t off = std::max(end, on + 1);
        const auto channel = static_cast<uint8_t>(note.channel);
        const auto pitch = static_cast<uint8_t>(note.pitch);
        events.push_back(MidiNoteEvent{on, 0x90, channel, pitch, static_cast<uint8_t>(note.velocity)});
        events.push_back(MidiNoteEvent{off, 0x80, channel, pitch, 0});
    }
    if (events.empty())
        throw std::runtime_error("Esta seleccion no tiene notas para exportar.");
    endAtNextSamePitch(events);

    // Stable: events equal in tick and status keep the pattern order.
    std::stable_sort(events.begin(), events.end(), [](const MidiNoteEvent& a, const MidiNoteEvent& b) {
        if (a.tick != b.tick)
            return a.tick < b.tick;
        return a.status < b.status;
    });

    // fmax/fmin ignore a NaN operand, so a NaN tempo is written as 30 BPM.
    const double tempo = std::fmin(std::fmax(pattern.tempo, 30.0), 240.0);
    const auto microsPerQuarter = static_cast<uint32_t>(60000000.0 / tempo);
    // A non-positive unit has no logarithm; it is written as a whole note (2^0).
    const auto unitPower
        = pattern.beatUnit > 0 ? static_cast<uint8_t>(std::log2(static_cast<double>(pattern.beatUnit))) : uint8_t{0};

    std::vector<uint8_t> body;
    body.reserve(19 + events.size() * 6);
    body.insert(body.end(), {0x00, 0xFF, 0x51, 0x03});
    appendBigEndian(body, microsPerQuarter & 0xFFFFFF, 3);
    body.insert(body.end(), {0x00, 0xFF, 0x58, 0x04, static_cast<uint8_t>(pattern.beatsPerBar), unitPower, 0x18, 0x08});
    uint32_t previousTick = 0;
    for (const MidiNoteEvent& event : events) {
        appendVariableLength(body, event.tick - previousTick);
        previousTick = event.tick;
        body.push_back(static_cast<uint8_t>(event.status | event.channel));
        body.push_back(event.pitch);
        body.push_back(event.velocity);
    }
    // The clip is as long as the loop, also when its last beats are silent.
    const double loopTicks = std::isfinite(loopBeats) ? std::fmin(std::fmax(loopBeats, 0.0), 512.0) * kMidiTicksPerBeat : 0.0;
    const auto endTick = static_cast<uint32_t>(std::llround(loopTicks));
    appendVariableLength(body, endTick > previousTick ? endTick - previousTick : 0);
    body.insert(body.end(), {0xFF, 0x2F, 0x00});

    std::vector<uint8_t> file{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1};
    appendBigEndian(file, kMidiTicksPerBeat, 2);
    file.insert(file.end(), {'M', 'T', 'r', 'k'});
    appendBigEndian(file, static_cast<uint32_t>(body.size()), 4);
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

#ifdef _WIN32
namespace {
std::wstring widePath(const std::string& path)
{
    const int count = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
    if (count <= 0)
        return std::wstring();
    std::wstring wide(static_cast<size_t>(count), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), count);
    wide.resize(static_cast<size_t>(count - 1));
    return wide;
}
} // namespace

std::FILE* openExportFile(const std::string& path)
{
    const std::wstring wide = widePath(path);
    return wide.empty() ? nullptr : _wfopen(wide.c_str(), L"wb");
}

bool replaceExportFile(const std::string& from, const std::string& to)
{
    // MoveFileEx replaces an existing target in one step (rename() refuses to on Windows).
    const std::wstring a = widePath(from), b = widePath(to);
    return !a.empty() && !b.empty() && MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void removeExportFile(const std::string& path)
{
    const std::wstring wide = widePath(path);
    if (!wide.empty())
        _wremove(wide.c_str());
}
#else
std::FILE* openExportFile(const std::string& path) { return std::fopen(path.c_str(), "wb"); }

// rename(2) replaces an existing target in one step.
bool replaceExportFile(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

void removeExportFile(const std::string& path) { std::remove(path.c_str()); }
#endif

bool flushFileToDevice(std::FILE* file)
{
    if (std::fflush(file) != 0)
        return false;
#ifdef _WIN32
    return _commit(_fileno(file)) == 0;
#else
    return fsync(fileno(file)) == 0;
#endif
}

std::string exportTemporaryStem(const std::string& path)
{
    const auto count = std::chrono::steady_clock::now().time_since_epoch();
    return path + ".brelwick-"
        + std::to_string(static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(count).count()));
}

void writeMidiFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    if (path.empty())
        throw std::runtime_error("Elige un archivo de destino.");

    const std::string temporary = exportTemporaryStem(path) + ".tmp";
    std::FILE* file = openExportFile(temporary);
    if (file == nullptr)
        throw std::runtime_error("No se pudo guardar el MIDI.");

    const size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), file);
    const bool flushed = written == bytes.size() && flushFileToDevice(file);
    const bool closed = std::fclose(file) == 0;
    if (!closed || !flushed) {
        removeExportFile(temporary);
        throw std::runtime_error("No se completo la exportacion.");
    }
    if (!replaceExportFile(temporary, path)) {
        removeExportFile(temporary);
        throw std::runtime_error("No se pudo finalizar el archivo MIDI.");
    }
}

} // namespace DISTRHO
