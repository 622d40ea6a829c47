// Readers shared by our VST3 and CLAP hosts: the state DPF's wrappers write, the
// plug-in's "pattern" text and a single-frequency amplitude. Independent of the
// plug-in's own code; plain functions for the test thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tindra_host {

// Keys and values of a state written by DPF's VST3 and CLAP wrappers: NUL-separated pairs
// between "__dpf_state_begin__"/"__dpf_state_end__" and, for parameters, between
// "__dpf_parameters_begin__"/"__dpf_parameters_end__", ended by a 0xFE byte.
struct DpfState {
    std::map<std::string, std::string> states;
    std::map<std::string, std::string> parameters;
    bool terminated = false;
};
DpfState parseDpfState(const std::string& bytes);
std::string makeDpfState(const std::map<std::string, std::string>& states);

// Polls an instance's saved state (anything with saveState() returning DPF's state bytes)
// until the plug-in's worker has committed a pattern, which it does within about 10 ms of
// a take's end; gives up after 5 s and returns the last state read.
template <class Instance>
DpfState waitForPattern(Instance& inst)
{
    DpfState state;
    for (int i = 0; i < 500; ++i) {
        state = parseDpfState(inst.saveState());
        if (!state.states["pattern"].empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return state;
}

// Amplitude of `freq` in x[begin, end) (a single-bin DFT).
double goertzelAmplitude(const std::vector<float>& x, size_t begin, size_t end, double freq, double rate);

struct PatternNote {
    double start = 0, length = 0;
    int pitch = 0, velocity = 0, channel = 0;
};

struct ParsedPattern {
    bool ok = false;
    std::string loopLine;
    double tempo = 0;
    int beatsPerBar = 0, beatUnit = 0;
    std::vector<PatternNote> notes;
};

// Independent reading of the "pattern" text: the loop line, then the header
// (tempo, beats per bar, beat unit, count) and one line of seven fields per note.
ParsedPattern parsePattern(const std::string& text);

} // namespace tindra_host
