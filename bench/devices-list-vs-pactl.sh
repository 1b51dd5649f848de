#!/usr/bin/env bash
# Compares the wall time of `devices list` with what a user would run instead to see the same
# devices (`pactl list sinks` plus `pactl list sources`), N times each against the running
# PulseAudio server, and prints the ratio. Run it under scripts/with-test-pulse.sh for a
# private server. Usage: bench/devices-list-vs-pactl.sh [N] [executable]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-50}
program=${2:-build/default/native/macos/transcribe/ostrel-transcribe}
[[ -x $program ]] || { echo "build the program first: $program is missing" >&2; exit 1; }
pactl info >/dev/null || { echo "no PulseAudio server is reachable" >&2; exit 1; }
"$program" devices list | grep -q '^{"ok":true,"devices":\[' || { echo "devices list did not answer" >&2; exit 1; }

elapsed_ns() {
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  echo $((end - start))
}

list_devices() { for ((i = 0; i < runs; i++)); do "$program" devices list >/dev/null; done; }
list_with_pactl() { for ((i = 0; i < runs; i++)); do pactl list sinks >/dev/null; pactl list sources >/dev/null; done; }

ours=$(elapsed_ns list_devices)
theirs=$(elapsed_ns list_with_pactl)
awk -v runs="$runs" -v ours="$ours" -v theirs="$theirs" 'BEGIN {
  printf "devices list: %.2f ms per run; pactl list sinks + sources: %.2f ms per run\n", ours / runs / 1e6, theirs / runs / 1e6
  printf "ratio (devices list / pactl): %.2f\n", ours / theirs
}'
