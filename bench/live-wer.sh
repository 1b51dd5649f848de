#!/usr/bin/env bash
# Word error rate of live transcription's "done" text against the file transcription of the same
# audio, per Whisper model, on four recordings: the long recording of bench/librivox-words.sh
# (every LibriVox clip with a second of silence after it, N times over; the Whisper English
# normaliser) and, for each language of bench/sentences, espeak-ng reading its sentences with a
# second of silence after each (openai-whisper's basic normaliser; `--locale de-DE` etc.).
# The live run reads a recording's PCM from standard input as fast as the pipe takes it: its
# finals are the utterances decoded as files, whatever the pace. Printed per model and recording:
# the file's rate, the live rate and live minus file in points; then the same pooled over every
# word of the four (errors over reference words), with both against the base model's file rate
# (what a user gets with the default model on files), so that a lighter live model's cost shows,
# and the CPU seconds the live runs took per minute of audio.
# Usage: bench/live-wer.sh [path to ostrel-transcribe] [repetitions] [models, e.g. "tiny base"]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/default/native/macos/transcribe/ostrel-transcribe}
repetitions=${2:-4}
read -r -a models <<<"${3:-tiny base}"
# shellcheck source=bench/librivox-words.sh
source "$root/bench/librivox-words.sh"
# shellcheck source=bench/whisper-venv.sh
source "$root/bench/whisper-venv.sh"
needs sox espeak-ng /usr/bin/time
[[ -x $program ]] || { echo "no executable at $program: build it first"; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch" "$tools_log"' EXIT
sox -R -n -r 16000 -c 1 -b 16 "$scratch/pause.wav" trim 0 1

# recording name, locale, normaliser option (none for English)
recordings=("librivox en-US")
long_recording "$scratch/librivox.wav" "$repetitions"
ids=()
while read -r id; do ids+=("$id"); done <"$clips/fileids"
for _ in $(seq "$repetitions"); do reference "${ids[@]}"; done | tr -s ' \n' ' ' >"$scratch/librivox-reference.txt"
echo >>"$scratch/librivox-reference.txt"
for entry in "${sentence_languages[@]}"; do
  read -r language voice locale <<<"$entry"
  pieces=()
  n=0
  while IFS= read -r sentence; do
    n=$((n + 1))
    speak "$voice" "$sentence" "$scratch/$language-$n.wav"
    pieces+=("$scratch/$language-$n.wav" "$scratch/pause.wav")
  done <"$root/bench/sentences/$language.txt"
  sox "${pieces[@]}" "$scratch/$language.wav"
  tr -s ' \n' ' ' <"$root/bench/sentences/$language.txt" >"$scratch/$language-reference.txt"
  echo >>"$scratch/$language-reference.txt"
  recordings+=("$language $locale --basic")
done
total_seconds=0
for entry in "${recordings[@]}"; do
  read -r name _ <<<"$entry"
  sox "$scratch/$name.wav" -t raw -e signed-integer -b 16 -c 1 -r 16000 "$scratch/$name.raw"
  seconds=$(soxi -D "$scratch/$name.wav")
  total_seconds=$(awk -v a="$total_seconds" -v b="$seconds" 'BEGIN { print a + b }')
  echo "$name: $seconds s, $(wc -w <"$scratch/$name-reference.txt") reference words"
done

rate() { # normaliser option or "", reference, hypothesis: "WER words"
  local rates
  rates=$(py "$root/bench/normalised-wer.py" ${1:+"$1"} "$2" "$3")
  awk '{ print $1, $2 }' <<<"$rates"
}

declare -A pooled_file
for size in base "${models[@]}"; do
  [[ -n ${pooled_file[$size]:-} ]] && continue
  folder=$(hub_folder "$size")
  home=$(settings_home "$scratch/$size" "engine = whisper" "model = $folder" "live-model = $folder")
  file_errors=0 live_errors=0 words=0 cpu=0
  for entry in "${recordings[@]}"; do
    read -r name locale basic <<<"$entry"
    out=$scratch/$size-$name
    XDG_CONFIG_HOME=$home "$program" transcribe --timeout 3600 --locale "$locale" "$scratch/$name.wav" >"$out-file.json"
    result_text "$out-file.json" >"$out-file.txt"
    XDG_CONFIG_HOME=$home /usr/bin/time -f '%U %S' -o "$out-cpu" \
      "$program" transcribe --stream --locale "$locale" <"$scratch/$name.raw" >"$out-live.json"
    py -c 'import json, sys
lines = [json.loads(line) for line in open(sys.argv[1])]
print(" ".join(lines[-1].get("text", "").split()) if lines and lines[-1].get("kind") == "done" else "")' \
      "$out-live.json" >"$out-live.txt"
    read -r file_wer n < <(rate "${basic:-}" "$scratch/$name-reference.txt" "$out-file.txt")
    read -r live_wer _ < <(rate "${basic:-}" "$scratch/$name-reference.txt" "$out-live.txt")
    awk -v m="$size" -v r="$name" -v f="$file_wer" -v l="$live_wer" 'BEGIN {
      printf "%-6s %-9s file %6.2f%%  live %6.2f%%  live - file %+6.2f points\n", m, r, f, l, l - f }'
    read -r file_errors live_errors words cpu < <(awk -v fe="$file_errors" -v le="$live_errors" -v w="$words" \
      -v c="$cpu" -v f="$file_wer" -v l="$live_wer" -v n="$n" -v u="$(cat "$out-cpu")" 'BEGIN {
      split(u, t, " "); printf "%.4f %.4f %d %.2f\n", fe + f * n / 100, le + l * n / 100, w + n, c + t[1] + t[2] }')
  done
  pooled_file[$size]=$(awk -v e="$file_errors" -v w="$words" 'BEGIN { print 100 * e / w }')
  awk -v m="$size" -v fe="$file_errors" -v le="$live_errors" -v w="$words" -v b="${pooled_file[base]}" \
    -v c="$cpu" -v s="$total_seconds" 'BEGIN {
    f = 100 * fe / w; l = 100 * le / w
    printf "%-6s all %d words: file %5.2f%%  live %5.2f%%  live - file %+5.2f points  live - base file %+5.2f points  live CPU %.1f s per minute of audio\n",
      m, w, f, l, l - f, l - b, c * 60 / s }'
done
