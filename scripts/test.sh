#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test against a private PulseAudio server: in the
# default build, under AddressSanitizer and UndefinedBehaviorSanitizer, and under ThreadSanitizer.
# Prints when each step starts, counted from the start of the run.
set -euo pipefail
cd "$(dirname "$0")/.."
step() { printf '\n== %s (at %dm%02ds)\n' "$1" $((SECONDS / 60)) $((SECONDS % 60)); }

step setup
scripts/setup
# Most tests wait on a sound server or a player rather than on a CPU, so one more runs at a time
# than there are CPUs.
jobs=$(($(nproc) + 1))
for preset in default asan tsan; do
  step "$preset: build"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  if [[ -z ${models:-} ]]; then
    # The Whisper models the tests read, fetched by the first program built (or a verified copy
    # from an earlier run), outside the clone.
    step "test models"
    models=$(scripts/fetch-test-models.sh "build/$preset")
    set -a
    eval "$models"
    set +a
  fi
  step "$preset: tests"
  leave_out=()
  [[ $preset == default ]] || leave_out=(-LE accuracy)
  scripts/with-test-pulse.sh ctest --preset "$preset" -j "$jobs" "${leave_out[@]}"
  scripts/with-test-pipewire.sh ctest --preset "$preset" -j "$jobs" -L "e2e|pulse" -R "^Devices|SystemAudio|Recording|^Pulse"
done
step "fuzz smoke"
# Each libFuzzer target for about 30 s in a clang build of its own; a crash fails the run.
scripts/fuzz-smoke.sh
step "package"
# The Debian package of the default build: lintian, installed with apt-get, run from /usr/bin.
scripts/package-check.sh build/default
step done
