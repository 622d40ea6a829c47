#include "pattern/PluginState.hpp"

#include "pattern/NotesText.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace DISTRHO {

namespace {

// %g-style (six significant digits) in the classic locale, whatever the process locale.
void appendGeneral(std::string& out, float value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 6);
    out.append(buffer, result.ptr);
}

void stopPlayAndRecord(ParameterStore& params)
{
    params.forceOff(kParamPlay);
    params.forceOff(kParamRecord);
}

} // namespace

std::string writePatternText(const PatternSnapshot& snapshot)
{
    char buffer[128];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), snapshot.loopBeats, std::chars_format::fixed, 6);
    std::string text(buffer, result.ptr);
    text += '\n';
    // The notes are written for the loop as a load will read it from that line.
    text += writeNotesText(snapshot.pattern, parseLoopLine(text));
    return text;
}

double parseLoopLine(const std::string& line)
{
    size_t pos = 0;
    while (pos < line.size() && std::strchr(" \t\r\f\v", line[pos]) != nullptr)
        ++pos;
    if (pos < line.size() && line[pos] == '+')
        ++pos;
    double value = 0.0;
    const auto result = std::from_chars(line.data() + pos, line.data() + line.size(), value);
    if (result.ec != std::errc())
        throw std::runtime_error("Longitud de bucle no valida.");
    // The loop line is written with six decimals; a length read with more is taken at that
    // precision, so the pattern accepted now is the one its own saved text brings back
    // (a note at or past the rounded end is refused now rather than at the next load).
    if (std::isfinite(value))
        value = std::round(value * 1e6) / 1e6;
    return value;
}

std::string getPluginState(PatternStore& store, const ParameterStore& params, const char* key,
                           const std::atomic<double>* takeLoopBeats)
{
    if (key == nullptr)
        return std::string();
    std::lock_guard<std::mutex> lock(store.stateMutex);
    const PatternSnapshot* snapshot = store.snapshots.current();
    if (std::strcmp(key, "pattern") == 0)
        return snapshot != nullptr ? writePatternText(*snapshot) : std::string();
    if (std::strcmp(key, "notes") == 0)
        return snapshot != nullptr ? writeNotesText(snapshot->pattern, snapshot->loopBeats) : std::string();
    if (std::strcmp(key, "info") == 0) {
        std::string info;
        info.reserve(96 + store.statusText.size());
        for (uint32_t index : {kParamRecording, kParamPosition, kParamDetected, kParamConfidence, kParamInputPeak}) {
            appendGeneral(info, params.get(index));
            info += ' ';
        }
        info += store.statusText;
        // A second line, after the status, which never holds a line feed: the length of
        // the loop that plays (the take's during a take, else the pattern's, else the
        // `bars` parameter's) and the `record` parameter, armed or not.
        // The take's length is loaded after the `recording` output (a sequentially
        // consistent load) that the audio cycle exchanges after storing it.
        double loopBeats = snapshot != nullptr ? snapshot->loopBeats
                                               : static_cast<double>(params.get(kParamBars)) * 4.0;
        if (params.get(kParamRecording) > 0.5f && takeLoopBeats != nullptr) {
            const double take = takeLoopBeats->load(std::memory_order_relaxed);
            if (take > 0.0)
                loopBeats = take;
        }
        info += '\n';
        appendGeneral(info, static_cast<float>(loopBeats));
        info += ' ';
        appendGeneral(info, params.get(kParamRecord));
        // While the loop follows the host's tempo, that tempo third (absent otherwise, so
        // the text is what it always was with host sync off).
        const float hostTempo = store.hostTempoInForce.load(std::memory_order_relaxed);
        if (params.get(kParamHostSync) > 0.5f && hostTempo > 0.0f) {
            info += ' ';
            appendGeneral(info, hostTempo);
        }
        return info;
    }
    return std::string();
}

void setPluginState(PatternStore& store, ParameterStore& params, const char* key, const char* value)
{
    // Hosts replay the stored (empty) values of the command keys when a project is
    // reloaded: an empty value is never a command.
    if (key == nullptr || value == nullptr || value[0] == '\0')
        return;
    std::lock_guard<std::mutex> lock(store.stateMutex);
    CommandMailbox& mailbox = store.mailbox;

    if (std::strcmp(key, "pattern") == 0) {
        try {
            const char* newline = std::strchr(value, '\n');
            if (newline == nullptr)
                throw std::runtime_error("Estado incompleto.");
            const double loopBeats = parseLoopLine(std::string(value, newline));
            Pattern pattern = parseNotesText(std::string(newline + 1));
            auto snapshot = buildSnapshot(std::move(pattern), loopBeats);
            const float bars = static_cast<float>(loopBeats * 0.25);
            const float old = params.exchange(kParamBars, bars);
            if (!(old == bars))
                params.flagForHost(kParamBars);
            store.snapshots.publishSnapshot(std::move(snapshot));
            // An undo or clear still waiting for the worker concerned the pattern the
            // restore replaced: it is dropped, not applied to the restored one. An export
            // still runs, at its place in the timeline.
            auto& requests = mailbox.requests;
            requests.erase(std::remove_if(requests.begin(), requests.end(),
                                          [](const CommandRequest& r) { return r.kind != CommandRequest::Export; }),
                           requests.end());
            // A restored pattern replaces whatever a take not yet committed would be laid
            // onto: a running take ends (the audio thread switches `record` off and
            // reports it) and every take that started before now is dropped.
            store.restoreSeen = true;
            store.restoreStamp = store.stampNow();
            store.lastRestoreRequest = ++store.endRequests;
            store.takeEndRequested.store(true);
        } catch (const std::exception& e) {
            store.statusText = e.what();
            ++store.statusChanges;
        }
    } else if (std::strcmp(key, "export_midi") == 0 || std::strcmp(key, "export_wav") == 0) {
        CommandRequest request;
        request.kind = CommandRequest::Export;
        request.stamp = store.stampNow();
        request.exportKind = key[7] == 'm' ? 1 : 2;
        request.exportPath = value;
        mailbox.add(std::move(request));
    } else if (std::strcmp(key, "clear") == 0 || std::strcmp(key, "undo") == 0) {
        // `record` goes off before the take-end flag is raised, so a cycle that takes the
        // flag reads `record` off, and one that read it on ends its take at the flag.
        stopPlayAndRecord(params);
        CommandRequest request;
        request.kind = key[0] == 'c' ? CommandRequest::Clear : CommandRequest::Undo;
        request.stamp = store.stampNow();
        request.clearPart = static_cast<int32_t>(params.get(kParamPart));
        request.serial = ++store.endRequests;
        mailbox.add(std::move(request));
        store.takeEndRequested.store(true);
    }
}

} // namespace DISTRHO
