#!/usr/bin/env bash
# Fetches the Whisper models the tests read (openai/whisper-tiny and -base) through the built
# program's own prepare, into a cache folder outside the clone, and prints one shell assignment
# per model naming its folder:
#   OSTREL_TEST_WHISPER_TINY=/var/cache/ostrel-transcribe/test-models/ostrel-transcribe/models/openai--whisper-tiny
# A copy already there is reused when every file matches the sums beside it; one that does not is
# fetched again. Usage: scripts/fetch-test-models.sh [BUILD_FOLDER] (default build/default);
# OSTREL_TEST_MODELS_CACHE moves the cache.
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/default}/native/macos/transcribe/ostrel-transcribe
cache=${OSTREL_TEST_MODELS_CACHE:-/var/cache/ostrel-transcribe/test-models}
[[ -x $program ]] || { echo "fetch-test-models: no program at $program; build first" >&2; exit 1; }
mkdir -p "$cache"
settings=$(mktemp -d)
trap 'rm -rf "$settings"' EXIT
mkdir -p "$settings/ostrel-transcribe"

for size in tiny base; do
  folder=$cache/ostrel-transcribe/models/openai--whisper-$size
  if [[ -d $folder ]] && ! (cd "$folder" && sha256sum --check --quiet --status sha256sums 2>/dev/null); then
    echo "fetch-test-models: $folder does not match its sums; fetching it again" >&2
    rm -rf "$folder"
  fi
  echo "model = $size" >"$settings/ostrel-transcribe/speech.conf"
  started=$SECONDS
  line=$(env -u HF_HUB_OFFLINE XDG_CONFIG_HOME="$settings" XDG_DATA_HOME="$cache" \
    "$program" prepare --timeout 1800) || { echo "fetch-test-models: prepare of $size failed: $line" >&2; exit 1; }
  echo "fetch-test-models: $size ready in $((SECONDS - started)) s, $(du -sb "$folder" | cut -f1) bytes" >&2
  echo "OSTREL_TEST_WHISPER_${size^^}=$folder"
done
