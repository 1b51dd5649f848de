#!/usr/bin/env bash
# Damaged recordings against the ffmpeg tool: one LibriVox clip as WAV, FLAC, Ogg Vorbis, Ogg Opus,
# MP3 and M4A, each cut at 15 points and spoiled by 64 bytes of 0xff at 15 other points (180
# files). For every file: whether ffmpeg decodes any audio from it, and whether we answer with a
# transcript rather than a failure. Prints the counts per format and in all, and the share of the
# files ffmpeg decodes that we transcribe (1 means every one).
# The formats run side by side, one transcription each at a time.
# Usage: bench/damaged-files.sh [path to ostrel-transcribe]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/default/native/macos/transcribe/ostrel-transcribe}
for tool in ffmpeg python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/setup installs it)"; exit 1; }
done
[[ -x $program ]] || { echo "no executable at $program: build it first"; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
clip=/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav

for format in wav flac ogg opus mp3 m4a; do
  ffmpeg -nostdin -loglevel quiet -i "$clip" "$scratch/clip.$format"
  python3 - "$scratch/clip.$format" "$scratch" "$format" <<'PY'
import sys
path, folder, extension = sys.argv[1:]
data = open(path, "rb").read()
for index in range(15):
    at = len(data) * (index + 1) // 16
    open(f"{folder}/cut{index:02}.{extension}", "wb").write(data[:at])
    spoiled = bytearray(data)
    spoiled[at:at + 64] = b"\xff" * min(64, len(data) - at)
    open(f"{folder}/spoiled{index:02}.{extension}", "wb").write(spoiled)
PY
done

count() { # format: prints "files decodable transcribed"
  local format=$1 files=0 decodes=0 ours=0 bytes
  for file in "$scratch"/cut*."$format" "$scratch"/spoiled*."$format"; do
    files=$((files + 1))
    # ffmpeg fails on a file it decodes nothing from; only the byte count matters here.
    bytes=$( (ffmpeg -nostdin -loglevel quiet -i "$file" -ac 1 -c:a pcm_u8 -f u8 - || true) | wc -c)
    ((bytes > 0)) || continue
    decodes=$((decodes + 1))
    if "$program" transcribe --timeout 300 "$file" 2>/dev/null | grep -q '^{"text":'; then ours=$((ours + 1)); fi
  done
  echo "$files $decodes $ours"
}
# One format per process at a time: the runs are independent.
for format in wav flac ogg opus mp3 m4a; do count "$format" >"$scratch/$format.count" & done
wait

printf '%-6s %8s %14s %12s\n' format files ffmpeg-decodes transcribed
total=0 decodable=0 transcribed=0
for format in wav flac ogg opus mp3 m4a; do
  read -r files decodes ours <"$scratch/$format.count"
  printf '%-6s %8d %14d %12d\n' "$format" "$files" "$decodes" "$ours"
  total=$((total + files)) decodable=$((decodable + decodes)) transcribed=$((transcribed + ours))
done
printf '%-6s %8d %14d %12d\n' all "$total" "$decodable" "$transcribed"
awk -v ours="$transcribed" -v all="$decodable" 'BEGIN { printf "transcribed / decoded by ffmpeg: %.3f\n", ours / all }'
