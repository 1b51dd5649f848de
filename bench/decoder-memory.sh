#!/usr/bin/env bash
# What a decoder costs in resident memory, loaded and after decoding a minute of speech (the five
# LibriVox clips with their pauses, twice), for 1, 2, 4 and 15 decoders in one process
# (bench/decoder-memory.cpp), and the cost of each decoder beyond the first.
# Usage: bench/decoder-memory.sh [build-dir] [cpus]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
cpus=${2:-2-14}
program=$build/bench/decoder-memory
[[ -x $program ]] || { echo "build first: $program is missing"; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# shellcheck source=bench/librivox-words.sh
source "$root/bench/librivox-words.sh"
long_recording "$scratch/minute.wav" 2
for decoders in 1 2 4 15; do
  taskset -c "$cpus" "$program" "$decoders" "$scratch/minute.wav" | tee "$scratch/$decoders.txt"
done
peak() { sed -n 's/^decoded.*peak *\([0-9.]*\);.*/\1/p' "$scratch/$1.txt"; }
awk -v one="$(peak 1)" -v many="$(peak 15)" 'BEGIN { printf "each decoder beyond the first: %.1f MiB of peak resident memory\n", (many - one) / 14 }'
