#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages Brelwick Tindra needs. Idempotent: only missing
# packages are installed. Usage: scripts/install-deps.sh [build|test|windows|all]
# "windows" adds the MinGW-w64 cross compiler and Wine for the Windows build and its tests.
set -euo pipefail

what="${1:-build}"
build_pkgs=(build-essential cmake pkg-config patch dpf-source libgl-dev libx11-dev libxext-dev
            libxrandr-dev libxcursor-dev libdbus-1-dev libsndfile1-dev libpulse-dev)
test_pkgs=(locales libgtest-dev libgmock-dev libbenchmark-dev python3 python3-mido sox clang
           libclang-rt-14-dev
           xvfb libgl1-mesa-dri xdotool jackd2 pulseaudio pulseaudio-utils dbus xdg-desktop-portal xdg-desktop-portal-gtk
           python3-pil python3-numpy python3-jack-client fonts-dejavu-core
           ardour lilv-utils lv2-dev sordi)

windows_pkgs=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 googletest)

pkgs=("${build_pkgs[@]}")
if [ "$what" = test ] || [ "$what" = all ]; then
  pkgs+=("${test_pkgs[@]}")
fi
if [ "$what" = windows ] || [ "$what" = all ]; then
  pkgs+=("${windows_pkgs[@]}")
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The tests check that state texts ignore a comma-decimal process locale.
ensure_test_locale() {
  if [ "$what" = build ] || [ "$what" = windows ] || locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
    return 0
  fi
  echo "Generating the de_DE.UTF-8 locale for the tests"
  if ! "${SUDO[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8; then
    # In CI the locale tests must run, so a missing locale ends the run here.
    if [ -n "${TINDRA_REQUIRE_ALL:-}" ] && [ "${TINDRA_REQUIRE_ALL}" != 0 ]; then
      echo "error: could not generate de_DE.UTF-8, which the locale tests need in CI" >&2
      exit 1
    fi
    echo "warning: could not generate de_DE.UTF-8: the locale tests will report skipped" >&2
  fi
}

if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1; then
  SUDO=(sudo)
else
  SUDO=()
fi

if [ ${#missing[@]} -eq 0 ]; then
  ensure_test_locale
  exit 0
fi

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ] && [ ${#SUDO[@]} -eq 0 ]; then
  echo "error: need root or sudo to install: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if ! "${SUDO[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
  "${SUDO[@]}" apt-get update || true
  if ! "${SUDO[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
    echo "error: could not install the packages: ${missing[*]}" >&2
    echo "       (is this a Debian 12 / Ubuntu machine with its package archive reachable?)" >&2
    exit 1
  fi
fi
ensure_test_locale
