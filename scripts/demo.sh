#!/usr/bin/env bash
# Sets up the machine, builds the helper, installs the speech model (the first time, a download
# from huggingface.co) and transcribes a bundled speech sample.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
cmake --preset default >/dev/null
cmake --build --preset default --target ostrel-transcribe >/dev/null
program=build/default/native/macos/transcribe/ostrel-transcribe
sample=/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav
# The default model is some 290 MB: give the download longer than the default 30 s.
"$program" prepare --timeout 1800
"$program" transcribe "$sample" --segments --timeout 600
