#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test against a private PulseAudio server: first
# the default build, then the same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
for preset in default asan; do
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  scripts/with-test-pulse.sh ctest --preset "$preset" -j "$(nproc)"
  scripts/with-test-pipewire.sh ctest --preset "$preset" -j "$(nproc)" -L e2e -R "^Devices"
done
# Each libFuzzer target for about 30 s in a clang build of its own; a crash fails the run.
scripts/fuzz-smoke.sh
# The Debian package of the default build: lintian, installed with apt-get, run from /usr/bin.
scripts/package-check.sh build/default
