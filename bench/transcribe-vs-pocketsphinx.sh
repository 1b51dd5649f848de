#!/usr/bin/env bash
# File transcription against the speech engine's own command line on the same audio: the five
# LibriVox clips of the engine's test data one by one, the five joined, and a recording of over
# five minutes made of the clips and pauses. Prints wall-time ratios (engine / ours: above 1
# means we are faster) and the word error rate of both against the clips' reference transcripts.
# Usage: bench/transcribe-vs-pocketsphinx.sh [path to ostrel-transcribe]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/default/native/macos/transcribe/ostrel-transcribe}
clips=/usr/share/pocketsphinx/test/data/librivox
model=/usr/share/pocketsphinx/model/en-us
for tool in pocketsphinx_continuous sox awk; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/setup installs it)"; exit 1; }
done
[[ -x $program ]] || { echo "no executable at $program: build it first"; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

mapfile -t ids <"$clips/fileids"
reference() { # the reference words of the given clips, one line
  for id in "$@"; do grep "($id)" "$clips/transcription"; done |
    sed -e 's/([^)]*)//g' -e 's/<[^>]*>//g' | tr -s ' \n' ' '
}
seconds() { # wall seconds of a command, its output to the given file
  local out=$1 start end
  shift
  start=$(date +%s.%N)
  "$@" >"$out" 2>/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }'
}
wer() { # word error rate of the hypothesis against the reference, in percent
  awk -v ref="$1" -v hyp="$2" 'BEGIN {
    n = split(tolower(ref), r, " "); m = split(tolower(hyp), h, " ")
    for (j = 0; j <= m; j++) d[0, j] = j
    for (i = 1; i <= n; i++) {
      d[i, 0] = i
      for (j = 1; j <= m; j++) {
        c = d[i - 1, j - 1] + (r[i] != h[j]); if (d[i - 1, j] + 1 < c) c = d[i - 1, j] + 1
        if (d[i, j - 1] + 1 < c) c = d[i, j - 1] + 1; d[i, j] = c
      }
    }
    printf "%.1f", n ? 100 * d[n, m] / n : 0 }'
}
ours_text() { sed -n 's/^{"text":"\([^"]*\)".*/\1/p' "$1"; }

row() { # name, audio file, reference text
  local name=$1 audio=$2 ref=$3 ps_time our_time
  ps_time=$(seconds "$scratch/ps.txt" pocketsphinx_continuous -infile "$audio" -logfn /dev/null \
    -hmm "$model/en-us" -lm "$model/en-us.lm.bin" -dict "$model/cmudict-en-us.dict")
  our_time=$(seconds "$scratch/ours.txt" "$program" transcribe "$audio")
  printf '%-44s %8s %8s %7s %9s %9s\n' "$name" "$ps_time" "$our_time" \
    "$(awk -v a="$ps_time" -v b="$our_time" 'BEGIN { printf "%.2f", a / b }')" \
    "$(wer "$ref" "$(tr '\n' ' ' <"$scratch/ps.txt")")" "$(wer "$ref" "$(ours_text "$scratch/ours.txt")")"
}

printf '%-44s %8s %8s %7s %9s %9s\n' audio "engine s" "ours s" ratio "engine %" "ours %"
files=()
for id in "${ids[@]}"; do
  row "$id" "$clips/$id.wav" "$(reference "$id")"
  files+=("$clips/$id.wav")
done
sox "${files[@]}" "$scratch/joined.wav"
row "five clips joined" "$scratch/joined.wav" "$(reference "${ids[@]}")"
# Over five minutes: the clips with a second of silence after each, thirteen times over.
sox -n -r 16000 -c 1 -b 16 "$scratch/pause.wav" trim 0 1
pieces=()
for _ in {1..13}; do
  for file in "${files[@]}"; do pieces+=("$file" "$scratch/pause.wav"); done
done
sox "${pieces[@]}" "$scratch/long.wav"
row "with pauses, thirteen times ($(soxi -D "$scratch/long.wav" | cut -d. -f1) s)" "$scratch/long.wav" \
  "$(for _ in {1..13}; do reference "${ids[@]}"; done)"
