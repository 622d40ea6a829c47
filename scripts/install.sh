#!/usr/bin/env bash
# Builds every plug-in format and installs it for the current user.
#   ~/.vst3/BrelwickTindra.vst3, ~/.lv2/BrelwickTindra.lv2, ~/.clap/BrelwickTindra.clap,
#   ~/.local/bin/BrelwickTindra (standalone JACK program), and the same of Brelwick Tindra MIDI
#   (BrelwickTindraMIDI.*, the variant that also sends what it plays as MIDI)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/install-deps.sh build
jobs="$(nproc 2>/dev/null || echo 2)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTINDRA_BUILD_TESTS=OFF -DTINDRA_BUILD_BENCH=OFF >/dev/null
cmake --build build --target bundles tindra-render -j"$jobs"

mkdir -p "$HOME/.vst3" "$HOME/.lv2" "$HOME/.clap" "$HOME/.local/bin"
for name in BrelwickTindra BrelwickTindraMIDI; do
  rm -rf "$HOME/.vst3/$name.vst3" "$HOME/.lv2/$name.lv2"
  cp -r "build/bin/$name.vst3" "$HOME/.vst3/"
  cp -r "build/bin/$name.lv2" "$HOME/.lv2/"
  cp "build/bin/$name.clap" "$HOME/.clap/"
  cp "build/bin/$name" "$HOME/.local/bin/"
done
cp build/bin/tindra-render "$HOME/.local/bin/"

echo
echo "Brelwick Tindra installed:"
echo "  VST3       $HOME/.vst3/BrelwickTindra.vst3"
echo "  LV2        $HOME/.lv2/BrelwickTindra.lv2"
echo "  CLAP       $HOME/.clap/BrelwickTindra.clap"
echo "  Standalone $HOME/.local/bin/BrelwickTindra (needs a running JACK server)"
echo "  Renderer   $HOME/.local/bin/tindra-render (run it with --help)"
echo "Brelwick Tindra MIDI (the same, also sending what it plays as MIDI) beside each:"
echo "  BrelwickTindraMIDI.vst3, .lv2, .clap and $HOME/.local/bin/BrelwickTindraMIDI"
echo
echo "Rendering the bundled demo (a sung melody and a beat-box line) through the plug-in:"
TINDRA_RENDER="$root/build/bin/tindra-render" demo/run-demo.sh
