// DPF build settings of Brelwick Tindra.
#ifndef DISTRHO_PLUGIN_INFO_H_INCLUDED
#define DISTRHO_PLUGIN_INFO_H_INCLUDED

#define DISTRHO_PLUGIN_BRAND "Brelwick"
#define DISTRHO_PLUGIN_NAME  "Brelwick Tindra"
#define DISTRHO_PLUGIN_URI   "https://brelwick.example/plugins/tindra"
#define DISTRHO_PLUGIN_CLAP_ID "com.brelwick.tindra"

// Read by newer DPF versions; 1.6 takes the ids from getUniqueId() instead.
#define DISTRHO_PLUGIN_BRAND_ID  Brwk
#define DISTRHO_PLUGIN_UNIQUE_ID BwTd

#define DISTRHO_PLUGIN_HAS_UI 1
#define DISTRHO_PLUGIN_IS_RT_SAFE 1
#define DISTRHO_PLUGIN_NUM_INPUTS 2
#define DISTRHO_PLUGIN_NUM_OUTPUTS 2
#define DISTRHO_PLUGIN_WANT_PROGRAMS 0
#define DISTRHO_PLUGIN_WANT_STATE 1
#define DISTRHO_PLUGIN_WANT_FULL_STATE 1
#define DISTRHO_PLUGIN_WANT_DIRECT_ACCESS 1
#define DISTRHO_PLUGIN_WANT_PARAMETER_VALUE_CHANGE_REQUEST 1
#define DISTRHO_PLUGIN_WANT_MIDI_INPUT 0
#define DISTRHO_PLUGIN_WANT_MIDI_OUTPUT 0
// The host's tempo and song position reach run() through DPF's time position, with the
// fields cmake/dpf-patches/time-position-song.patch adds (TimePosition::song).
#define DISTRHO_PLUGIN_WANT_TIMEPOS 1
#define DISTRHO_PLUGIN_VST3_CATEGORIES "Fx|Tools"
#define DISTRHO_PLUGIN_CLAP_FEATURES "audio-effect", "utility", "stereo"
#define DISTRHO_PLUGIN_LV2_CATEGORY "lv2:UtilityPlugin"

// The standalone program's line when no audio system opens (printed by our DPF patch
// standalone-native-audio.patch): what it tried and what to do, in one line.
#ifdef _WIN32
# define DISTRHO_STANDALONE_NO_AUDIO_TEXT \
    "Brelwick Tindra no pudo abrir el audio: no hay un servidor JACK en marcha ni una salida de sonido " \
    "DirectSound. Conecta o activa un dispositivo de sonido, o inicia un servidor JACK, y vuelve a abrir el programa."
#else
# define DISTRHO_STANDALONE_NO_AUDIO_TEXT \
    "Brelwick Tindra no pudo abrir el audio: no hay un servidor JACK en marcha y PulseAudio (o PipeWire) no " \
    "responde. Inicia el servicio de sonido del escritorio o un servidor JACK y vuelve a abrir el programa."
#endif

#define DISTRHO_UI_USE_NANOVG 1
#define DISTRHO_UI_FILE_BROWSER 1
#define DISTRHO_UI_USER_RESIZABLE 1
#define DISTRHO_UI_DEFAULT_WIDTH 920
#define DISTRHO_UI_DEFAULT_HEIGHT 650

#endif
