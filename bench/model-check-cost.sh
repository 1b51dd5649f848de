#!/usr/bin/env bash
# What the model check costs: against the decoder load it precedes and the forked trial load it
# replaced (bench/model-check-cost.cpp), and the wall time of `probe`, which answers from the
# files' presence alone and must stay within 20 ms.
# Usage: bench/model-check-cost.sh [rounds] [cpus] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-20}
cpus=${2:-2}
build=${3:-build/default}
program=$build/bench/model-check-cost
transcribe=$build/native/macos/transcribe/ostrel-transcribe
[[ -x $program && -x $transcribe ]] || { echo "build first: $program or $transcribe is missing" >&2; exit 1; }
taskset -c "$cpus" "$program" "$rounds"
# Wall time of the whole process, loading its libraries included.
TIMEFORMAT=%R
probes=$(for _ in $(seq "$rounds"); do { time taskset -c "$cpus" "$transcribe" probe >/dev/null; } 2>&1; done)
median=$(sort -n <<<"$probes" | awk '{ v[NR] = $1 } END { print v[int(NR / 2) + 1] * 1000 }')
printf 'probe wall           %8.1f ms\n' "$median"
