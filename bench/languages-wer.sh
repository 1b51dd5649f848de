#!/usr/bin/env bash
# Word error rate in German, French and Spanish, ours on the Whisper engine (`transcribe FILE
# --locale de-DE` etc.) against the reference implementation on the same model files
# (bench/whisper-reference.py), after openai-whisper's basic normaliser (case, punctuation and
# symbols dropped; its English normaliser is for English only). The speech is espeak-ng reading
# the sentences of bench/sentences/<language>.txt, one file per sentence, the rate pooled over a
# language's sentences. Synthetic speech lies far from what the models learnt: rates are high, and
# where a window falls back to sampling the two implementations draw different samples, so read the
# difference between ours and the reference, not the rates; and espeak-ng's voices change between
# Debian releases, so compare runs on one release only.
# Needs scripts/python-env.sh with the reference tools (Debian 12).
# Usage: bench/languages-wer.sh [path to ostrel-transcribe] [models, e.g. "base small"]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/default/native/macos/transcribe/ostrel-transcribe}
read -r -a models <<<"${2:-base}"
# shellcheck source=bench/librivox-words.sh
source "$root/bench/librivox-words.sh"
# shellcheck source=bench/whisper-venv.sh
source "$root/bench/whisper-venv.sh"
needs espeak-ng sox
[[ -x $program ]] || { echo "no executable at $program: build it first"; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch" "$tools_log"' EXIT
for entry in "${sentence_languages[@]}"; do
  read -r language voice _ <<<"$entry"
  n=0
  while IFS= read -r sentence; do
    n=$((n + 1))
    speak "$voice" "$sentence" "$scratch/$language-$n.wav"
  done <"$root/bench/sentences/$language.txt"
done

echo "espeak-ng $(espeak-ng --version | awk '{ print $4 }'); normaliser: openai-whisper's basic one (transformers' port)"
printf '%-6s %-8s %6s %8s %8s %9s %7s\n' model language words ours ref "ours-ref" ratio
for size in "${models[@]}"; do
  folder=$(hub_folder "$size")
  home=$(settings_home "$scratch/$size" "engine = whisper" "model = $folder")
  for entry in "${sentence_languages[@]}"; do
    read -r language _ locale <<<"$entry"
    mapfile -t files < <(seq "$(wc -l <"$root/bench/sentences/$language.txt")" | sed "s|.*|$scratch/$language-&.wav|")
    : >"$scratch/ours.txt"
    for file in "${files[@]}"; do
      XDG_CONFIG_HOME=$home "$program" transcribe "$file" --locale "$locale" --timeout 0 >"$scratch/line.json" 2>"$scratch/stderr" || true
      [[ -s $scratch/stderr ]] && echo "$(basename "$file"): our program wrote to standard error"
      result_text "$scratch/line.json" >>"$scratch/ours.txt"
    done
    OMP_NUM_THREADS=2 py "$root/bench/whisper-reference.py" "$folder" "$language" "${files[@]}" >"$scratch/ref.txt"
    py "$root/bench/normalised-wer.py" --basic "$root/bench/sentences/$language.txt" "$scratch/ours.txt" "$scratch/ref.txt" >"$scratch/rates"
    mapfile -t rates <"$scratch/rates"
    read -r o words _ <<<"${rates[0]}"
    read -r r _ _ <<<"${rates[1]}"
    awk -v m="$size" -v l="$language" -v n="$words" -v o="$o" -v r="$r" \
      'BEGIN { ratio = "-"; if (r > 0) ratio = sprintf("%.2f", o / r)
        printf "%-6s %-8s %6d %7.2f%% %7.2f%% %+9.2f %7s\n", m, l, n, o, r, o - r, ratio }'
  done
done
