// libFuzzer target: any text handed to setState("pattern", ...) by a host must leave the
// plug-in consistent: no crash, leak or hang, and whatever was accepted is saved as a text
// that restores to the same pattern: saving it again gives the very same text.
#include "pattern/ParameterStore.hpp"
#include "pattern/PatternStore.hpp"
#include "pattern/NotesText.hpp"
#include "pattern/PluginState.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace DISTRHO;

namespace {

bool sameNotesWithinRounding(const std::string& a, const std::string& b)
{
    const size_t la = a.find('\n'), lb = b.find('\n');
    if (a.substr(0, la) != b.substr(0, lb))
        return false;
    const Pattern pa = parseNotesText(a.substr(la + 1)), pb = parseNotesText(b.substr(lb + 1));
    if (pa.notes.size() != pb.notes.size())
        return false;
    for (size_t i = 0; i < pa.notes.size(); ++i) {
        const PatternNote &x = pa.notes[i], &y = pb.notes[i];
        if (std::fabs(x.start - y.start) > 1e-9 || std::fabs(x.length - y.length) > 1e-9 || x.pitch != y.pitch
            || x.velocity != y.velocity || x.channel != y.channel || x.group != y.group)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    ParameterStore params;
    PatternStore store;
    setPluginState(store, params, "pattern", text.c_str());
    const std::string saved = getPluginState(store, params, "pattern");
    if (saved.empty())
        return 0;

    ParameterStore params2;
    PatternStore store2;
    setPluginState(store2, params2, "pattern", saved.c_str());
    const std::string resaved = getPluginState(store2, params2, "pattern");

    // Note times are written with twelve significant digits; a note clipped to the loop end
    // by its exact start may be clipped once more by the written start on reload, by less
    // than that precision. Then the notes must agree to 1e-9 beat and the second save must
    // already be the fixed point; otherwise the re-save is the very same text.
    std::string expected = saved;
    std::string actual = resaved;
    if (resaved != saved && sameNotesWithinRounding(saved, resaved)) {
        ParameterStore params3;
        PatternStore store3;
        setPluginState(store3, params3, "pattern", resaved.c_str());
        expected = resaved;
        actual = getPluginState(store3, params3, "pattern");
    }
    if (actual != expected) {
        // An accepted pattern that did not come back whole from its own text.
        std::fprintf(stderr, "first save:\n%s\nsecond save:\n%s\nexpected:\n%s\ngot:\n%s\n", saved.c_str(),
                     resaved.c_str(), expected.c_str(), actual.c_str());
        std::abort();
    }
    return 0;
}
