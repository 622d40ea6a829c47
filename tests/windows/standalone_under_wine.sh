#!/usr/bin/env bash
# The Windows standalone program started under Wine on a machine without a sound card
# and without a display: it must say that it found no audio device (in its own Spanish
# line, after the libraries' ones) and end by itself with exit code 1, not crash or hang.
# Usage: standalone_under_wine.sh WINE PROGRAM.exe SCRATCH_DIR   (WINEPREFIX from the environment)
set -uo pipefail
wine="$1" program="$2" scratch="$3"
mkdir -p "$scratch"
log="$scratch/standalone.log"
unset DISPLAY WAYLAND_DISPLAY
# ALSA inside Wine finds no card either way; keep its own chatter out of the log.
export ALSA_CONFIG_PATH=/dev/null
# Nor does Wine's PulseAudio driver find a server: none where it looks, none spawned.
printf 'autospawn = no\n' > "$scratch/pulse-client.conf"
export PULSE_SERVER="unix:$scratch/no-pulseaudio-here" PULSE_CLIENTCONFIG="$scratch/pulse-client.conf"
timeout 120 "$wine" "$program" >"$log" 2>&1
rc=$?
cat "$log"
if [ "$rc" -eq 124 ]; then
  echo "FAIL: the program did not end within 120 s"
  exit 1
fi
if grep -qiE "unhandled exception|page fault|wine: .*crash|backtrace" "$log"; then
  echo "FAIL: the program crashed (exit code $rc)"
  exit 1
fi
if [ "$rc" -ne 1 ]; then
  echo "FAIL: expected exit code 1 without a sound card, got $rc"
  exit 1
fi
if ! grep -q "Failed to create the JACK client" "$log" || ! grep -q "RtApi" "$log"; then
  echo "FAIL: no message about the missing audio device"
  exit 1
fi
expected="Brelwick Tindra no pudo abrir el audio: no hay un servidor JACK en marcha ni una salida de sonido DirectSound. Conecta o activa un dispositivo de sonido, o inicia un servidor JACK, y vuelve a abrir el programa."
if [ "$(tr -d '\r' < "$log" | grep -cxF "$expected")" -ne 1 ]; then
  echo "FAIL: the Spanish line is missing, or not once on a line of its own"
  exit 1
fi
echo "PASS: no audio device, the Spanish line given, exit code 1"
