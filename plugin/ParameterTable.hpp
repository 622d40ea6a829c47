// The one table of the plug-in's 30 parameters (and the MIDI variant's two more), shared by the plug-in class, the
// engine, the editor and the tools. Plain constexpr data: no DPF include, safe on
// every thread, allocates nothing.
//
// Indices never change once released: a parameter added later is appended after all
// the others, so inputs and outputs interleave (indices 27 to 29, inputs, follow the
// five outputs). Tell them apart by the table's kind (isOutputParameter), never by index.
#pragma once

#include <cstdint>
#include <cstring>

namespace DISTRHO {

enum ParameterIndex : uint32_t {
    kParamPart = 0,
    kParamSound,
    kParamKit,
    kParamDrum,
    kParamKey,
    kParamScale,
    kParamGate,
    kParamSensitivity,
    kParamInput,
    kParamOutput,
    kParamMonitor,
    kParamLive,
    kParamRecord,
    kParamPlay,
    kParamTempo,
    kParamBars,
    kParamQuantize,
    kParamMelodyGain,
    kParamChordGain,
    kParamBassGain,
    kParamDrumGain,
    kParamBypass,
    kParamInputPeak,   // first output
    kParamDetected,
    kParamConfidence,
    kParamPosition,
    kParamRecording,   // last output
    kParamHostSync,    // added in 0.1.3, after every parameter 0.1.2 had
    kParamPrecise,     // added after host_sync
    kParamFast,        // added after precise
    kParameterCount,   // the parameters of Brelwick Tindra
    // Brelwick Tindra MIDI has every parameter above and then these two of its own.
    kParamMidiSynth = kParameterCount, // the built-in synth sounds (1) or only MIDI leaves (0)
    kParamMidiPattern,                 // the pattern's playback is sent as MIDI too
    kAllParameterCount
};

enum class ParameterKind : uint8_t { Continuous, Integer, Output };

struct ParameterSpec {
    const char* name;
    const char* symbol;
    const char* unit;
    float minimum;
    float maximum;
    float defaultValue;
    ParameterKind kind;
};

// Entries below kParameterCount are Brelwick Tindra's; the last two only Brelwick Tindra
// MIDI shows (in Brelwick Tindra they keep their defaults, which change nothing).
constexpr ParameterSpec kParameterTable[kAllParameterCount] = {
    {"Parte", "part", "", 0.0f, 3.0f, 0.0f, ParameterKind::Integer},
    {"Instrumento", "sound", "", 0.0f, 3.0f, 0.0f, ParameterKind::Integer},
    {"Kit", "kit", "", 0.0f, 2.0f, 0.0f, ParameterKind::Integer},
    {"Golpe", "drum", "", 0.0f, 9.0f, 0.0f, ParameterKind::Integer},
    {"Tonica", "key", "", 0.0f, 11.0f, 0.0f, ParameterKind::Integer},
    {"Escala", "scale", "", 0.0f, 2.0f, 2.0f, ParameterKind::Integer},
    {"Puerta", "gate", "dB", -65.0f, -12.0f, -42.0f, ParameterKind::Continuous},
    {"Sensibilidad", "sensitivity", "%", 0.0f, 100.0f, 50.0f, ParameterKind::Continuous},
    {"Entrada", "input", "dB", -24.0f, 24.0f, 0.0f, ParameterKind::Continuous},
    {"Salida", "output", "dB", -36.0f, 0.0f, -9.0f, ParameterKind::Continuous},
    {"Escuchar microfono", "monitor", "%", 0.0f, 100.0f, 0.0f, ParameterKind::Continuous},
    {"Tocar con voz", "live", "", 0.0f, 1.0f, 1.0f, ParameterKind::Integer},
    {"Grabar capa", "record", "", 0.0f, 1.0f, 0.0f, ParameterKind::Integer},
    {"Reproducir beat", "play", "", 0.0f, 1.0f, 0.0f, ParameterKind::Integer},
    {"Tempo", "tempo", "BPM", 50.0f, 220.0f, 96.0f, ParameterKind::Integer},
    {"Compases", "bars", "", 1.0f, 8.0f, 4.0f, ParameterKind::Integer},
    {"Ajustar ritmo", "quantize", "%", 0.0f, 100.0f, 35.0f, ParameterKind::Continuous},
    {"Melodia nivel", "melody_gain", "dB", -60.0f, 6.0f, 0.0f, ParameterKind::Continuous},
    {"Acordes nivel", "chord_gain", "dB", -60.0f, 6.0f, -5.0f, ParameterKind::Continuous},
    {"Bajo nivel", "bass_gain", "dB", -60.0f, 6.0f, -3.0f, ParameterKind::Continuous},
    {"Bateria nivel", "drum_gain", "dB", -60.0f, 6.0f, 0.0f, ParameterKind::Continuous},
    {"Bypass", "bypass", "", 0.0f, 1.0f, 0.0f, ParameterKind::Integer},
    {"Entrada pico", "input_peak", "dB", -90.0f, 12.0f, -90.0f, ParameterKind::Output},
    {"Nota detectada", "detected", "MIDI", -1.0f, 127.0f, -1.0f, ParameterKind::Output},
    {"Confianza", "confidence", "%", 0.0f, 100.0f, 0.0f, ParameterKind::Output},
    {"Posicion", "position", "%", 0.0f, 100.0f, 0.0f, ParameterKind::Output},
    {"Grabando", "recording", "", 0.0f, 1.0f, 0.0f, ParameterKind::Output},
    {"Seguir host", "host_sync", "", 0.0f, 1.0f, 0.0f, ParameterKind::Integer},
    {"Transcripcion precisa", "precise", "", 0.0f, 1.0f, 0.0f, ParameterKind::Integer},
    {"Respuesta rapida", "fast", "", 0.0f, 1.0f, 0.0f, ParameterKind::Integer},
    {"Sintetizador propio", "synth", "", 0.0f, 1.0f, 1.0f, ParameterKind::Integer},
    {"Enviar patron", "send_pattern", "", 0.0f, 1.0f, 1.0f, ParameterKind::Integer},
};

constexpr bool isOutputParameter(uint32_t index) noexcept
{
    return index < kAllParameterCount && kParameterTable[index].kind == ParameterKind::Output;
}

constexpr bool isInputParameter(uint32_t index) noexcept
{
    return index < kAllParameterCount && kParameterTable[index].kind != ParameterKind::Output;
}

static_assert(kAllParameterCount <= 32, "reportMask has one bit per parameter");

constexpr bool isIntegerParameter(uint32_t index) noexcept
{
    return index < kAllParameterCount && kParameterTable[index].kind == ParameterKind::Integer;
}

// Index of a parameter by its symbol, or -1. Any thread; no allocation.
inline int parameterIndexBySymbol(const char* symbol) noexcept
{
    for (uint32_t i = 0; i < kParameterCount; ++i)
        if (std::strcmp(kParameterTable[i].symbol, symbol) == 0)
            return static_cast<int>(i);
    return -1;
}

} // namespace DISTRHO
