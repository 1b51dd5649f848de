#!/usr/bin/env bash
# Input throughput of the live stream feeder: N minutes of 16 kHz s16le PCM pushed in the live
# job's 65536-byte chunks, passed through and converted to float32 at 48 kHz, next to ffmpeg
# converting the same PCM the same way (what a user would run instead), median of 3 runs each.
# Prints both and the ratio of the converting throughputs; ffmpeg's figure includes its start-up
# and reading the file.
# Usage: bench/feeder-throughput.sh [minutes] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
build=${2:-build/default}
program=$build/bench/feeder-throughput
runs=3
[[ -x $program ]] || { echo "build the benchmarks first: $program is missing" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is missing: run scripts/setup" >&2; exit 1; }

work=$(mktemp -d /tmp/ostrel-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

"$program" "$minutes" "$runs" "$work/input.pcm" | tee "$work/ours"
ours=$(sed -n 's/^to float32 48 kHz  *\([0-9.]*\) MB\/s.*/\1/p' "$work/ours")
[[ -n $ours ]] || { echo "the feeder benchmark printed no converting figure" >&2; exit 1; }

for ((i = 0; i < runs; i++)); do
  start=$(date +%s%N)
  ffmpeg -nostdin -hide_banner -loglevel error -f s16le -ar 16000 -ac 1 -i "$work/input.pcm" \
    -f f32le -ar 48000 -ac 1 -y /dev/null
  echo $(($(date +%s%N) - start))
done | sort -n >"$work/ffmpeg-ns"
bytes=$(stat -c %s "$work/input.pcm")
awk -v bytes="$bytes" -v ours="$ours" -v runs="$runs" 'NR == int(runs / 2) + 1 { median = $1 } END {
  theirs = bytes / 1e6 / (median / 1e9)
  printf "ffmpeg to float32 48 kHz %8.1f MB/s of input (median wall %.3f s)\n", theirs, median / 1e9
  printf "ratio (feeder / ffmpeg throughput, converting): %.2f\n", ours / theirs
}' "$work/ffmpeg-ns"
