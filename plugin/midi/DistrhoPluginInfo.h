// DPF build settings of Brelwick Tindra MIDI: Brelwick Tindra's own, with its own name and
// identities (LV2 URI, CLAP id; the VST3 class id comes from getUniqueId) and a MIDI output.
// The variant's targets put this folder before plugin/ in the include path.
#ifndef TINDRA_MIDI_PLUGIN_INFO_H_INCLUDED
#define TINDRA_MIDI_PLUGIN_INFO_H_INCLUDED

#include "../DistrhoPluginInfo.h"

#undef DISTRHO_PLUGIN_NAME
#undef DISTRHO_PLUGIN_URI
#undef DISTRHO_PLUGIN_CLAP_ID
#undef DISTRHO_PLUGIN_UNIQUE_ID
#undef DISTRHO_PLUGIN_WANT_MIDI_OUTPUT
#undef DISTRHO_PLUGIN_CLAP_FEATURES

#define DISTRHO_PLUGIN_NAME    "Brelwick Tindra MIDI"
#define DISTRHO_PLUGIN_URI     "https://brelwick.example/plugins/tindra-midi"
#define DISTRHO_PLUGIN_CLAP_ID "com.brelwick.tindra-midi"
#define DISTRHO_PLUGIN_UNIQUE_ID BwTm
#define DISTRHO_PLUGIN_WANT_MIDI_OUTPUT 1
#define DISTRHO_PLUGIN_CLAP_FEATURES "audio-effect", "note-effect", "utility", "stereo"

#endif
