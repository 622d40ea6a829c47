#include "plugin/TindraPlugin.hpp"

START_NAMESPACE_DISTRHO

// Constant-initialised, so the standalone program's installer (run before main) finds it ready.
const StandaloneAudio* gStandaloneAudio = nullptr;

Plugin* createPlugin()
{
    return new TindraPlugin();
}

END_NAMESPACE_DISTRHO
