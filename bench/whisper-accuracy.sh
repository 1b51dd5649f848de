#!/usr/bin/env bash
# Word error rate after the Whisper English normaliser, ours on the Whisper engine against the
# reference implementation with the same model files and decoding (openai-whisper's long-form
# transcribe, fp32, greedy with its temperature fallback; bench/whisper-reference.py) and against
# ours on pocketsphinx, on the five LibriVox clips (pooled: edits over all their words) and on the
# long recording of bench/pool-words.sh (every clip with a second of silence after it, N times
# over: 20 gives 594.6 s). Per model: the three rates, ours minus the reference in points and ours
# over the reference as a ratio, and how many words each wrote against the reference's count (a
# repetition loop shows as far more words than the reference has).
# Needs scripts/python-env.sh; without its reference tools (they need torch for Python 3.11, so
# Debian 12) the reference column is left empty. Models: openai/whisper-<size> from the hub, the one
# snapshot every implementation reads.
# Usage: bench/whisper-accuracy.sh [path to ostrel-transcribe] [repetitions] [models, e.g. "tiny base"]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/default/native/macos/transcribe/ostrel-transcribe}
repetitions=${2:-20}
read -r -a models <<<"${3:-tiny base}"
# shellcheck source=bench/librivox-words.sh
source "$root/bench/librivox-words.sh"
# shellcheck source=bench/whisper-venv.sh
source "$root/bench/whisper-venv.sh"
needs sox
[[ -x $program ]] || { echo "no executable at $program: build it first"; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch" "$tools_log"' EXIT
mapfile -t ids <"$clips/fileids"
files=()
for id in "${ids[@]}"; do files+=("$clips/$id.wav"); done
long_recording "$scratch/long.wav" "$repetitions"
for id in "${ids[@]}"; do reference "$id"; echo; done >"$scratch/clips.ref"
for _ in $(seq "$repetitions"); do reference "${ids[@]}"; done >"$scratch/long.ref"
echo >>"$scratch/long.ref"

ours() { # config home, output file: our text of every clip, then of the long recording, one line each
  local home=$1 out=$2 file
  : >"$out"
  for file in "${files[@]}" "$scratch/long.wav"; do
    XDG_CONFIG_HOME=$home "$program" transcribe "$file" --timeout 0 >"$scratch/line.json" 2>"$scratch/stderr" || true
    [[ -s $scratch/stderr ]] && echo "$(basename "$file"): our program wrote to standard error"
    result_text "$scratch/line.json" >>"$out"
  done
}
split() { # all lines, clips file, long file: the first lines are the clips, the last the long recording
  head -n "${#ids[@]}" "$1" >"$2"
  tail -n 1 "$1" >"$3"
}

ours "$(settings_home "$scratch/pocketsphinx" "engine = pocketsphinx")" "$scratch/ps.all"
split "$scratch/ps.all" "$scratch/ps.clips" "$scratch/ps.long"

echo "long recording: $(soxi -D "$scratch/long.wav") s; normaliser: transformers' port of openai-whisper's English one"
printf '%-6s %-7s %6s %8s %8s %8s %9s %7s %17s\n' model set words ours ref pocketsph "ours-ref" ratio "words ours/ref/ps"
for size in "${models[@]}"; do
  folder=$(hub_folder "$size")
  ours "$(settings_home "$scratch/$size" "engine = whisper" "model = $folder")" "$scratch/$size.all"
  if "$venv/bin/python" -c 'import torch, whisper' 2>/dev/null; then
    OMP_NUM_THREADS=2 py "$root/bench/whisper-reference.py" "$folder" en "${files[@]}" "$scratch/long.wav" >"$scratch/$size-ref.all"
  else
    printf '\n%.0s' "${files[@]}" "$scratch/long.wav" >"$scratch/$size-ref.all"
  fi
  split "$scratch/$size.all" "$scratch/$size.clips" "$scratch/$size.long"
  split "$scratch/$size-ref.all" "$scratch/$size-ref.clips" "$scratch/$size-ref.long"
  for set in clips long; do
    py "$root/bench/normalised-wer.py" "$scratch/$set.ref" "$scratch/$size.$set" "$scratch/$size-ref.$set" \
      "$scratch/ps.$set" >"$scratch/rates"
    mapfile -t rates <"$scratch/rates"
    read -r o words ow <<<"${rates[0]}"
    read -r r _ rw <<<"${rates[1]}"
    # no reference text at all: no reference rate either
    [[ $rw == 0 ]] && r=-
    read -r p _ pw <<<"${rates[2]}"
    awk -v m="$size" -v s="$set" -v n="$words" -v o="$o" -v r="$r" -v p="$p" -v ow="$ow" -v rw="$rw" -v pw="$pw" \
      'BEGIN { ratio = "-"; diff = "-"; rate = "-"
        if (r != "-") { rate = sprintf("%.2f%%", r); diff = sprintf("%+.2f", o - r); if (r > 0) ratio = sprintf("%.2f", o / r) }
        printf "%-6s %-7s %6d %7.2f%% %8s %7.2f%% %9s %7s %17s\n", m, s, n, o, rate, p, diff, ratio, ow "/" rw "/" pw }'
  done
done
