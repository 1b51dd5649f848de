#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test against a private PulseAudio server: in the
# default build, under AddressSanitizer and UndefinedBehaviorSanitizer, and under ThreadSanitizer.
# Then the default build and its tests and the package once more, in a root of the other Debian
# release (scripts/in-other-release.sh). Prints when each step starts, counted from the start of the run.
# With presets named (scripts/test.sh default), only their builds and tests, and the package of
# the default one.
set -euo pipefail
cd "$(dirname "$0")/.."
step() { printf '\n== %s (at %dm%02ds)\n' "$1" $((SECONDS / 60)) $((SECONDS % 60)); }
presets=("$@")
((${#presets[@]})) || presets=(default asan tsan)

step setup
scripts/setup
# Most tests wait on a sound server or a player rather than on a CPU, so one more runs at a time
# than there are CPUs.
jobs=$(($(nproc) + 1))
for preset in "${presets[@]}"; do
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
  [[ $preset == default ]] || leave_out=(-LE "accuracy|long")
  scripts/with-test-pulse.sh ctest --preset "$preset" -j "$jobs" "${leave_out[@]}"
  scripts/with-test-pipewire.sh ctest --preset "$preset" -j "$jobs" -L "e2e|pulse" -R "^Devices|SystemAudio|Recording|^Pulse"
done
if (($# == 0)); then
  step "fuzz smoke"
  # Each libFuzzer target for about 30 s in a clang build of its own; a crash fails the run.
  scripts/fuzz-smoke.sh
fi
if [[ " ${presets[*]} " == *" default "* ]]; then
  step "package"
  # The Debian package of the default build: lintian, installed with apt-get, run from /usr/bin.
  scripts/package-check.sh build/default
fi
if (($# == 0)); then
  step "other release"
  scripts/in-other-release.sh scripts/test.sh default
fi
step done
