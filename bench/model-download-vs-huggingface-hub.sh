#!/usr/bin/env bash
# Installing a model from the hub: the helper's prepare against the hub's own Python client
# (huggingface_hub's snapshot_download, what a user would script instead), fetching the same files
# of openai/whisper-tiny and -base from the same endpoint into empty folders, three rounds each,
# alternating. Prints the median wall time of each, the bytes on disk, and ours/theirs as a ratio.
# The client lives in a virtual environment of the project's own under build/.
# Usage: bench/model-download-vs-huggingface-hub.sh [BUILD_FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
program=$build/native/macos/transcribe/ostrel-transcribe
venv=build/bench-venv
[[ -x $program ]] || { echo "build first: no $program" >&2; exit 1; }
if [[ ! -x $venv/bin/python ]] || ! "$venv/bin/python" -c 'import huggingface_hub' 2>/dev/null; then
  python3 -m venv "$venv"
  "$venv/bin/pip" install -q huggingface_hub
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
files='["config.json","generation_config.json","vocab.json","model.safetensors","added_tokens.json","merges.txt",
"normalizer.json","preprocessor_config.json","special_tokens_map.json","tokenizer.json","tokenizer_config.json"]'

seconds() { python3 -c 'import sys; print(f"{float(sys.argv[2]) - float(sys.argv[1]):.2f}")' "$1" "$2"; }
median() { printf '%s\n' "$@" | sort -n | sed -n 2p; }

for size in tiny base; do
  ours=() theirs=()
  for round in 1 2 3; do
    rm -rf "$work"/*
    mkdir -p "$work/config/ostrel-transcribe"
    echo "model = $size" >"$work/config/ostrel-transcribe/speech.conf"
    start=$(date +%s.%N)
    XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/ours "$program" prepare --timeout 1800 >/dev/null
    ours+=("$(seconds "$start" "$(date +%s.%N)")")
    ours_bytes=$(du -sb "$work/ours/ostrel-transcribe/models/openai--whisper-$size" | cut -f1)
    start=$(date +%s.%N)
    HF_HOME=$work/hf-home "$venv/bin/python" -c '
import json, sys
from huggingface_hub import snapshot_download
snapshot_download(sys.argv[1], allow_patterns=json.loads(sys.argv[2]), local_dir=sys.argv[3])
' "openai/whisper-$size" "$files" "$work/theirs" >/dev/null 2>&1
    theirs+=("$(seconds "$start" "$(date +%s.%N)")")
    theirs_bytes=$(du -sb --exclude=.cache "$work/theirs" | cut -f1)
  done
  o=$(median "${ours[@]}") t=$(median "${theirs[@]}")
  printf 'whisper-%s: prepare %s s (%s bytes), snapshot_download %s s (%s bytes), ratio %s\n' "$size" "$o" \
    "$ours_bytes" "$t" "$theirs_bytes" "$(python3 -c "print(f'{$o / $t:.2f}')")"
done
