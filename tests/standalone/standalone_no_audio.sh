#!/usr/bin/env bash
# The standalone program with neither a JACK server nor a PulseAudio server to reach (and
# ALSA with no device, no display): it must print its one Spanish line saying what it
# tried and what to do, and end by itself with exit code 1, without crashing or hanging.
# Usage: standalone_no_audio.sh PROGRAM
set -uo pipefail
program="$1"
scratch="$(mktemp -d /tmp/tindra-no-audio.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/runtime"
chmod 700 "$scratch/runtime"
# PulseAudio: a server address where nothing listens, and no autospawn of a server.
printf 'autospawn = no\n' > "$scratch/client.conf"
: > "$scratch/asound.conf"
expected="Brelwick Tindra no pudo abrir el audio: no hay un servidor JACK en marcha y PulseAudio (o PipeWire) no responde. Inicia el servicio de sonido del escritorio o un servidor JACK y vuelve a abrir el programa."
log="$scratch/standalone.log"
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
  HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" \
  JACK_DEFAULT_SERVER="tindra-no-audio-$$" JACK_NO_START_SERVER=1 \
  PULSE_SERVER="unix:$scratch/runtime/no-server" PULSE_CLIENTCONFIG="$scratch/client.conf" \
  ALSA_CONFIG_PATH="$scratch/asound.conf" \
  timeout 60 "$program" >"$log" 2>&1
rc=$?
cat "$log"
if [ "$rc" -eq 124 ]; then
  echo "FAIL: the program did not end within 60 s"
  exit 1
fi
if [ "$rc" -ne 1 ]; then
  echo "FAIL: expected exit code 1 without any audio system, got $rc"
  exit 1
fi
# It tried both: JACK (libjack's lines) and PulseAudio (RtAudio's PulseAudio lines).
if ! grep -q "jack server is not running" "$log" || ! grep -q "RtApiPulse" "$log"; then
  echo "FAIL: no sign that both JACK and PulseAudio were tried"
  exit 1
fi
count="$(grep -cxF "$expected" "$log")"
if [ "$count" -ne 1 ]; then
  echo "FAIL: the Spanish line must appear once, as a line of its own; found $count times"
  exit 1
fi
if grep -F "$expected" "$log" | LC_ALL=C grep -q '[^ -~]'; then
  echo "FAIL: the Spanish line holds characters outside plain ASCII (accents)"
  exit 1
fi
echo "PASS: no audio system: the Spanish line once, exit code 1"
