#!/usr/bin/env bash
# Runs the whole test suite: the normal build (unit, plug-in and bundle tests), an
# AddressSanitizer+UBSan build and a ThreadSanitizer build.
# and a libFuzzer build that fuzzes stored pattern texts for a bounded time.
# Set TINDRA_SKIP_SANITIZERS=1 for a quick local run of the normal build only.
# The Windows build and its tests under Wine run after the normal build; TINDRA_SKIP_WINDOWS=1 skips them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/install-deps.sh all
jobs="$(nproc 2>/dev/null || echo 2)"
summary=()

run_suite() {  # name, build dir, ctest args, cmake args...
  local name="$1" dir="$2" ctest_args="$3"; shift 3
  echo "=== $name: configure and build ($dir)"
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "=== $name: run"
  local log="$dir/ctest-summary.log"
  if ctest --test-dir "$dir" --output-on-failure -j"$jobs" $ctest_args 2>&1 | tee "$log"; then
    summary+=("$name: $(grep -E 'tests passed' "$log" | tail -n 1)")
    # The host-simulation soak prints its invariant counters; keep them in the summary.
    local soak
    soak="$(grep -h '^soak:' "$dir/Testing/Temporary/LastTest.log" 2>/dev/null | tail -n 1 || true)"
    if [ -n "$soak" ]; then
      summary+=("  $soak")
    fi
  else
    summary+=("$name: FAILED: $(grep -E 'tests passed|tests failed' "$log" | tail -n 1)")
    print_summary
    exit 1
  fi
}

print_summary() {
  echo
  echo "==================== test summary ===================="
  for line in "${summary[@]}"; do echo "  $line"; done
}

TINDRA_SOAK_SECONDS="${TINDRA_SOAK_SECONDS:-30}" run_suite "release" build "" -DCMAKE_BUILD_TYPE=Release -DTINDRA_BUILD_TESTS=ON -DTINDRA_BUILD_BENCH=ON
# The Windows x64 build (MinGW-w64): packs dist/*-windows-x64.zip, then checks its imports
# and runs our VST3 and CLAP hosts and the standalone start under Wine.
if [ "${TINDRA_SKIP_WINDOWS:-0}" != 1 ]; then
  echo "=== windows: cross build, zip and tests under Wine (build-windows)"
  mkdir -p build-windows
  if TINDRA_JOBS="$jobs" scripts/build-windows.sh --tests 2>&1 | tee build-windows/windows-suite.log; then
    summary+=("windows: $(grep -E 'tests passed' build-windows/windows-suite.log | tail -n 1), $(grep -o 'packed dist/.*' build-windows/windows-suite.log | tail -n 1)")
  else
    summary+=("windows: FAILED: $(grep -E 'tests passed|tests failed' build-windows/windows-suite.log | tail -n 1)")
    print_summary
    exit 1
  fi
fi
if [ "${TINDRA_SKIP_SANITIZERS:-0}" != 1 ]; then
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export TINDRA_SOAK_SECONDS="${TINDRA_SANITIZER_SOAK_SECONDS:-120}"
  run_suite "asan+ubsan" build-asan "-LE bundle" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTINDRA_SANITIZE=address \
    -DTINDRA_BUILD_PLUGIN=OFF -DTINDRA_BUILD_BENCH=OFF
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  run_suite "tsan" build-tsan "-LE bundle" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTINDRA_SANITIZE=thread \
    -DTINDRA_BUILD_PLUGIN=OFF -DTINDRA_BUILD_BENCH=OFF
  # libFuzzer over stored pattern texts, bounded in time (TINDRA_FUZZ_SECONDS, 60 by default).
  run_suite "fuzz" build-fuzz "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTINDRA_SANITIZE=fuzzer \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTINDRA_FUZZ_SECONDS="${TINDRA_FUZZ_SECONDS:-60}"
fi
print_summary
