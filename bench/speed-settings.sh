#!/usr/bin/env bash
# The engine's own speed settings: the cost and word error rate of pocketsphinx_continuous for
# each setting against the engine's defaults (the first row), on two kinds of input: the long
# recording (the five LibriVox clips with a second of silence after each, N times over; default 4,
# about two minutes) and the five clips one by one, each a run of its own from a fresh decoder,
# which is how a short file is transcribed. Cost is counted in user-mode instructions (perf), which
# other work on a shared machine does not inflate, and shown as CPU time too, the least of the
# rounds (contention only ever adds time); the ratio is taken on the long recording, since a
# clip's run is mostly the model load. Each run is pinned to one CPU; with several CPUs given,
# settings run side by side, one per CPU.
# Usage: bench/speed-settings.sh [repetitions] [rounds] [CPU list, e.g. 8-14]
set -euo pipefail

repetitions=${1:-4}
rounds=${2:-1}
model=/usr/share/pocketsphinx/model/en-us
# shellcheck source=bench/librivox-words.sh
source "$(dirname "$0")/librivox-words.sh"
needs pocketsphinx_continuous perf sox taskset /usr/bin/time
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mapfile -t ids <"$clips/fileids"
long_recording "$scratch/long.wav" "$repetitions"
ref=$(for _ in $(seq "$repetitions"); do reference "${ids[@]}"; done)
clips_ref=$(reference "${ids[@]}")
cpu_list=${3:-$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | tail -1 | sed 's/.*-//')}
mapfile -t cpus < <(tr ',' '\n' <<<"$cpu_list" | awk -F- '{ if ($2 == "") print $1; else for (i = $1; i <= $2; i++) print i }')

# Every row names what it changes from the engine's defaults (-ds 1, -topn 4, -beam 1e-48,
# -wbeam 7e-29, -maxhmmpf 30000, -maxwpf -1, -pl_window 5, -fwdflat yes, -bestpath yes).
settings=(
  ""
  "-fwdflat no"
  "-bestpath no"
  "-fwdflat no -bestpath no"
  "-ds 2"
  "-topn 2"
  "-topn 3"
  "-maxhmmpf 3000"
  "-maxhmmpf 5000"
  "-maxhmmpf 10000"
  "-maxwpf 5"
  "-maxwpf 10"
  "-pl_window 0"
  "-pl_window 10"
  "-beam 1e-40 -wbeam 1e-30"
  "-beam 1e-44 -wbeam 1e-27"
  "-maxhmmpf 10000 -maxwpf 10"
  "-maxhmmpf 5000 -pl_window 10"
  "-maxhmmpf 10000 -fwdflat no"
  "-maxhmmpf 5000 -fwdflat no"
  "-maxhmmpf 3000 -fwdflat no"
  "-maxhmmpf 5000 -fwdflat no -bestpath no"
)

engine() { # cpu, output, setting, input: prints user + system CPU seconds and user instructions
  local cpu=$1 out=$2 setting=$3 input=$4
  # shellcheck disable=SC2086
  /usr/bin/time -f '%U %S' -o "$out.time" perf stat -x, -e instructions:u -o "$out.perf" \
    taskset -c "$cpu" pocketsphinx_continuous -infile "$input" -logfn /dev/null -hmm "$model/en-us" \
    -lm "$model/en-us.lm.bin" -dict "$model/cmudict-en-us.dict" $setting >"$out" 2>/dev/null
  printf '%s %s\n' "$(awk '{ printf "%.2f", $1 + $2 }' "$out.time")" "$(awk -F, '/instructions/ { print $1 }' "$out.perf")"
}

measure() { # setting index, round, cpu: writes "cpu instructions wer clips_cpu clips_wer" to a file of its own
  local index=$1 round=$2 cpu=$3 setting=${settings[$1]} base="$scratch/$1-$2" cost seconds clip_seconds=0 clip_text=""
  cost=$(engine "$cpu" "$base.long" "$setting" "$scratch/long.wav")
  for id in "${ids[@]}"; do
    read -r seconds _ < <(engine "$cpu" "$base.clip" "$setting" "$clips/$id.wav")
    clip_seconds=$(awk -v a="$clip_seconds" -v b="$seconds" 'BEGIN { printf "%.2f", a + b }')
    clip_text+=" $(tr '\n' ' ' <"$base.clip")"
  done
  echo "$cost $(wer "$ref" "$(tr '\n' ' ' <"$base.long")") $clip_seconds $(wer "$clips_ref" "$clip_text")" \
    >"$base.result"
}

echo "recording: $(soxi -D "$scratch/long.wav") s and the ${#ids[@]} clips; CPUs ${cpus[*]}; least CPU time of $rounds rounds"
for round in $(seq "$rounds"); do
  for index in "${!settings[@]}"; do
    slot=$((index % ${#cpus[@]}))
    if ((index >= ${#cpus[@]})); then wait "${running[$slot]}"; fi
    measure "$index" "$round" "${cpus[$slot]}" &
    running[slot]=$!
  done
  wait
done
printf '%-40s %8s %6s %9s %6s %7s %10s %9s\n' setting "cpu s" ratio "Ginstr" ratio "WER %" "clips cpu" "clips WER"
for index in "${!settings[@]}"; do
  seconds=$(awk '{ print $1 }' "$scratch/$index"-*.result | sort -n | head -1)
  instructions=$(awk '{ print $2 }' "$scratch/$index"-*.result | sort -n | head -1)
  least_clips=$(awk '{ print $4 }' "$scratch/$index"-*.result | sort -n | head -1)
  read -r _ _ long_wer _ clips_wer <"$scratch/$index-1.result"
  if [[ $index == 0 ]]; then
    base_seconds=$seconds base_instructions=$instructions base_wer=$long_wer base_clips_wer=$clips_wer
  fi
  setting=${settings[$index]}
  printf '%-40s %8s %6.2f %9.1f %6.2f %7s %10s %9s\n' "${setting:-(defaults)}" "$seconds" \
    "$(awk -v a="$seconds" -v b="$base_seconds" 'BEGIN { print a / b }')" \
    "$(awk -v a="$instructions" 'BEGIN { print a / 1e9 }')" \
    "$(awk -v a="$instructions" -v b="$base_instructions" 'BEGIN { print a / b }')" "$long_wer" "$least_clips" "$clips_wer"
done
echo "defaults: WER $base_wer% long, $base_clips_wer% clips; a setting qualifies at most 1 point above both"
