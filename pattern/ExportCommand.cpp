// The export request, carried out by the worker as the last command of its step.
#include "pattern/LayerWorker.hpp"

#include "export/BeatRender.hpp"
#include "export/MidiFile.hpp"
#include "export/WavFile.hpp"

#include <cmath>
#include <stdexcept>

namespace DISTRHO {

namespace {
constexpr double kExportSampleRate = 48000.0;
constexpr const char* kStatusNothingToExport = "Graba al menos una capa antes de exportar.";
constexpr const char* kStatusExported = "Exportacion completada. Importa el archivo en el DAW.";
} // namespace

void runExportCommand(PatternStore& store, const ParameterStore& params)
{
    CommandMailbox& mailbox = store.mailbox;
    if (!mailbox.exportRequested)
        return;
    mailbox.exportRequested = false; // never retried, whatever happens below

    // The snapshot stays allocated for the whole export: only a publication frees one,
    // and publications need the state lock that the caller holds.
    const PatternSnapshot* snapshot = store.snapshots.current();
    if (snapshot == nullptr || snapshot->pattern.notes.empty())
        throw std::runtime_error(kStatusNothingToExport);

    const float tempo = params.get(kParamTempo);
    if (mailbox.exportKind == 1) {
        Pattern pattern = snapshot->pattern;
        pattern.tempo = static_cast<double>(tempo);
        writeMidiFile(mailbox.exportPath, buildMidiFile(pattern, 0));
    } else {
        // The output level is folded into the part gains; no level is treated as silence.
        const float out = std::pow(10.0f, params.get(kParamOutput) * 0.05f);
        const uint32_t gainParams[4] = {kParamMelodyGain, kParamChordGain, kParamBassGain, kParamDrumGain};
        float gains[4];
        for (int k = 0; k < 4; ++k)
            gains[k] = std::pow(10.0f, params.get(gainParams[k]) * 0.05f) * out;
        const RenderedAudio audio = renderBeat(*snapshot, static_cast<int32_t>(params.get(kParamSound)),
                                               static_cast<int32_t>(params.get(kParamKit)), gains,
                                               static_cast<double>(tempo), kExportSampleRate);
        writeWavFile(mailbox.exportPath, audio, 1.0f);
    }
    store.statusText = kStatusExported;
}

} // namespace DISTRHO
