#!/usr/bin/env bash
# File transcription against the speech engine's own command line, interleaved in one run on the
# same long recording (the five LibriVox clips of the engine's test data, each followed by a second
# of silence, N times over: 20 gives 594.6 s), pinned with taskset to 1 CPU, 2 CPUs and every CPU.
# For each: wall and CPU time of both and their ratios (ours / engine: below 1 means we are faster
# or cheaper), user-mode instructions of both and their ratio (perf; unlike CPU time, other work on
# a shared machine does not move them), peak RSS, the word error rate of both, and our wall against the limit a pool of
# decoders can reach, (single-thread decode) / CPUs + one model load, taken from the engine's own
# figures. The machine may be shared: every run is paired with its engine run, and the rounds
# alternate which goes first. The engine runs with its defaults, as a user would run it; ours
# decodes with "-maxhmmpf 10000 -fwdflat no" (see bench/speed-settings.sh). To compare at equal
# settings, give the engine ours as the fourth argument.
# Usage: bench/transcribe-vs-pocketsphinx.sh [path to ostrel-transcribe] [repetitions] [rounds] [engine settings]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/default/native/macos/transcribe/ostrel-transcribe}
repetitions=${2:-20}
rounds=${3:-1}
read -r -a engine_settings <<<"${4:-}"
model=/usr/share/pocketsphinx/model/en-us
# shellcheck source=bench/librivox-words.sh
source "$root/bench/librivox-words.sh"
needs pocketsphinx_continuous perf sox awk taskset /usr/bin/time
[[ -x $program ]] || { echo "no executable at $program: build it first"; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mapfile -t ids <"$clips/fileids"
measure() { # cpus, output file, command...: prints "wall cpu rss_kib instructions" (children included)
  local cpus=$1 out=$2
  shift 2
  /usr/bin/time -f '%e %U %S %M' -o "$scratch/time.txt" perf stat -x, -e instructions:u -o "$scratch/perf.txt" \
    taskset -c "$cpus" "$@" >"$out" 2>/dev/null || true
  printf '%s %s\n' "$(awk '{ printf "%s %.2f %s", $1, $2 + $3, $4 }' "$scratch/time.txt")" \
    "$(awk -F, '/instructions/ { print $1 }' "$scratch/perf.txt")"
}
engine=(pocketsphinx_continuous -logfn /dev/null -hmm "$model/en-us" -lm "$model/en-us.lm.bin"
  -dict "$model/cmudict-en-us.dict" "${engine_settings[@]}" -infile)

long_recording "$scratch/long.wav" "$repetitions"
ref=$(for _ in $(seq "$repetitions"); do reference "${ids[@]}"; done)
sox -R -n -r 16000 -c 1 -b 16 "$scratch/second.wav" trim 0 1

cpulist() { taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if ($2 == "") print $1; else for (i = $1; i <= $2; i++) print i }'; }
first=$(cpulist | head -1)
two=$(cpulist | head -2 | paste -sd,)
all=$(cpulist | paste -sd,)
count_all=$(cpulist | wc -l)
echo "recording: $(soxi -D "$scratch/long.wav") s; CPUs: 1 ($first), 2 ($two), $count_all; rounds: $rounds"
echo "engine settings: ${engine_settings[*]:-its defaults}"
# One model load: the engine on one second of audio.
read -r _ load _ _ < <(measure "$first" /dev/null "${engine[@]}" "$scratch/second.wav")
echo "engine model load: $load s CPU"
printf '%-6s %9s %9s %6s %9s %9s %6s %8s %8s %6s %9s %9s %8s %8s %9s\n' cpus "eng wall" "our wall" ratio "eng cpu" \
  "our cpu" ratio "eng Gi" "our Gi" ratio "eng MiB" "our MiB" "eng WER" "our WER" "vs limit"
for round in $(seq "$rounds"); do
  for cpus in 1 2 "$count_all"; do
    case $cpus in
      1) set_=$first ;;
      2) set_=$two ;;
      *) set_=$all ;;
    esac
    if (( round % 2 )); then
      e=$(measure "$set_" "$scratch/e.txt" "${engine[@]}" "$scratch/long.wav"); o=$(measure "$set_" "$scratch/o.txt" "$program" transcribe "$scratch/long.wav" --timeout 0)
    else
      o=$(measure "$set_" "$scratch/o.txt" "$program" transcribe "$scratch/long.wav" --timeout 0); e=$(measure "$set_" "$scratch/e.txt" "${engine[@]}" "$scratch/long.wav")
    fi
    read -r ew ec er ei <<<"$e"
    read -r ow oc or oi <<<"$o"
    awk -v n="$cpus" -v ew="$ew" -v ec="$ec" -v er="$er" -v ei="$ei" -v ow="$ow" -v oc="$oc" -v or="$or" -v oi="$oi" \
      -v load="$load" \
      -v ewer="$(wer "$ref" "$(tr '\n' ' ' <"$scratch/e.txt")")" -v ower="$(wer "$ref" "$(ours_text "$scratch/o.txt")")" \
      'BEGIN { limit = (ec - load) / n + load
        printf "%-6s %9.2f %9.2f %6.2f %9.2f %9.2f %6.2f %8.1f %8.1f %6.2f %9.0f %9.0f %7s%% %7s%% %9.2f\n",
          n, ew, ow, ow / ew, ec, oc, oc / ec, ei / 1e9, oi / 1e9, oi / ei, er / 1024, or / 1024, ewer, ower, ow / limit }'
  done
done
