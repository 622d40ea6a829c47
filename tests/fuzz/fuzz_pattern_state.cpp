// libFuzzer target: any text handed to setState("pattern", ...) by a host must leave the
// plug-in consistent: no crash, leak or hang, and whatever was accepted is saved again as
// a text that is itself accepted.
#include "pattern/ParameterStore.hpp"
#include "pattern/PatternStore.hpp"
#include "pattern/PluginState.hpp"

#include <cstdint>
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
    if (getPluginState(store2, params2, "pattern").empty())
        std::abort(); // an accepted pattern that could not be restored from its own text
    return 0;
}
