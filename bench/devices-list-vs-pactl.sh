#!/usr/bin/env bash
# Compares the wall time of `devices list` with what a user would run instead to see the same
# devices and defaults (`pactl list short sinks`, `pactl list short sources` and `pactl info`),
# N runs each, with 2, 30, 60 and 100 devices: null sinks are loaded beside the server's own until
# the listing holds that many, and unloaded at the end. Prints each time and the ratio per count.
# Runs against the reachable Pulse server (PulseAudio or PipeWire's), or, when none answers, on a
# private PulseAudio server and then on a private PipeWire stack. A private PulseAudio server runs
# out of file descriptors before 100 sinks (its own limit of 256): the counts it cannot hold are
# said so and left out.
# Usage: bench/devices-list-vs-pactl.sh [N] [executable]
set -euo pipefail
self=$(realpath "$0")
root=$(dirname "$self")/..
runs=${1:-50}
program=$(realpath -m "${2:-$root/build/default/native/macos/transcribe/ostrel-transcribe}")
[[ -x $program ]] || { echo "build the program first: $program is missing" >&2; exit 1; }
if ! pactl info >/dev/null 2>&1; then
  for server in pulse pipewire; do "$root/scripts/with-test-$server.sh" "$self" "$runs" "$program"; done
  exit 0
fi

count_devices() { "$program" devices list | grep -o '"flow":' | wc -l; }
elapsed_ns() {
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  echo $((end - start))
}
list_devices() { for ((i = 0; i < runs; i++)); do "$program" devices list >/dev/null; done; }
list_with_pactl() {
  for ((i = 0; i < runs; i++)); do
    pactl list short sinks >/dev/null
    pactl list short sources >/dev/null
    pactl info >/dev/null
  done
}

modules=()
unload() { for module in "${modules[@]}"; do pactl unload-module "$module" >/dev/null 2>&1 || true; done; }
trap unload EXIT

echo "$(pactl info | sed -n 's/^Server Name: //p'), $runs runs each"
for target in 2 30 60 100; do
  have=$(count_devices)
  while ((have < target)); do
    if ! module=$(pactl load-module module-null-sink "sink_name=ostrel-bench-$$-${#modules[@]}" \
      "sink_properties=device.description=Bench${#modules[@]}" 2>/dev/null); then
      echo "the server loads no more sinks at $have devices; $target left out"
      exit 0
    fi
    modules+=("$module")
    have=$((have + 1))
  done
  # The server settles a new sink (its monitor, its default routes) before it is listed whole.
  for _ in $(seq 50); do (($(count_devices) >= target)) && break; sleep 0.1; done
  have=$(count_devices)
  ours=$(elapsed_ns list_devices)
  theirs=$(elapsed_ns list_with_pactl)
  awk -v devices="$have" -v runs="$runs" -v ours="$ours" -v theirs="$theirs" 'BEGIN {
    printf "%3d devices: devices list %6.2f ms, pactl trio %6.2f ms per run, ratio %.2f\n",
      devices, ours / runs / 1e6, theirs / runs / 1e6, ours / theirs
  }'
done
