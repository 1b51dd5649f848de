#!/usr/bin/env bash
# The Whisper network against the reference implementation (transformers on CPU torch, fp32, the
# same model files): one 30 s window's encoder time, decoder milliseconds per token, peak resident
# memory, on one and on two CPUs, side by side in one run, with the ratios ours / reference. With
# --blis, the network is also built on BLIS (build/blis) and compared with the OpenBLAS build.
# Usage: bench/whisper-network.sh [--blis] MODEL-FOLDER...   (CPUS_ONE, CPUS_TWO: default 0 and 0,1)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
blis=0
[[ ${1:-} == --blis ]] && { blis=1; shift; }
(($#)) || { echo "usage: $0 [--blis] MODEL-FOLDER..."; exit 1; }
python=$root/build/venv/bin/python
[[ -x $python ]] || { echo "needs the Python environment: scripts/python-env.sh"; exit 1; }
ours=$root/build/default/bench/whisper-network
[[ -x $ours ]] || { echo "build first: $ours is missing"; exit 1; }
if ((blis)); then
  cmake -S "$root" -B "$root/build/blis" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_WHISPER_BLAS=blis \
    -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$root/build/blis" --target whisper-network >/dev/null
fi
clip=/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav
steps=100
value() { sed -n "s/.*\b$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
for model in "$@"; do
  for cpus in "${CPUS_ONE:-0}" "${CPUS_TWO:-0,1}"; do
    threads=$(tr ',' '\n' <<<"$cpus" | wc -l)
    mine=$(taskset -c "$cpus" "$ours" "$model" "$clip" "$threads" "$steps")
    reference=$(taskset -c "$cpus" "$python" "$root/bench/whisper-network-torch.py" "$model" "$clip" "$threads" "$steps")
    echo "$(basename "$model"), $threads CPU(s) [$cpus]"
    echo "  ours:          $mine"
    echo "  transformers:  $reference"
    for key in encode_s step_ms peak_rss_mb; do
      echo "  $key ours/transformers: $(ratio "$(value $key "$mine")" "$(value $key "$reference")")"
    done
    if ((blis)); then
      on_blis=$(taskset -c "$cpus" "$root/build/blis/bench/whisper-network" "$model" "$clip" "$threads" "$steps")
      echo "  ours on BLIS:  $on_blis"
      for key in encode_s step_ms; do
        echo "  $key BLIS/OpenBLAS: $(ratio "$(value $key "$on_blis")" "$(value $key "$mine")")"
      done
    fi
  done
done
