#!/usr/bin/env bash
# The engine's own speed settings on one CPU: CPU time and word error rate of
# pocketsphinx_continuous on the five LibriVox clips with a second of silence after each, N times
# over (default 4, about two minutes), for each setting against the engine's defaults. The
# decoder's own defaults are the first row; ratios are CPU time against it. The machine may be
# shared: every setting runs once per round, rounds in turn, and the least CPU time of its rounds
# counts (contention only ever adds time).
# Usage: bench/speed-settings.sh [repetitions] [rounds]
set -euo pipefail

repetitions=${1:-4}
rounds=${2:-3}
model=/usr/share/pocketsphinx/model/en-us
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# shellcheck source=bench/librivox-words.sh
source "$(dirname "$0")/librivox-words.sh"
mapfile -t ids <"$clips/fileids"
long_recording "$scratch/long.wav" "$repetitions"
ref=$(for _ in $(seq "$repetitions"); do reference "${ids[@]}"; done)
cpu=$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | tail -1 | sed 's/.*-//')

settings=(
  ""
  "-fwdflat no"
  "-bestpath no"
  "-fwdflat no -bestpath no"
  "-ds 2"
  "-topn 2"
  "-maxhmmpf 3000"
  "-maxwpf 5"
  "-pl_window 5"
  "-beam 1e-40 -wbeam 1e-30"
  "-topn 2 -maxwpf 5"
  "-topn 2 -maxwpf 5 -pl_window 5"
  "-fwdflat no -topn 2 -maxwpf 5"
)
echo "recording: $(soxi -D "$scratch/long.wav") s on CPU $cpu, least CPU time of $rounds rounds"
declare -A least wer_of
for _ in $(seq "$rounds"); do
  for setting in "${settings[@]}"; do
    # shellcheck disable=SC2086
    /usr/bin/time -f '%U %S' -o "$scratch/time.txt" taskset -c "$cpu" pocketsphinx_continuous \
      -infile "$scratch/long.wav" -logfn /dev/null -hmm "$model/en-us" -lm "$model/en-us.lm.bin" \
      -dict "$model/cmudict-en-us.dict" $setting >"$scratch/out.txt" 2>/dev/null
    seconds=$(awk '{ printf "%.2f", $1 + $2 }' "$scratch/time.txt")
    key=${setting:-(defaults)}
    if [[ -z ${least[$key]:-} ]] || awk -v a="$seconds" -v b="${least[$key]}" 'BEGIN { exit !(a < b) }'; then
      least[$key]=$seconds
    fi
    wer_of[$key]=$(wer "$ref" "$(tr '\n' ' ' <"$scratch/out.txt")")
  done
done
printf '%-36s %8s %6s %7s\n' setting "cpu s" ratio "WER %"
for setting in "${settings[@]}"; do
  key=${setting:-(defaults)}
  printf '%-36s %8s %6.2f %7s\n' "$key" "${least[$key]}" \
    "$(awk -v a="${least[$key]}" -v b="${least["(defaults)"]}" 'BEGIN { print a / b }')" "${wer_of[$key]}"
done
