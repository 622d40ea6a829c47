// The export request, taken by the worker as the last command of its step and carried
// out after the state lock is released.
#include "pattern/LayerWorker.hpp"

#include "export/BeatRender.hpp"
#include "export/MidiFile.hpp"
#include "export/WavFile.hpp"

#include <cmath>
#include <stdexcept>

namespace DISTRHO {

namespace {
constexpr double kExportSampleRate = 48000.0;
} // namespace

void takeExportJob(PatternStore& store, const ParameterStore& params, const CommandRequest& request, ExportJob& job)
{
    // The request was taken out of the mailbox: never retried, whatever happens below.
    const PatternSnapshot* snapshot = store.snapshots.current();
    if (snapshot == nullptr || snapshot->pattern.notes.empty()) {
        ++store.exportsFinished; // its outcome is this failure's message
        throw std::runtime_error(kStatusNothingToExport);
    }

    job.kind = request.exportKind;
    job.path = request.exportPath;
    job.statusChanges = store.statusChanges;
    job.snapshot = *snapshot;
    // The tempo that plays: the host's while the loop follows it, else the `tempo` parameter.
    const float hostTempo = store.hostTempoInForce.load(std::memory_order_relaxed);
    job.tempo = params.get(kParamHostSync) > 0.5f && hostTempo > 0.0f ? hostTempo : params.get(kParamTempo);
    job.output = params.get(kParamOutput);
    const uint32_t gainParams[4] = {kParamMelodyGain, kParamChordGain, kParamBassGain, kParamDrumGain};
    for (int k = 0; k < 4; ++k)
        job.partGains[k] = params.get(gainParams[k]);
    job.sound = static_cast<int32_t>(params.get(kParamSound));
    job.kit = static_cast<int32_t>(params.get(kParamKit));
    job.requested = true;
}

void runExportJob(const ExportJob& job)
{
    if (job.kind == 1) {
        Pattern pattern = job.snapshot.pattern;
        pattern.tempo = static_cast<double>(job.tempo);
        writeMidiFile(job.path, buildMidiFile(pattern, 0, job.snapshot.loopBeats));
    } else {
        // The output level is folded into the part gains; no level is treated as silence.
        const float out = std::pow(10.0f, job.output * 0.05f);
        float gains[4];
        for (int k = 0; k < 4; ++k)
            gains[k] = std::pow(10.0f, job.partGains[k] * 0.05f) * out;
        const RenderedAudio audio
            = renderBeat(job.snapshot, job.sound, job.kit, gains, static_cast<double>(job.tempo), kExportSampleRate);
        writeWavFile(job.path, audio, 1.0f);
    }
}

} // namespace DISTRHO
