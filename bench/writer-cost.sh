#!/usr/bin/env bash
# CPU cost of the recording writer against ffmpeg: N seconds of a tone handed to the system-audio
# writer in 10 ms cycles for three tap formats (mono at the file's rate, stereo at the file's
# rate, stereo 44.1 kHz into a 48 kHz file), each into AAC 64 kbit/s mono .m4a, then ffmpeg (what
# a user would run instead) encoding the same PCM to the same file format. CPU is user + system,
# median of R runs each, alternating; ffmpeg's figure includes its start-up and reading the PCM, ours the
# rewrite of the fragmented file at close. Prints CPU seconds per minute recorded and the ratio.
# Usage: bench/writer-cost.sh [seconds] [runs] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
runs=${2:-5}
build=${3:-build/default}
program=$build/bench/writer-cost
[[ -x $program ]] || { echo "build the benchmarks first: $program is missing" >&2; exit 1; }
for tool in ffmpeg /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup" >&2; exit 1; }
done

work=$(mktemp -d /tmp/ostrel-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Runs alternate between the writer and ffmpeg, so that a change in the machine's load weighs on both.
for ((i = 0; i < runs; i++)); do
  "$program" "$work" "$seconds" 1 >"$work/ours"
  sed -nE 's/^([a-z0-9-]+) +(tap ([0-9]+) Hz ([0-9]+) ch.* file ([0-9]+) Hz): ([0-9.]+) s CPU per minute.*/\1 \3 \4 \5 \6 \2/p' \
    "$work/ours" >"$work/cases"
  [[ -s $work/cases ]] || { echo "the writer benchmark printed no figures: $(cat "$work/ours")" >&2; exit 1; }
  while read -r id rate channels file_rate ours description; do
    /usr/bin/time -f "%U %S" -o "$work/time" ffmpeg -nostdin -hide_banner -loglevel error \
      -f f32le -ar "$rate" -ac "$channels" -i "$work/$id.pcm" -ac 1 -ar "$file_rate" -c:a aac -b:a 64k \
      -y "$work/$id-ffmpeg.m4a"
    theirs=$(awk -v seconds="$seconds" '{ print ($1 + $2) * 60 / seconds }' "$work/time")
    echo "$id $ours $theirs $description" >>"$work/runs"
  done <"$work/cases"
done

echo "$seconds s of a tone in 10 ms cycles into AAC 64 kbit/s mono .m4a, CPU s per minute recorded, median of $runs runs"
median() { sort -n | awk -v runs="$runs" 'NR == int(runs / 2) + 1'; }
while read -r id _ _ _ _ description; do
  ours=$(awk -v id="$id" '$1 == id { print $2 }' "$work/runs" | median)
  theirs=$(awk -v id="$id" '$1 == id { print $3 }' "$work/runs" | median)
  awk -v id="$id" -v description="$description" -v ours="$ours" -v theirs="$theirs" 'BEGIN {
    printf "%-11s %-47s writer %.3f, ffmpeg %.3f; ratio (writer / ffmpeg): %.2f\n", id, description, ours, theirs,
      (theirs > 0 ? ours / theirs : 0)
  }'
done <"$work/cases"
