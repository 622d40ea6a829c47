#!/usr/bin/env bash
# Shows that the sequence test against a reference model (tests/unit/test_sequence_model.cpp)
# finds each fault of the audio cycle and the worker that was mended before: every
# tests/mutants/*.patch brings one old behaviour back into a scratch copy of the sources.
# For each patch the script applies it, builds only the engine and the model test
# (-DTINDRA_BUILD_PLUGIN=OFF -DTINDRA_BUILD_BENCH=OFF), runs the test with the stepped
# worker and with the worker thread (side by side) for a bounded time each, and requires
# both to fail; the shortest counterexample each printed is shown. The script fails when a
# mutant survives either mode, or when the unpatched copy fails the same runs.
#
# Usage: run_mutants.sh [scratch folder]   (default: $TMPDIR/tindra-mutants)
# TINDRA_MUTANT_SECONDS: time budget of each mutant's run per mode (default 60; a mutant is
# usually found within seconds); TINDRA_MUTANT_BASELINE_SECONDS: the unpatched runs
# (default 20); TINDRA_MUTANT_SHRINK_SECONDS: the shrinking of a counterexample (default
# 20); TINDRA_JOBS: build jobs (2). The runs leave out the model test's coverage minimums
# (TINDRA_MODEL_COVERAGE=0): they are shorter than a suite's budget.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="${1:-${TMPDIR:-/tmp}/tindra-mutants}"
seconds="${TINDRA_MUTANT_SECONDS:-60}"
baseline_seconds="${TINDRA_MUTANT_BASELINE_SECONDS:-20}"
shrink_seconds="${TINDRA_MUTANT_SHRINK_SECONDS:-20}"
jobs="${TINDRA_JOBS:-2}"
src="$work/src"
build="$work/build"

echo "=== mutants: copying the sources to $src"
rm -rf "$work"
mkdir -p "$src"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked and untracked (not ignored) files, as they are in the working tree.
  (cd "$root" && git ls-files -z -co --exclude-standard | tar --null -T - --ignore-failed-read -cf - 2>/dev/null) |
    tar -xf - -C "$src"
else
  tar -C "$root" --exclude='./build*' -cf - . | tar -xf - -C "$src"
fi

echo "=== mutants: configuring (engine and model test only)"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTINDRA_BUILD_PLUGIN=OFF -DTINDRA_BUILD_BENCH=OFF >/dev/null

modes=(SteppedWorker WorkerThread)

# Builds the model test, then runs it in both modes side by side: log files
# "$1.SteppedWorker" and "$1.WorkerThread"; returns 2 when the build failed, else 0 (the
# runs' exit statuses are in "$1.<mode>.status").
run_model() {  # log prefix, seconds
  cmake --build "$build" -j"$jobs" --target test_sequence_model >"$1.build" 2>&1 || { cat "$1.build"; return 2; }
  local pids=()
  for mode in "${modes[@]}"; do
    (
      status=0
      TINDRA_MODEL_SECONDS="$2" TINDRA_MODEL_COVERAGE=0 TINDRA_MODEL_SHRINK_SECONDS="$shrink_seconds" \
        "$build/tests/test_sequence_model" --gtest_filter="SequenceModel.$mode" >"$1.$mode" 2>&1 || status=$?
      echo "$status" >"$1.$mode.status"
    ) &
    pids+=($!)
  done
  wait "${pids[@]}"
  return 0
}

# The unpatched copy passes both, so a failure below is the mutant's.
echo "=== mutants: the unpatched sources"
status=0
run_model "$work/unpatched" "$baseline_seconds" || status=$?
if [ "$status" = 2 ]; then
  echo "the unpatched sources do not build"
  exit 1
fi
for mode in "${modes[@]}"; do
  if [ "$(cat "$work/unpatched.$mode.status")" != 0 ]; then
    echo "the model test ($mode) fails without any mutant:"
    tail -n 60 "$work/unpatched.$mode"
    exit 1
  fi
  grep -h '^sequence model' "$work/unpatched.$mode" || true
done

survivors=()
for patch in "$root"/tests/mutants/*.patch; do
  name="$(basename "$patch" .patch)"
  echo
  echo "=== mutant $name"
  (cd "$src" && patch -p1 --quiet --forward <"$patch")
  status=0
  start=$SECONDS
  run_model "$work/$name" "$seconds" || status=$?
  (cd "$src" && patch -p1 --quiet --reverse <"$patch")
  if [ "$status" = 2 ]; then
    echo "mutant $name: the build failed"
    exit 1
  fi
  for mode in "${modes[@]}"; do
    log="$work/$name.$mode"
    if [ "$(cat "$log.status")" = 0 ]; then
      echo "mutant $name SURVIVED ($mode): the model test passed for ${seconds} s with it"
      survivors+=("$name/$mode")
    elif grep -q '^COUNTEREXAMPLE' "$log"; then
      echo "mutant $name killed ($mode; $((SECONDS - start)) s for both modes, build included):"
      awk '/^Shortest counterexample/ { show = 1 } /^END COUNTEREXAMPLE/ { exit } show' "$log"
    else
      echo "mutant $name ($mode): the test failed without a counterexample:"
      tail -n 40 "$log"
      survivors+=("$name/$mode")
    fi
  done
done

echo
if [ "${#survivors[@]}" != 0 ]; then
  echo "=== mutants: not found by the model test: ${survivors[*]}"
  exit 1
fi
echo "=== mutants: every mutant was found in both modes"
