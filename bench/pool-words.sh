#!/usr/bin/env bash
# What the size of the decoder pool does to the words of a long file. The program sizes its pool by
# the CPUs it may run on, so each run is pinned with taskset to the first N CPUs of this shell's
# set, for every N given (default: 1 up to all of them), on the long recording (the five LibriVox
# clips of the engine's test data, each followed by a second of silence, N times over: 20 gives
# 594.6 s). For each pool size: the word error rate against the reference, and how many words
# differ from what the one-decoder run read (an edit distance between the two transcripts: 0 means
# the same words, as every size should give: where the file is cut does not depend on the pool).
# Words are the same from run to run, so one run each is enough; timing is not measured here (see
# bench/transcribe-vs-pocketsphinx.sh).
# Usage: bench/pool-words.sh [path to ostrel-transcribe] [repetitions] [pool sizes, e.g. "1 2 13"]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/default/native/macos/transcribe/ostrel-transcribe}
repetitions=${2:-20}
# shellcheck source=bench/librivox-words.sh
source "$root/bench/librivox-words.sh"
needs sox taskset awk
[[ -x $program ]] || { echo "no executable at $program: build it first"; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mapfile -t ids <"$clips/fileids"
long_recording "$scratch/long.wav" "$repetitions"
ref=$(for _ in $(seq "$repetitions"); do reference "${ids[@]}"; done)
mapfile -t cpus < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if ($2 == "") print $1; else for (i = $1; i <= $2; i++) print i }')
read -r -a sizes <<<"${3:-$(seq -s ' ' 1 "${#cpus[@]}")}"

echo "recording: $(soxi -D "$scratch/long.wav") s, $(wc -w <<<"$ref") reference words"
taskset -c "${cpus[0]}" "$program" transcribe "$scratch/long.wav" --timeout 0 >"$scratch/one.txt"
one=$(ours_text "$scratch/one.txt")
printf '%-9s %8s %16s\n' decoders WER "words unlike one"
for size in "${sizes[@]}"; do
  (( size >= 1 && size <= ${#cpus[@]} )) || { echo "pool size $size: this shell may use ${#cpus[@]} CPUs"; exit 1; }
  if (( size == 1 )); then
    words=$one
  else
    taskset -c "$(IFS=,; echo "${cpus[*]:0:size}")" "$program" transcribe "$scratch/long.wav" --timeout 0 >"$scratch/pool.txt"
    words=$(ours_text "$scratch/pool.txt")
  fi
  printf '%-9s %7s%% %16s\n' "$size" "$(wer "$ref" "$words")" "$(edits "$one" "$words")"
done
