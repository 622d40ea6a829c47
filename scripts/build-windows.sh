#!/usr/bin/env bash
# Builds Brelwick Tindra for 64-bit Windows on this Debian machine with MinGW-w64 and
# packs dist/BrelwickTindra-<version>-windows-x64.zip: the VST3 bundle, the CLAP plug-in,
# the standalone program, Brelwick Tindra MIDI's VST3 bundle and CLAP plug-in, LEEME.txt
# (where each one goes) and the licence (LICENSE.txt). The MIDI variant's standalone program
# is built (and its imports checked) but not packed: DPF 1.6's Windows standalone sends no MIDI.
#
# Usage: scripts/build-windows.sh [--tests] [--linux]
#   --tests  also builds the Windows host tests and runs them with the import check and
#            the standalone start under Wine (private WINEPREFIX in the build folder)
#   --linux  also packs the Linux build (build/, built if needed) as
#            dist/BrelwickTindra-<version>-linux-x64.tar.gz
# Environment: TINDRA_WINDOWS_BUILD_DIR (default build-windows), TINDRA_JOBS (default 2).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

with_tests=0 with_linux=0
for a in "$@"; do
  case "$a" in
    --tests) with_tests=1 ;;
    --linux) with_linux=1 ;;
    *) echo "usage: $0 [--tests] [--linux]" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh windows
dir="${TINDRA_WINDOWS_BUILD_DIR:-build-windows}"
jobs="${TINDRA_JOBS:-2}"
tests_flag=OFF
targets=(bundles)
if [ "$with_tests" = 1 ]; then
  tests_flag=ON
  # Everything the configuration has: the bundles and every test program, whichever the
  # test folders add.
  targets=(all)
fi

cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DTINDRA_BUILD_TESTS="$tests_flag" -DTINDRA_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$jobs" --target "${targets[@]}"

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")"
name="BrelwickTindra-$version-windows-x64"
stage="$dir/dist-stage/$name"
rm -rf "$dir/dist-stage"
mkdir -p dist
for plugin in BrelwickTindra BrelwickTindraMIDI; do
  mkdir -p "$stage/$plugin.vst3/Contents/x86_64-win"
  cp "$dir/bin/$plugin.vst3/Contents/x86_64-win/$plugin.vst3" "$stage/$plugin.vst3/Contents/x86_64-win/"
  cp "$dir/bin/$plugin.clap" "$stage/"
done
cp "$dir/bin/BrelwickTindra.exe" "$stage/"
sed 's/$/\r/' LICENSE > "$stage/LICENSE.txt"
sed 's/$/\r/' > "$stage/LEEME.txt" <<TEXT
Brelwick Tindra $version para Windows de 64 bits.

BrelwickTindra.vst3 (la carpeta entera): copiala en
    C:\\Program Files\\Common Files\\VST3
BrelwickTindra.clap: copialo en
    C:\\Program Files\\Common Files\\CLAP
BrelwickTindra.exe: el programa independiente; abrelo con doble clic desde cualquier carpeta.
Usa la tarjeta de sonido por DirectSound: suena por la salida predeterminada y, al abrirse,
escucha la entrada predeterminada (el microfono elegido en la configuracion de sonido de
Windows; permite el acceso al microfono en Privacidad). Si no puede abrirla, la linea de
estado lo dice.

BrelwickTindraMIDI.vst3 (la carpeta entera) y BrelwickTindraMIDI.clap: Brelwick Tindra MIDI,
el mismo complemento que ademas envia como MIDI lo que toca su sintetizador (melodia en el
canal 1, acordes en el 2, bajo en el 3, bateria en el 10). Van en las mismas carpetas que los
de arriba. El DAW debe dejar salir MIDI de un efecto (Reaper, Bitwig y FL Studio lo hacen).

Despues vuelve a buscar complementos en el DAW e inserta Brelwick Tindra (o Brelwick Tindra MIDI)
en la pista del microfono.
TEXT
rm -f "dist/$name.zip"
(cd "$dir/dist-stage" && cmake -E tar cf "$root/dist/$name.zip" --format=zip "$name")
echo "packed dist/$name.zip"

if [ "$with_tests" = 1 ]; then
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # Two private prefixes: the display-less tests share one, the editor test has its own.
  for prefix in "$root/$dir/wine-prefix" "$root/$dir/wine-prefix-editor"; do
    if [ ! -f "$prefix/system.reg" ]; then
      echo "creating the Wine prefix $prefix"
      WINEPREFIX="$prefix" /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
    fi
    # wineboot returns before the prefix is complete; no test may race with its last steps.
    WINEPREFIX="$prefix" /usr/lib/wine/wineserver -w 2>/dev/null || true
  done
  export WINEPREFIX="$root/$dir/wine-prefix"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  WINEPREFIX="$root/$dir/wine-prefix-editor" /usr/lib/wine/wineserver -k 2>/dev/null || true
fi

if [ "$with_linux" = 1 ]; then
  if [ ! -f build/CMakeCache.txt ]; then
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build build -j"$jobs" --target bundles
  lname="BrelwickTindra-$version-linux-x64"
  lstage="build/dist-stage/$lname"
  rm -rf build/dist-stage
  mkdir -p "$lstage"
  cp -r build/bin/BrelwickTindra.vst3 build/bin/BrelwickTindra.lv2 build/bin/BrelwickTindra.clap build/bin/BrelwickTindra "$lstage/"
  cp LICENSE "$lstage/"
  cat > "$lstage/LEEME.txt" <<TEXT
Brelwick Tindra $version para Linux de 64 bits.

BrelwickTindra.vst3: copialo en ~/.vst3
BrelwickTindra.lv2: copialo en ~/.lv2
BrelwickTindra.clap: copialo en ~/.clap
BrelwickTindra: el programa independiente. Usa JACK si hay un servidor en marcha; si no, el
sonido del escritorio (PulseAudio o PipeWire): la salida y el microfono predeterminados.
TEXT
  tar -C build/dist-stage -czf "dist/$lname.tar.gz" "$lname"
  echo "packed dist/$lname.tar.gz"
fi
