// tindra-render: records audio files into a Brelwick Tindra pattern, one take per file,
// and exports the result, without a host. It plays the host's role itself: the real
// TindraPlugin is driven through DPF's PluginExporter (parameters, states, activate,
// run), blocks are fed at each file's own sample rate, and the plug-in's worker commits
// the takes and writes the exports exactly as it does inside a DAW.
//
// With --host-tempo it also plays a host's transport: a song at that tempo, rolling
// while each take runs, each take placed at a loop start of the song, so the takes are
// recorded as in a host session (the plug-in follows it with --set host_sync=1).
//
// Threads: everything here runs on the main thread, which acts as both the host's
// audio thread (run) and its control thread (parameters, states). The plug-in's own
// worker thread runs alongside, as in a host.
#include "DistrhoPluginInternal.hpp"
#include "plugin/ParameterTable.hpp"
#include "pattern/LayerWorker.hpp"
#include "plugin/TindraPlugin.hpp"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace DISTRHO {
namespace render {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr uint32_t kBlockSize = 256;
constexpr auto kPollInterval = std::chrono::milliseconds(2);
constexpr auto kStartTimeout = std::chrono::seconds(10);   // worker picks up the take start
constexpr auto kCommitTimeout = std::chrono::seconds(60);  // worker commits the take
constexpr auto kExportTimeout = std::chrono::seconds(600); // render and write (slow under sanitizers)

constexpr const char* kStatusRecording = "Grabando: bateria suma golpes; las otras partes reemplazan su capa.";
constexpr const char* kStatusCommitted = "Capa guardada. Elige otra parte para continuar.";
constexpr const char* kStatusOverflow = "Capacidad de grabacion superada; revisa la capa.";
constexpr const char* kStatusExported = "Exportacion completada. Importa el archivo en el DAW.";

constexpr const char* kPartNames[4] = {"melodia", "acordes", "bajo", "bateria"};
constexpr const char* kKeyNames[12] = {"Do", "Do#", "Re", "Re#", "Mi", "Fa", "Fa#", "Sol", "Sol#", "La", "La#", "Si"};
constexpr const char* kScaleNames[3] = {"cromatica", "mayor", "menor"};

const char* const kHelp = R"(Uso: tindra-render [opciones] --take PARTE:ARCHIVO [--take PARTE:ARCHIVO ...]

Graba cada archivo de audio como una toma de Brelwick Tindra en una parte del patron,
en el orden dado, y exporta el resultado. El plug-in real procesa el audio igual que en
un DAW: cada toma empieza en el tiempo 0 y dura exactamente una vuelta del bucle
(compases x 4 tiempos al tempo elegido); si el archivo es mas corto se completa con
silencio, si es mas largo se usa solo su principio. La bateria suma golpes a los que ya
hay; las otras partes reemplazan su capa.

Entradas:
  --take PARTE:ARCHIVO   una toma; PARTE es melodia, acordes, bajo, bateria (o 0-3).
                         ARCHIVO: WAV, FLAC u OGG, cualquier frecuencia de muestreo y
                         numero de canales (se mezclan a mono). Repetible.
  --pattern-in ARCHIVO   empieza desde un patron guardado (el texto del estado
                         "pattern", como lo escribe --pattern). Fija los compases y,
                         si no se da --tempo, el tempo del patron.

Ajustes (se comprueban contra el rango de cada parametro):
  --tempo BPM            tempo del bucle, 50 a 220 (por defecto 96)
  --bars N               compases del bucle, 1 a 8 (por defecto 4)
  --key TONICA           Do, Do#, Re, Re#, Mi, Fa, Fa#, Sol, Sol#, La, La#, Si (o 0-11;
                         por defecto Do)
  --scale ESCALA         cromatica, mayor, menor (o 0-2; por defecto menor)
  --set SIMBOLO=VALOR    cualquier parametro de entrada por su simbolo, p. ej.
                         --set gate=-50 --set quantize=0 --set sound=2. Repetible.
                         part, record y play los maneja la herramienta.
  --host-tempo BPM       hace de host con transporte a ese tempo (1 a 999): la cancion
                         avanza durante cada toma y cada toma empieza en un inicio de
                         bucle de la cancion, como en una sesion del DAW. Con
                         --set host_sync=1 ("Seguir host") el bucle sigue ese tempo
                         si esta entre 50 y 220 BPM; las tomas, el MIDI y el WAV lo usan.

Salidas:
  --midi ARCHIVO         exporta el MIDI (partes en canales 1, 2, 3 y 10)
  --wav ARCHIVO          exporta el beat en WAV (estereo, 24 bits, 48 kHz)
  --pattern ARCHIVO      guarda el patron (texto del estado "pattern")

Otras:
  --quiet                no muestra el estado ni la barra de progreso (solo errores)
  --help                 muestra esta ayuda

Simbolos de --set: gate (dB), sensitivity (%), input (dB), output (dB), monitor (%),
live, sound, kit, drum, key, scale, tempo, bars, quantize (%), melody_gain,
chord_gain, bass_gain, drum_gain (dB), bypass, host_sync, precise (1: cada toma se
transcribe entera al terminar, con las notas y golpes donde se cantaron), fast (1:
"Respuesta rapida", melodia, acordes y bajo responden a la voz en pocos milisegundos).

La herramienta muestra las lineas de estado del plug-in tal como las muestra el editor
("Capa guardada. Elige otra parte para continuar.", "Exportacion completada. ..."). La
barra de progreso sale por la salida de errores solo si es un terminal.

Codigos de salida:
  0  todo correcto
  1  fallo al ejecutar: archivo de audio o patron ilegible, toma no guardada,
     exportacion fallida (se muestra el mensaje del plug-in), tiempo agotado
  2  uso incorrecto: opcion, parte, parametro o tonalidad desconocidos, valor fuera
     de rango o mal escrito, faltan argumentos

Ejemplo:
  tindra-render --tempo 96 --bars 4 --key La --scale menor \
      --take melodia:voz.wav --take bateria:beatbox.wav \
      --midi salida.mid --wav salida.wav --pattern salida.txt
)";

// A wrong command line: exit code 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Something failed while running: exit code 1.
struct RunError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Command line

struct TakeRequest {
    int part = 0;
    std::string path;
};

struct ParameterSetting {
    uint32_t index = 0;
    float value = 0.0f;
};

struct Options {
    std::vector<TakeRequest> takes;
    std::vector<ParameterSetting> settings; // in command-line order
    bool tempoGiven = false;
    std::optional<double> hostTempo;        // --host-tempo: a host transport at this tempo
    std::string patternIn, midiOut, wavOut, patternOut;
    bool quiet = false;
    bool help = false;
};

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Strips the Spanish accents a user may type ("melodía", "batería") so they match the
// plug-in's unaccented names. Works on UTF-8 bytes; anything else is left alone.
std::string withoutAccents(const std::string& text)
{
    static const std::pair<const char*, char> kAccents[] = {{"\xc3\xa1", 'a'}, {"\xc3\xa9", 'e'}, {"\xc3\xad", 'i'},
                                                            {"\xc3\xb3", 'o'}, {"\xc3\xba", 'u'}, {"\xc3\x81", 'a'},
                                                            {"\xc3\x89", 'e'}, {"\xc3\x8d", 'i'}, {"\xc3\x93", 'o'},
                                                            {"\xc3\x9a", 'u'}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& [utf8, plain] : kAccents) {
            if (text.compare(i, 2, utf8) == 0) {
                out += plain;
                i += 2;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out += text[i++];
    }
    return out;
}

// A finite number written in full (no trailing characters), classic notation.
std::optional<double> parseNumber(const std::string& text)
{
    const char* begin = text.c_str();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+')
        ++begin;
    double value = 0.0;
    const auto result = std::from_chars(begin, end, value);
    if (result.ec != std::errc() || result.ptr != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// A name from `names` (case and accents ignored) or its index written as a number.
std::optional<int> parseChoice(const std::string& text, const char* const* names, int count)
{
    const std::string wanted = lower(withoutAccents(text));
    for (int i = 0; i < count; ++i)
        if (wanted == lower(names[i]))
            return i;
    const std::optional<double> number = parseNumber(text);
    if (number && *number == std::floor(*number) && *number >= 0.0 && *number < count)
        return static_cast<int>(*number);
    return std::nullopt;
}

std::string formatNumber(double value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, result.ptr);
}

std::string joinNames(const char* const* names, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            out += i + 1 == count ? " o " : ", ";
        out += names[i];
    }
    return out;
}

// Checks `text` against the parameter's range (and wholeness for integer parameters)
// before anything is set, so the plug-in's own clamping never hides a typo.
ParameterSetting checkedSetting(uint32_t index, const std::string& text)
{
    const ParameterSpec& spec = kParameterTable[index];
    std::optional<double> value;
    if (index == kParamKey) {
        if (const auto key = parseChoice(text, kKeyNames, 12))
            value = *key;
    } else if (index == kParamScale) {
        if (const auto scale = parseChoice(text, kScaleNames, 3))
            value = *scale;
    } else {
        value = parseNumber(text);
    }
    if (index == kParamKey && !value)
        throw UsageError("tonica desconocida '" + text + "' (usa " + joinNames(kKeyNames, 12) + "; o 0-11).");
    if (index == kParamScale && !value)
        throw UsageError("escala desconocida '" + text + "' (usa " + joinNames(kScaleNames, 3) + "; o 0-2).");
    if (!value)
        throw UsageError("valor no numerico para " + std::string(spec.symbol) + ": '" + text + "'.");
    if (*value < spec.minimum || *value > spec.maximum)
        throw UsageError("valor fuera de rango para " + std::string(spec.symbol) + ": " + text + " (de " +
                         formatNumber(spec.minimum) + " a " + formatNumber(spec.maximum) + ").");
    if (spec.kind == ParameterKind::Integer && *value != std::floor(*value))
        throw UsageError("el parametro " + std::string(spec.symbol) + " solo admite enteros: " + text + ".");
    return ParameterSetting{index, static_cast<float>(*value)};
}

ParameterSetting settingBySymbol(const std::string& symbol, const std::string& text)
{
    const int index = parameterIndexBySymbol(symbol.c_str());
    if (index < 0)
        throw UsageError("parametro desconocido '" + symbol + "'. Mira la lista de simbolos en --help.");
    if (isOutputParameter(static_cast<uint32_t>(index)))
        throw UsageError("'" + symbol + "' es un parametro de salida del plug-in; no se puede ajustar.");
    if (index == kParamPart || index == kParamRecord || index == kParamPlay)
        throw UsageError("el parametro '" + symbol + "' lo maneja tindra-render; usa --take PARTE:ARCHIVO.");
    return checkedSetting(static_cast<uint32_t>(index), text);
}

Options parseArguments(int argc, char** argv)
{
    Options options;
    // --help anywhere wins over whatever else is on the line.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            options.help = true;
            return options;
        }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quiet" || arg == "-q") {
            options.quiet = true;
            continue;
        }
        // Every other option takes a value, either as "--opt value" or "--opt=value".
        std::string name = arg;
        std::string value;
        bool hasValue = false;
        const size_t equals = arg.find('=');
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
            hasValue = true;
        }
        static const char* const kValued[] = {"--take", "--set", "--tempo", "--bars", "--key", "--scale",
                                              "--midi", "--wav", "--pattern", "--pattern-in", "--host-tempo"};
        if (std::find_if(std::begin(kValued), std::end(kValued), [&](const char* o) { return name == o; }) ==
            std::end(kValued))
            throw UsageError("opcion desconocida '" + arg + "'. Usa --help para ver las opciones.");
        if (!hasValue) {
            if (i + 1 >= argc)
                throw UsageError("falta el valor de " + name + ".");
            value = argv[++i];
        }

        if (name == "--take") {
            const size_t colon = value.find(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 == value.size())
                throw UsageError("--take espera PARTE:ARCHIVO, p. ej. --take melodia:voz.wav (recibido '" + value +
                                 "').");
            const std::string partText = value.substr(0, colon);
            const std::optional<int> part = parseChoice(partText, kPartNames, 4);
            if (!part)
                throw UsageError("parte desconocida '" + partText + "' (usa " + joinNames(kPartNames, 4) +
                                 "; o 0-3).");
            options.takes.push_back({*part, value.substr(colon + 1)});
        } else if (name == "--set") {
            const size_t eq = value.find('=');
            if (eq == std::string::npos || eq == 0)
                throw UsageError("--set espera SIMBOLO=VALOR, p. ej. --set gate=-50 (recibido '" + value + "').");
            options.settings.push_back(settingBySymbol(value.substr(0, eq), value.substr(eq + 1)));
        } else if (name == "--tempo") {
            options.settings.push_back(checkedSetting(kParamTempo, value));
            options.tempoGiven = true;
        } else if (name == "--bars") {
            options.settings.push_back(checkedSetting(kParamBars, value));
        } else if (name == "--key") {
            options.settings.push_back(checkedSetting(kParamKey, value));
        } else if (name == "--scale") {
            options.settings.push_back(checkedSetting(kParamScale, value));
        } else if (name == "--host-tempo") {
            const std::optional<double> bpm = parseNumber(value);
            if (!bpm)
                throw UsageError("valor no numerico para --host-tempo: '" + value + "'.");
            if (*bpm < 1.0 || *bpm > 999.0)
                throw UsageError("valor fuera de rango para --host-tempo: " + value + " (de 1 a 999).");
            options.hostTempo = *bpm;
        } else if (value.empty()) {
            throw UsageError("falta el archivo de " + name + ".");
        } else if (name == "--midi") {
            options.midiOut = value;
        } else if (name == "--wav") {
            options.wavOut = value;
        } else if (name == "--pattern") {
            options.patternOut = value;
        } else if (name == "--pattern-in") {
            options.patternIn = value;
        }
    }
    for (const ParameterSetting& s : options.settings)
        if (s.index == kParamTempo)
            options.tempoGiven = true;
    if (options.takes.empty() && options.patternIn.empty())
        throw UsageError("no hay nada que grabar: indica al menos un --take PARTE:ARCHIVO (o --pattern-in).");
    return options;
}

// ---------------------------------------------------------------------------
// Audio files

// One recording opened with libsndfile, read block by block and mixed down to mono.
class AudioSource {
public:
    explicit AudioSource(const std::string& path) : path_(path)
    {
        if (access(path.c_str(), F_OK) != 0)
            throw RunError("no existe el archivo de audio '" + path + "'.");
        file_ = sf_open(path.c_str(), SFM_READ, &info_);
        if (file_ == nullptr)
            throw RunError("no se pudo leer el audio '" + path + "' (libsndfile: " + sf_strerror(nullptr) + ").");
        if (info_.samplerate <= 0 || info_.channels <= 0) {
            sf_close(file_);
            throw RunError("el audio '" + path + "' no tiene frecuencia de muestreo o canales validos.");
        }
        interleaved_.resize(static_cast<size_t>(kBlockSize) * static_cast<size_t>(info_.channels));
    }
    ~AudioSource()
    {
        if (file_ != nullptr)
            sf_close(file_);
    }
    AudioSource(const AudioSource&) = delete;
    AudioSource& operator=(const AudioSource&) = delete;

    double sampleRate() const { return info_.samplerate; }
    int channels() const { return info_.channels; }
    int64_t frames() const { return info_.frames; }
    const std::string& path() const { return path_; }

    // Fills `mono` with the next `count` frames (at most kBlockSize), the mean of all
    // channels; past the end of the file, silence. A read error ends the file early.
    void read(float* mono, uint32_t count)
    {
        sf_count_t got = 0;
        if (!ended_) {
            got = sf_readf_float(file_, interleaved_.data(), count);
            if (got < static_cast<sf_count_t>(count))
                ended_ = true;
            if (got < 0)
                got = 0;
        }
        const int channels = info_.channels;
        const float share = 1.0f / static_cast<float>(channels);
        for (uint32_t i = 0; i < count; ++i) {
            float sum = 0.0f;
            if (static_cast<sf_count_t>(i) < got)
                for (int c = 0; c < channels; ++c)
                    sum += interleaved_[static_cast<size_t>(i) * static_cast<size_t>(channels) + static_cast<size_t>(c)];
            mono[i] = sum * share;
        }
    }

private:
    std::string path_;
    SF_INFO info_{};
    SNDFILE* file_ = nullptr;
    std::vector<float> interleaved_;
    bool ended_ = false;
};

// ---------------------------------------------------------------------------
// The host

// Owns the plug-in instance through DPF's PluginExporter and plays the host's part:
// applies parameter values, honours the plug-in's own value-change requests, reads and
// sends states, activates it at each recording's sample rate and runs audio blocks.
class Host {
public:
    explicit Host(double sampleRate)
        : exporter_(makeExporter(this, sampleRate))
    {
        exporter_->activate();
    }

    void setParameter(uint32_t index, float value) { exporter_->setParameterValue(index, value); }
    float parameter(uint32_t index) const { return exporter_->getParameterValue(index); }

    void setState(const char* key, const std::string& value) { exporter_->setState(key, value.c_str()); }
    std::string state(const char* key) const { return exporter_->getStateValue(key).buffer(); }

    // The status line of "info": its first line after the five numbers.
    std::string status() const
    {
        const std::string all = state("info");
        const std::string info = all.substr(0, all.find('\n'));
        size_t pos = 0;
        for (int i = 0; i < 5 && pos != std::string::npos; ++i) {
            pos = info.find(' ', pos);
            if (pos != std::string::npos)
                ++pos;
        }
        return pos == std::string::npos ? std::string() : info.substr(pos);
    }

    // A host re-activates the plug-in around a sample-rate change (DPF's wrappers do).
    void useSampleRate(double sampleRate)
    {
        if (exporter_->getSampleRate() == sampleRate)
            return;
        exporter_->deactivate();
        exporter_->setSampleRate(sampleRate, true);
        exporter_->activate();
    }

    // --host-tempo: from now on every block carries a transport at this tempo (4/4),
    // stopped at the song's start until roll() and locate() say otherwise.
    void useHostTempo(double bpm) { hostTempo_ = bpm; }
    bool hasTransport() const { return hostTempo_ > 0.0; }
    double songQuarters() const { return songQuarters_; }
    void locate(double quarters) { songQuarters_ = quarters; }
    void roll(bool playing) { rolling_ = playing; }

    // Host audio thread: one block (at most kBlockSize frames, the size announced to the
    // plug-in) with the same mono signal on both inputs, and the transport when there is one;
    // a rolling song moves on by the block's frames.
    void run(const float* mono, uint32_t frames)
    {
        frames = std::min(frames, kBlockSize);
        std::copy(mono, mono + frames, in_[0].begin());
        std::copy(mono, mono + frames, in_[1].begin());
        const float* ins[2] = {in_[0].data(), in_[1].data()};
        float* outs[2] = {out_[0].data(), out_[1].data()};
        if (hasTransport())
            exporter_->setTimePosition(transport());
        exporter_->run(ins, outs, frames);
        if (hasTransport() && rolling_)
            songQuarters_ += static_cast<double>(frames) * hostTempo_ / (60.0 * exporter_->getSampleRate());
    }

    // How many exports the worker has finished (their outcome is then in the status line).
    uint64_t exportsFinished()
    {
        PatternStore& store = plugin().engine().patternStore();
        std::lock_guard<std::mutex> lock(store.stateMutex);
        return store.exportsFinished;
    }

private:
    TindraPlugin& plugin() { return *static_cast<TindraPlugin*>(exporter_->getInstancePointer()); }

    static std::unique_ptr<PluginExporter> makeExporter(Host* self, double sampleRate)
    {
        d_nextBufferSize = kBlockSize;
        d_nextSampleRate = sampleRate;
        d_nextCanRequestParameterValueChanges = true;
        return std::make_unique<PluginExporter>(self, nullptr, &Host::onRequest, nullptr);
    }

    // Host audio thread: the plug-in switched one of its own parameters (record at the
    // end of a take); the host takes the new value, as an automation write would.
    static bool onRequest(void* self, uint32_t index, float value)
    {
        static_cast<Host*>(self)->exporter_->setParameterValue(index, value);
        return true;
    }

    // The transport as DPF's wrappers hand it over: playing, frame, bar-beat-tick in 4/4 and
    // the song's tempo and position in quarter notes.
    TimePosition transport() const
    {
        TimePosition pos;
        pos.playing = rolling_;
        const double rate = exporter_->getSampleRate();
        pos.frame = static_cast<uint64_t>(std::max(songQuarters_, 0.0) * 60.0 / hostTempo_ * rate);
        const double quarters = std::max(songQuarters_, 0.0);
        pos.bbt.valid = true;
        pos.bbt.bar = static_cast<int32_t>(quarters / 4.0) + 1;
        pos.bbt.beat = static_cast<int32_t>(std::fmod(quarters, 4.0)) + 1;
        pos.bbt.ticksPerBeat = 1920.0;
        pos.bbt.tick = std::fmod(quarters, 1.0) * pos.bbt.ticksPerBeat;
        pos.bbt.beatsPerBar = 4.0f;
        pos.bbt.beatType = 4.0f;
        pos.bbt.barStartTick = pos.bbt.ticksPerBeat * 4.0 * (pos.bbt.bar - 1);
        pos.bbt.beatsPerMinute = hostTempo_;
        pos.song.tempoValid = true;
        pos.song.quartersPerMinute = hostTempo_;
        pos.song.positionValid = true;
        pos.song.quarters = songQuarters_;
        return pos;
    }

    std::unique_ptr<PluginExporter> exporter_;
    std::array<std::array<float, kBlockSize>, 2> in_{};
    std::array<std::array<float, kBlockSize>, 2> out_{};
    double hostTempo_ = 0.0;   // 0: no transport
    double songQuarters_ = 0.0;
    bool rolling_ = false;
};

// ---------------------------------------------------------------------------
// Output

class Reporter {
public:
    explicit Reporter(bool quiet)
        : quiet_(quiet)
        , progress_(!quiet && isatty(STDERR_FILENO) == 1)
    {
    }

    void line(const std::string& text)
    {
        if (quiet_)
            return;
        std::fputs(text.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    // Progress bar on stderr, only when stderr is a terminal.
    void progress(const std::string& label, double fraction)
    {
        if (!progress_)
            return;
        constexpr int kWidth = 30;
        const int filled = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * kWidth + 0.5);
        std::string bar(static_cast<size_t>(filled), '#');
        bar.append(static_cast<size_t>(kWidth - filled), '-');
        std::fprintf(stderr, "\r%-10s [%s] %3d%%", label.c_str(), bar.c_str(),
                     static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100.0 + 0.5));
        std::fflush(stderr);
        barShown_ = true;
    }
    void endProgress()
    {
        if (!barShown_)
            return;
        std::fputc('\n', stderr);
        std::fflush(stderr);
        barShown_ = false;
    }

private:
    bool quiet_;
    bool progress_;
    bool barShown_ = false;
};

// Waits until `done` holds or `timeout` passes; returns whether it held.
template <typename Predicate>
bool waitFor(Predicate done, std::chrono::steady_clock::duration timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

std::string readTextFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw RunError("no se pudo leer el patron '" + path + "'.");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        throw RunError("no se pudo leer el patron '" + path + "'.");
    return text.str();
}

void writeTextFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out)
        throw RunError("no se pudo escribir el patron en '" + path + "'.");
}

// Notes per part in a "notes" text (header, then one line per note; channel is the
// fifth field). Only for the summary line; a text that does not parse counts nothing.
std::array<int, 4> notesPerPart(const std::string& notesText)
{
    std::array<int, 4> counts{};
    std::istringstream in(notesText);
    std::string header;
    if (!std::getline(in, header))
        return counts;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        double start = 0, length = 0;
        int pitch = 0, velocity = 0, channel = -1;
        if (fields >> start >> length >> pitch >> velocity >> channel)
            ++counts[channel == 9 ? 3 : std::clamp(channel, 0, 2)];
    }
    return counts;
}

// The tempo written in a "pattern" text (first number of its second line), if any.
std::optional<double> patternTempo(const std::string& patternText)
{
    const size_t newline = patternText.find('\n');
    if (newline == std::string::npos)
        return std::nullopt;
    std::istringstream in(patternText.substr(newline + 1));
    std::string token;
    if (!(in >> token))
        return std::nullopt;
    return parseNumber(token);
}

// ---------------------------------------------------------------------------
// The session

class Session {
public:
    Session(const Options& options, Reporter& reporter)
        : options_(options)
        , out_(reporter)
    {
    }

    int run()
    {
        // Every recording is opened first: a missing or unreadable file stops the run
        // before anything is recorded.
        std::vector<std::unique_ptr<AudioSource>> sources;
        for (const TakeRequest& take : options_.takes)
            sources.push_back(std::make_unique<AudioSource>(take.path));
        std::string patternText;
        if (!options_.patternIn.empty())
            patternText = readTextFile(options_.patternIn);

        host_ = std::make_unique<Host>(sources.empty() ? 48000.0 : sources.front()->sampleRate());
        if (options_.hostTempo)
            host_->useHostTempo(*options_.hostTempo);
        if (!options_.patternIn.empty())
            loadPattern(patternText);
        for (const ParameterSetting& s : options_.settings)
            host_->setParameter(s.index, s.value);
        // With precise transcription on, the worker allocates its recordings at its next
        // poll and says so; the takes wait for that, so none records the live way.
        if (host_->parameter(kParamPrecise) > 0.5f) {
            if (!waitFor([&] { return host_->status() == kStatusPreciseOn; }, kStartTimeout))
                throw RunError("la transcripcion precisa no quedo lista: " + host_->status());
            out_.line(kStatusPreciseOn);
        }
        if (options_.hostTempo) {
            char line[160];
            std::snprintf(line, sizeof(line), "Transporte del host a %s BPM; Seguir host %s.",
                          formatNumber(*options_.hostTempo).c_str(),
                          host_->parameter(kParamHostSync) > 0.5f ? "activado" : "desactivado");
            out_.line(line);
        }

        for (size_t i = 0; i < sources.size(); ++i)
            record(options_.takes[i].part, *sources[i], i + 1, sources.size());

        const std::array<int, 4> counts = notesPerPart(host_->state("notes"));
        out_.line("Notas: melodia " + std::to_string(counts[0]) + ", acordes " + std::to_string(counts[1]) +
                  ", bajo " + std::to_string(counts[2]) + ", bateria " + std::to_string(counts[3]) + ".");

        // One cycle without audio hands the host's tempo to the plug-in before any export, also
        // when no take ran.
        if (host_->hasTransport()) {
            const float none[1] = {0.0f};
            host_->run(none, 0);
        }
        bool failed = false;
        if (!options_.midiOut.empty())
            failed |= !exportTo("export_midi", "MIDI", options_.midiOut);
        if (!options_.wavOut.empty())
            failed |= !exportTo("export_wav", "WAV", options_.wavOut);
        if (!options_.patternOut.empty()) {
            writeTextFile(options_.patternOut, host_->state("pattern"));
            out_.line("Patron: " + options_.patternOut);
        }
        return failed ? kExitFailure : kExitOk;
    }

private:
    void loadPattern(const std::string& text)
    {
        // setState("pattern") runs synchronously; a refused text replaces the status
        // (still the one set at construction) with the reason, and changes nothing else.
        const std::string before = host_->status();
        host_->setState("pattern", text);
        const std::string after = host_->status();
        if (after != before)
            throw RunError("el patron '" + options_.patternIn + "' no es valido: " + after);
        if (!options_.tempoGiven)
            if (const std::optional<double> tempo = patternTempo(text))
                host_->setParameter(kParamTempo, static_cast<float>(std::round(*tempo)));
        out_.line("Patron cargado: " + options_.patternIn);
    }

    // The tempo the loop runs at: the host's while the plug-in follows it, else its own.
    double loopTempo() const
    {
        if (host_->hasTransport() && host_->parameter(kParamHostSync) > 0.5f && *options_.hostTempo >= 50.0
            && *options_.hostTempo <= 220.0)
            return *options_.hostTempo;
        return host_->parameter(kParamTempo);
    }

    void record(int part, AudioSource& source, size_t number, size_t total)
    {
        const double rate = source.sampleRate();
        const double loopSeconds = host_->parameter(kParamBars) * 4.0 * 60.0 / loopTempo();
        const double fileSeconds = static_cast<double>(source.frames()) / rate;
        char line[512];
        std::snprintf(line, sizeof(line), "Toma %zu/%zu: %s <- %s (%.0f Hz, %d canal%s, %.2f s; bucle de %.2f s)",
                      number, total, kPartNames[part], source.path().c_str(), rate, source.channels(),
                      source.channels() == 1 ? "" : "es", fileSeconds, loopSeconds);
        out_.line(line);
        if (rate < 12000.0)
            std::fprintf(stderr, "Aviso: '%s' esta a %.0f Hz; el analisis de voz necesita al menos 12000 Hz.\n",
                         source.path().c_str(), rate);

        // A new sample rate reaches the plug-in through deactivate / activate, as in a host.
        host_->useSampleRate(rate);
        host_->setParameter(kParamPart, static_cast<float>(part));
        // The host's song rolls from the next loop start (the take's first beat there).
        if (host_->hasTransport()) {
            const double loopQuarters = host_->parameter(kParamBars) * 4.0;
            host_->locate(std::ceil(host_->songQuarters() / loopQuarters - 1e-9) * loopQuarters);
            host_->roll(true);
        }
        host_->setParameter(kParamRecord, 1.0f);

        // The first block starts the take: its first sample is beat 0 of the loop.
        std::array<float, kBlockSize> block{};
        source.read(block.data(), kBlockSize);
        host_->run(block.data(), kBlockSize);
        // Waiting for the worker to take the start keeps its status ordered before the
        // commit's, however fast the blocks below run.
        if (!waitFor([&] { return host_->status() == kStatusRecording; }, kStartTimeout))
            throw RunError("la toma no empezo: " + host_->status());
        out_.line(kStatusRecording);

        // One pass of the loop, then the plug-in switches `record` off by itself.
        const double loopFrames = loopSeconds * rate;
        const uint64_t limit = static_cast<uint64_t>(loopFrames) + 4 * kBlockSize;
        uint64_t fed = kBlockSize;
        uint64_t sinceProgress = 0;
        while (host_->parameter(kParamRecord) > 0.5f) {
            if (fed > limit)
                throw RunError("la toma no termino al final del bucle.");
            source.read(block.data(), kBlockSize);
            host_->run(block.data(), kBlockSize);
            fed += kBlockSize;
            if ((sinceProgress += kBlockSize) >= 8192) {
                sinceProgress = 0;
                out_.progress(kPartNames[part], static_cast<double>(fed) / loopFrames);
            }
        }
        out_.progress(kPartNames[part], 1.0);
        out_.endProgress();
        // The host stops between takes. One empty cycle delivers the plug-in's report of the
        // switch to the host.
        host_->roll(false);
        host_->run(block.data(), 0);

        // A precise take is transcribed before it is committed: its status says so first.
        std::string status;
        if (!waitFor([&] { return (status = host_->status()) != kStatusRecording && status != kStatusTranscribing; },
                     kCommitTimeout))
            throw RunError("la toma no se guardo a tiempo.");
        out_.line(status);
        if (status != kStatusCommitted && status != kStatusOverflow && status != kStatusSavedPrecise
            && status != kStatusPreciseFailed)
            throw RunError("la toma de " + std::string(kPartNames[part]) + " no se guardo: " + status);
    }

    // Returns false (after printing the plug-in's message) when the export failed.
    bool exportTo(const char* key, const char* label, const std::string& path)
    {
        const uint64_t finished = host_->exportsFinished();
        host_->setState(key, path);
        if (!waitFor([&] { return host_->exportsFinished() != finished; }, kExportTimeout))
            throw RunError(std::string("la exportacion ") + label + " no termino a tiempo.");
        const std::string status = host_->status();
        out_.line(std::string(label) + ": " + path);
        out_.line(status);
        if (status == kStatusExported)
            return true;
        std::fprintf(stderr, "Error: no se pudo exportar el %s a '%s': %s\n", label, path.c_str(), status.c_str());
        return false;
    }

    const Options& options_;
    Reporter& out_;
    std::unique_ptr<Host> host_;
};

int main(int argc, char** argv)
{
    Options options;
    try {
        options = parseArguments(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    Reporter reporter(options.quiet);
    try {
        Session session(options, reporter);
        return session.run();
    } catch (const std::exception& e) { // RunError, or the standard library failing (memory)
        reporter.endProgress();
        std::fprintf(stderr, "Error: %s\n", e.what());
        return kExitFailure;
    }
}

} // namespace render
} // namespace DISTRHO

int main(int argc, char** argv)
{
    return DISTRHO::render::main(argc, argv);
}
