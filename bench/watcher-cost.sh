#!/usr/bin/env bash
# The device watcher's cost per notification on the simulated hardware: N property changes over
# D devices in bursts of B, half of them setting the value a property already holds. Prints the
# CPU (watcher's queue and whole process) and wall time per delivered notification and how many
# lines the watcher printed. No other tool watches the simulator, so there is no ratio here;
# bench/watch-latency.sh compares the real watch with pactl subscribe.
# Usage: bench/watcher-cost.sh [changes] [devices] [burst] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
changes=${1:-10000}
devices=${2:-200}
burst=${3:-100}
build=${4:-build/default}
program=$build/bench/watcher-cost
[[ -x $program ]] || { echo "build the benchmarks first: $program is missing" >&2; exit 1; }
"$program" "$changes" "$devices" "$burst"
