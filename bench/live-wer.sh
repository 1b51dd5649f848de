#!/usr/bin/env bash
# Word error rate of live transcription's "done" text against the file transcription of the same
# audio, per Whisper model, after the Whisper English normaliser, on the long recording of
# bench/librivox-words.sh (every LibriVox clip with a second of silence after it, N times over).
# The live run reads the recording's PCM from standard input as fast as the pipe takes it: its
# finals are the utterances decoded as files, whatever the pace. Printed per model: the file's
# rate, the live rate, live minus file in points, and both against the base model's file rate
# (what a user gets with the default model on files), so that a lighter live model's cost shows.
# Also the CPU seconds the live run took per minute of audio.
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
needs sox /usr/bin/time
[[ -x $program ]] || { echo "no executable at $program: build it first"; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch" "$tools_log"' EXIT
long_recording "$scratch/long.wav" "$repetitions"
sox "$scratch/long.wav" -t raw -e signed-integer -b 16 -c 1 -r 16000 "$scratch/long.raw"
seconds=$(soxi -D "$scratch/long.wav")
words=()
while read -r id; do words+=("$id"); done <"$clips/fileids"
for _ in $(seq "$repetitions"); do reference "${words[@]}"; done | tr -s ' \n' ' ' >"$scratch/reference.txt"
echo >>"$scratch/reference.txt"
echo "recording: $seconds s (${repetitions} rounds of the LibriVox clips)"

declare -A file_rate
for size in base "${models[@]}"; do
  [[ -n ${file_rate[$size]:-} ]] && continue
  folder=$(hub_folder "$size")
  home=$(settings_home "$scratch/$size" "engine = whisper" "model = $folder" "live-model = $folder")
  XDG_CONFIG_HOME=$home "$program" transcribe --timeout 3600 "$scratch/long.wav" >"$scratch/$size-file.json"
  result_text "$scratch/$size-file.json" >"$scratch/$size-file.txt"
  XDG_CONFIG_HOME=$home /usr/bin/time -f '%U %S' -o "$scratch/$size-cpu" \
    "$program" transcribe --stream <"$scratch/long.raw" >"$scratch/$size-live.json"
  py -c 'import json, sys
lines = [json.loads(line) for line in open(sys.argv[1])]
print(" ".join(lines[-1].get("text", "").split()) if lines and lines[-1].get("kind") == "done" else "")' \
    "$scratch/$size-live.json" >"$scratch/$size-live.txt"
  read -r file_wer _ < <(py "$root/bench/normalised-wer.py" "$scratch/reference.txt" "$scratch/$size-file.txt")
  read -r live_wer _ < <(py "$root/bench/normalised-wer.py" "$scratch/reference.txt" "$scratch/$size-live.txt")
  file_rate[$size]=$file_wer
  cpu=$(awk -v s="$seconds" '{ printf "%.1f", ($1 + $2) * 60 / s }' "$scratch/$size-cpu")
  awk -v m="$size" -v f="$file_wer" -v l="$live_wer" -v b="${file_rate[base]}" -v c="$cpu" 'BEGIN {
    printf "%-6s file %5.2f%%  live %5.2f%%  live - file %+5.2f points  live - base file %+5.2f points  live CPU %s s per minute of audio\n",
      m, f, l, l - f, l - b, c }'
done
