#!/usr/bin/env bash
# Shows that the sequence test against a reference model (tests/unit/test_sequence_model.cpp)
# finds each fault of the audio cycle and the worker that was mended before: every
# tests/mutants/*.patch brings one old behaviour back into a scratch copy of the sources.
# For each patch the script applies it, builds only the engine and the model test
# (-DTINDRA_BUILD_PLUGIN=OFF -DTINDRA_BUILD_BENCH=OFF), runs the test with the stepped
# worker for a bounded time and requires it to fail; the shortest counterexample it
# printed is shown. The script fails when a mutant survives, or when the unpatched copy
# fails the same run.
#
# Usage: run_mutants.sh [scratch folder]   (default: $TMPDIR/tindra-mutants)
# TINDRA_MUTANT_SECONDS: time budget of each mutant's run (default 60; a mutant is usually
# found within seconds); TINDRA_MUTANT_BASELINE_SECONDS: the unpatched run (default 20);
# TINDRA_JOBS: build jobs (2).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="${1:-${TMPDIR:-/tmp}/tindra-mutants}"
seconds="${TINDRA_MUTANT_SECONDS:-60}"
baseline_seconds="${TINDRA_MUTANT_BASELINE_SECONDS:-20}"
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

run_model() {  # log file, seconds; the test's exit status (2: the build failed)
  cmake --build "$build" -j"$jobs" --target test_sequence_model >"$1.build" 2>&1 || { cat "$1.build"; return 2; }
  TINDRA_MODEL_SECONDS="$2" TINDRA_MODEL_OPEN_FAULTS=0 \
    "$build/tests/test_sequence_model" --gtest_filter=SequenceModel.SteppedWorker >"$1" 2>&1
}

# The unpatched copy passes, so a failure below is the mutant's.
echo "=== mutants: the unpatched sources"
status=0
run_model "$work/unpatched.log" "$baseline_seconds" || status=$?
if [ "$status" != 0 ]; then
  echo "the model test fails without any mutant (exit $status):"
  tail -n 60 "$work/unpatched.log"
  exit 1
fi
grep -h '^sequence model' "$work/unpatched.log" || true

survivors=()
for patch in "$root"/tests/mutants/*.patch; do
  name="$(basename "$patch" .patch)"
  echo
  echo "=== mutant $name"
  (cd "$src" && patch -p1 --quiet --forward <"$patch")
  status=0
  start=$SECONDS
  run_model "$work/$name.log" "$seconds" || status=$?
  (cd "$src" && patch -p1 --quiet --reverse <"$patch")
  if [ "$status" = 2 ]; then
    echo "mutant $name: the build failed"
    exit 1
  elif [ "$status" = 0 ]; then
    echo "mutant $name SURVIVED: the model test passed for ${seconds} s with it"
    survivors+=("$name")
  elif grep -q '^COUNTEREXAMPLE' "$work/$name.log"; then
    echo "mutant $name killed in $((SECONDS - start)) s (build included):"
    awk '/^Shortest counterexample/ { show = 1 } /^END COUNTEREXAMPLE/ { exit } show' "$work/$name.log"
  else
    echo "mutant $name: the test failed without a counterexample (exit $status):"
    tail -n 40 "$work/$name.log"
    survivors+=("$name")
  fi
done

echo
if [ "${#survivors[@]}" != 0 ]; then
  echo "=== mutants: not found by the model test: ${survivors[*]}"
  exit 1
fi
echo "=== mutants: every mutant was found"
