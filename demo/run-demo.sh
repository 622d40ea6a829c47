#!/usr/bin/env bash
# Renders the bundled demo through the real plug-in: the sung melody (demo/voz.wav) as the
# melody, the beat-box line (demo/beatbox.wav) as the drums and the same melody again as
# the bass, in A minor at 96 BPM over 4 bars, then exports MIDI, WAV and the pattern text.
#
# Usage: demo/run-demo.sh [OUTPUT_DIR]      (default: out/demo under the repository)
# Uses build/bin/tindra-render, building it first if it is missing; set TINDRA_RENDER to
# use another build of the tool.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/out/demo}"
tool="${TINDRA_RENDER:-$root/build/bin/tindra-render}"

if [ ! -x "$tool" ]; then
  if [ -n "${TINDRA_RENDER:-}" ]; then
    echo "error: TINDRA_RENDER=$tool is not an executable" >&2
    exit 1
  fi
  echo "Building tindra-render"
  if [ ! -f "$root/build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DTINDRA_BUILD_TESTS=OFF \
          -DTINDRA_BUILD_BENCH=OFF >/dev/null
  fi
  cmake --build "$root/build" --target tindra-render -j"$(nproc 2>/dev/null || echo 2)" >/dev/null
fi

mkdir -p "$out"
"$tool" --tempo 96 --bars 4 --key La --scale menor \
  --take melodia:"$root/demo/voz.wav" \
  --take bateria:"$root/demo/beatbox.wav" \
  --take bajo:"$root/demo/voz.wav" \
  --midi "$out/tindra-demo.mid" \
  --wav "$out/tindra-demo.wav" \
  --pattern "$out/tindra-demo.txt"

echo
echo "Demo rendered:"
echo "  MIDI     $out/tindra-demo.mid"
echo "  WAV      $out/tindra-demo.wav"
echo "  Pattern  $out/tindra-demo.txt"
