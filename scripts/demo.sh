#!/usr/bin/env bash
# Sets up the machine, builds the helper and transcribes a bundled speech sample.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
cmake --preset default >/dev/null
cmake --build --preset default --target ostrel-transcribe >/dev/null
sample=/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav
build/default/native/macos/transcribe/ostrel-transcribe transcribe "$sample" --segments
