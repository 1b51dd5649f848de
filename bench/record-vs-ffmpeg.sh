#!/usr/bin/env bash
# Compares the CPU time (user + system) of recording the machine's output for N seconds with
# `systemaudio --out x.m4a` against what a user would run instead, `ffmpeg -f pulse` on the
# default sink's monitor encoding AAC at 64 kbit/s, while a tone plays; prints the ratio. Run it
# under scripts/with-test-pulse.sh for a private server.
# Usage: bench/record-vs-ffmpeg.sh [N] [executable]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
program=${2:-build/default/native/macos/transcribe/ostrel-transcribe}
[[ -x $program ]] || { echo "build the program first: $program is missing" >&2; exit 1; }
# Something to record: a tone, played over and over for as long as the benchmark runs.
source bench/playing-tone.sh

# Prints the user + system CPU seconds of the command.
cpu_seconds() {
  /usr/bin/time -f "%U %S" -o "$work/time" "$@"
  awk '{ print $1 + $2 }' "$work/time"
}

# The helper records until its standard input closes, which sleep does after N seconds.
ours=$(cpu_seconds bash -c 'sleep "$1" | "$2" systemaudio --out "$3" >"$4"' _ \
  "$seconds" "$program" "$work/ours.m4a" "$work/ours.out")
grep -q '"kind":"done"' "$work/ours.out" || { echo "systemaudio did not finish: $(cat "$work/ours.out")" >&2; exit 1; }
theirs=$(cpu_seconds ffmpeg -nostdin -hide_banner -loglevel error -f pulse -i "$monitor" -t "$seconds" \
  -ac 1 -c:a aac -b:a 64k -y "$work/ffmpeg.m4a")
awk -v seconds="$seconds" -v ours="$ours" -v theirs="$theirs" 'BEGIN {
  printf "recording %s s: systemaudio %.3f s CPU; ffmpeg %.3f s CPU\n", seconds, ours, theirs
  printf "ratio (systemaudio / ffmpeg): %.2f\n", (theirs > 0 ? ours / theirs : 0)
}'
