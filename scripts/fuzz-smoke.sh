#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) in a build
# folder of their own and runs each for a while on seeds made here; any crash, leak or failed
# check fails the script. FUZZ_SECONDS sets the time per target (30 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DOSTREL_BUILD_FUZZERS=ON -DBUILD_TESTING=OFF -DOSTREL_BUILD_BENCH=OFF >/dev/null
targets=(ArgumentsFuzzer JsonFuzzer StreamFeederFuzzer AudioFileFuzzer LocaleFuzzer)
cmake --build "$build" --target "${targets[@]}"

seeds=$build/seeds
rm -rf "$seeds"
mkdir -p "$seeds"/{ArgumentsFuzzer,JsonFuzzer,StreamFeederFuzzer,AudioFileFuzzer,LocaleFuzzer}
# Command lines, their arguments ended by zero bytes.
for line in "transcribe --segments a.wav" "transcribe --stream --locale en-US --timeout 60" "probe --locale de-DE" \
  "systemaudio --out rec.m4a --exclude-pid 42" "devices set --id 7 --flow render --volume 0.5 --mute true"; do
  printf '%s\0' $line >"$seeds/ArgumentsFuzzer/$(echo "$line" | tr ' ' _)"
done
printf '\0\0\0\0\0\0\0\0\0\0\0\0\3keyhe said "hello"\n\ttab \xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa4' >"$seeds/JsonFuzzer/text"
printf '\0\0\0\0\0\0\0\0\0\0\0\0\0\xff\xfe\xc0\x80\xed\xa0\x80' >"$seeds/JsonFuzzer/invalid"
# Locales as people and systems spell them.
for locale in en-US zh_Hant_TW de_DE.UTF-8 sr-Latn ca-ES-valencia de-DE-u-co-phonebk es-419 jw; do
  printf '%s' "$locale" >"$seeds/LocaleFuzzer/$locale"
done
# A second of a tone as live input, unconverted and converted to 48 kHz float stereo.
tone=$seeds/tone.raw
ffmpeg -nostdin -loglevel quiet -f lavfi -i "sine=f=440:r=16000:d=1" -f s16le -c:a pcm_s16le "$tone"
{ printf '\0\0\0\x40'; head -c 8192 "$tone"; } >"$seeds/StreamFeederFuzzer/unconverted"
{ printf '\x2d\x05\x00\x20'; head -c 16384 "$tone"; } >"$seeds/StreamFeederFuzzer/converted"
rm "$tone"
# Small recordings of every kind the helper reads.
source="sine=f=440:r=48000:d=0.2"
for made in "wav -c:a pcm_s16le" "flac -c:a flac" "ogg -c:a libvorbis" "opus -c:a libopus" "mp3 -c:a libmp3lame" \
  "m4a -c:a aac"; do
  read -r extension options <<<"$made"
  # shellcheck disable=SC2086
  ffmpeg -nostdin -loglevel quiet -f lavfi -i "$source" -ac 1 $options "$seeds/AudioFileFuzzer/seed.$extension"
done

# The targets are single-threaded: as many run at once as there are CPUs to run them. Each
# leaves its exit status beside its log.
fuzz() {
  local target=$1 corpus=$build/corpus/$1 status=0
  mkdir -p "$corpus"
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/$target-" "$corpus" "$seeds/$target" 2>"$build/$target.log" || status=$?
  echo "$status" >"$build/$target.status"
}
for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= $(nproc))); do wait -n || true; done
  echo "== $target: ${seconds}s"
  rm -f "$build/$target.status"
  fuzz "$target" &
done
wait
status=0
for target in "${targets[@]}"; do
  if [[ $(cat "$build/$target.status" 2>/dev/null) != 0 ]]; then
    echo "$target failed; its log and crashing input are in $build/" >&2
    tail -40 "$build/$target.log" >&2
    status=1
  fi
  echo "$target: $(grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$build/$target.log" | tr -s ' \n' ' ')"
done
exit $status
