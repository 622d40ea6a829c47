#include "plugin/TindraPlugin.hpp"

START_NAMESPACE_DISTRHO

Plugin* createPlugin()
{
    return new TindraPlugin();
}

END_NAMESPACE_DISTRHO
