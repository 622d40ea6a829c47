// libFuzzer target: any text handed to setState("pattern", ...) by a host must leave the
// plug-in consistent: no crash, leak or hang, and whatever was accepted is saved as a text
// that restores to the same pattern: saving it again gives the very same text.
#include "pattern/ParameterStore.hpp"
#include "pattern/PatternStore.hpp"
#include "pattern/PluginState.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace DISTRHO;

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

    const std::string& expected = saved;
    const std::string& actual = resaved;
    if (actual != expected) {
        // An accepted pattern that did not come back whole from its own text.
        std::fprintf(stderr, "first save:\n%s\nsecond save:\n%s\nexpected:\n%s\ngot:\n%s\n", saved.c_str(),
                     resaved.c_str(), expected.c_str(), actual.c_str());
        std::abort();
    }
    return 0;
}
