/*
 * Splits state bytes into key/value maps and builds such bytes, reads the pattern text held as one
 * of those values, and measures one frequency in a signal. The functions share no state; tests
 * pass the "pattern" entry from parseDpfState on to parsePattern. Input that breaks off leaves
 * `terminated` or `ok` false, with whatever was read before it kept.
 */
#include "HostChecks.hpp"

#include <cmath>
#include <sstream>

namespace tindra_host {

namespace {
constexpr double kPi = 3.14159265358979323846;
}

DpfState parseDpfState(const std::string& bytes)
{
    DpfState result;
    std::vector<std::string> tokens;
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\xfe') {
            result.terminated = true;
            break;
        }
        if (bytes[i] == '\0') {
            // Empty tokens are kept, so an empty value still pairs with its key.
            tokens.push_back(bytes.substr(start, i - start));
            start = i + 1;
        }
    }
    std::map<std::string, std::string>* section = nullptr;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        if (t == "__dpf_state_begin__") {
            section = &result.states;
        } else if (t == "__dpf_parameters_begin__") {
            section = &result.parameters;
        } else if (t == "__dpf_state_end__" || t == "__dpf_parameters_end__") {
            section = nullptr;
        } else if (section != nullptr && i + 1 < tokens.size()) {
            (*section)[t] = tokens[i + 1];
            // Steps over the value, so one that spells a marker is not taken for it.
            ++i;
        }
    }
    return result;
}

std::string makeDpfState(const std::map<std::string, std::string>& states)
{
    std::string s("__dpf_state_begin__");
    // Appended as a char, because a NUL inside a literal would end it.
    s += '\0';
    for (const auto& kv : states) {
        s += kv.first;
        s += '\0';
        s += kv.second;
        s += '\0';
    }
    s += "__dpf_state_end__";
    s += '\0';
    s += '\xfe';
    s += '\0';
    return s;
}

double goertzelAmplitude(const std::vector<float>& x, size_t begin, size_t end, double freq, double rate)
{
    double re = 0.0, im = 0.0;
    for (size_t i = begin; i < end; ++i) {
        const double w = 2.0 * kPi * freq * static_cast<double>(i - begin) / rate;
        re += x[i] * std::cos(w);
        im -= x[i] * std::sin(w);
    }
    // A sine of 0.3 over N samples of whole cycles sums to 0.15 N, which 2/N scales back to 0.3.
    // The range must not be empty.
    return 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(end - begin);
}

ParsedPattern parsePattern(const std::string& text)
{
    ParsedPattern p;
    const size_t nl = text.find('\n');
    if (nl == std::string::npos)
        return p;
    p.loopLine = text.substr(0, nl);
    std::istringstream in(text.substr(nl + 1));
    size_t count = 0;
    if (!(in >> p.tempo >> p.beatsPerBar >> p.beatUnit >> count))
        return p;
    for (size_t i = 0; i < count; ++i) {
        PatternNote n;
        unsigned index = 0, group = 0;
        // index and group are read only to reach the next note.
        if (!(in >> n.start >> n.length >> n.pitch >> n.velocity >> n.channel >> index >> group))
            return p;
        p.notes.push_back(n);
    }
    p.ok = true;
    return p;
}

} // namespace tindra_host
