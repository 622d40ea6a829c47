#!/usr/bin/env bash
# Runs the whole test suite: the normal build (unit, plug-in and bundle tests), an
# AddressSanitizer+UBSan build and a ThreadSanitizer build.
# and a libFuzzer build that fuzzes stored pattern texts for a bounded time.
# Set TINDRA_SKIP_SANITIZERS=1 for a quick local run of the normal build only.
# The Windows build and its tests under Wine run after the normal build; TINDRA_SKIP_WINDOWS=1 skips them.
# The summary shows passed, failed and skipped tests per suite; with TINDRA_REQUIRE_ALL=1
# (as .ci/run sets) or CI set, a skipped test fails the run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/install-deps.sh all
jobs="$(nproc 2>/dev/null || echo 2)"
summary=()
# CI (.ci/run sets TINDRA_REQUIRE_ALL=1; CI services set CI): no test may be skipped.
require_all=0
for v in "${TINDRA_REQUIRE_ALL:-}" "${CI:-}"; do
  if [ -n "$v" ] && [ "$v" != 0 ] && [ "$v" != false ]; then require_all=1; fi
done

# Counts of one ctest log: "passed P, failed F, skipped S of T". A skipped test is one that
# exited with its SKIP_RETURN_CODE or reported a GTest skip; anything else not passed failed.
count_results() {  # ctest log
  awk '/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: / {
         total++
         if ($0 ~ /\*\*\*Skipped/) skipped++
         else if ($0 ~ / Passed +[0-9.]+ sec/) passed++
         else failed++
       }
       END { printf "passed %d, failed %d, skipped %d of %d", passed, failed, skipped, total }' "$1"
}

run_suite() {  # name, build dir, ctest args, cmake args...
  local name="$1" dir="$2" ctest_args="$3"; shift 3
  echo "=== $name: configure and build ($dir)"
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "=== $name: run"
  local log="$dir/ctest-summary.log" ok=1
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" $ctest_args 2>&1 | tee "$log" || ok=0
  # The host-simulation soak prints its invariant counters; keep them in the summary.
  local soak
  soak="$(grep -h '^soak:' "$dir/Testing/Temporary/LastTest.log" 2>/dev/null | tail -n 1 || true)"
  finish_suite "$name" "$ok" "$log" "${soak:+  $soak}"
}

# Adds a suite's line to the summary, or prints the summary and ends the run when the
# suite failed, or (in CI) skipped any test.
finish_suite() {  # name, ok (1/0), ctest log, extra summary line (may be empty)
  local name="$1" ok="$2" log="$3" extra="$4"
  local counts skipped
  counts="$(count_results "$log")"
  skipped="$(sed -E 's/.*skipped ([0-9]+).*/\1/' <<<"$counts")"
  if [ "$ok" = 1 ] && [ "$skipped" != 0 ] && [ "$require_all" = 1 ]; then
    # In CI everything is installed: a skipped test is a check that did not run.
    echo "=== $name: $skipped test(s) skipped, which CI does not allow:"
    grep -E '\*\*\*Skipped' "$log" || true
    ok=0
  fi
  if [ "$ok" = 1 ]; then
    summary+=("$name: $counts")
    if [ -n "$extra" ]; then
      summary+=("$extra")
    fi
  else
    summary+=("$name: FAILED: $counts")
    print_summary
    exit 1
  fi
}

print_summary() {
  echo
  echo "==================== test summary ===================="
  for line in "${summary[@]}"; do echo "  $line"; done
}

# The sequence test against a reference model runs two tests (stepped worker, worker
# thread) of TINDRA_MODEL_SECONDS each, and each asserts a minimum coverage of its
# situations in that budget; the release suite also runs the mutant script
# (tests/mutants/run_mutants.sh, ctest label "mutants": every mutant in both modes).
TINDRA_SOAK_SECONDS="${TINDRA_SOAK_SECONDS:-30}" TINDRA_MODEL_SECONDS="${TINDRA_MODEL_SECONDS:-60}" \
  run_suite "release" build "" -DCMAKE_BUILD_TYPE=Release -DTINDRA_BUILD_TESTS=ON -DTINDRA_BUILD_BENCH=ON
# The Windows x64 build (MinGW-w64): packs dist/*-windows-x64.zip, then checks its imports
# and runs our VST3 and CLAP hosts and the standalone start under Wine.
if [ "${TINDRA_SKIP_WINDOWS:-0}" != 1 ]; then
  echo "=== windows: cross build, zip and tests under Wine (build-windows)"
  mkdir -p build-windows
  windows_ok=1
  TINDRA_JOBS="$jobs" scripts/build-windows.sh --tests 2>&1 | tee build-windows/windows-suite.log || windows_ok=0
  finish_suite "windows" "$windows_ok" build-windows/windows-suite.log \
    "$(grep -o 'packed dist/.*' build-windows/windows-suite.log | tail -n 1 | sed 's/^/  /')"
fi
if [ "${TINDRA_SKIP_SANITIZERS:-0}" != 1 ]; then
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export TINDRA_SOAK_SECONDS="${TINDRA_SANITIZER_SOAK_SECONDS:-120}"
  export TINDRA_MODEL_SECONDS="${TINDRA_ASAN_MODEL_SECONDS:-60}"
  run_suite "asan+ubsan" build-asan "-LE bundle" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTINDRA_SANITIZE=address \
    -DTINDRA_BUILD_PLUGIN=OFF -DTINDRA_BUILD_BENCH=OFF
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  export TINDRA_MODEL_SECONDS="${TINDRA_TSAN_MODEL_SECONDS:-150}"
  run_suite "tsan" build-tsan "-LE bundle" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTINDRA_SANITIZE=thread \
    -DTINDRA_BUILD_PLUGIN=OFF -DTINDRA_BUILD_BENCH=OFF
  # libFuzzer over stored pattern texts, bounded in time (TINDRA_FUZZ_SECONDS, 60 by default).
  run_suite "fuzz" build-fuzz "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTINDRA_SANITIZE=fuzzer \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTINDRA_FUZZ_SECONDS="${TINDRA_FUZZ_SECONDS:-60}"
fi
print_summary
