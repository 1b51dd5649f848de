#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test against a private PulseAudio server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default
cmake --build --preset default
scripts/with-test-pulse.sh ctest --preset default -j "$(nproc)"
