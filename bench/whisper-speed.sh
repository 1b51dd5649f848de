#!/usr/bin/env bash
# Wall time, CPU time and peak RSS of one file transcription, ours on the Whisper engine against
# whisper.cpp and faster-whisper (int8 and float32), pinned with taskset to 1 and 2 CPUs (the last
# of this shell's set) with the same thread count, for each model on the long recording of
# bench/pool-words.sh (20 repetitions: 594.6 s) and on one repetition (29.7 s). Same weights for
# all: the hub snapshot of openai/whisper-<size>, converted by each tool's own converter. Same
# decoding: greedy, timestamps on, previous text as prompt, temperature fallback with one sample
# per temperature. Every run is the whole command, model load included, as a user would time it.
# Ratios are ours over theirs: below 1 means we are faster or lighter.
#
# whisper.cpp is built outside this tree, for instance:
#   git clone https://github.com/ggml-org/whisper.cpp /work/ext/whisper.cpp
#   cmake -S /work/ext/whisper.cpp -B /work/ext/whisper.cpp/build -DCMAKE_BUILD_TYPE=Release
#   cmake --build /work/ext/whisper.cpp/build -j 6 --target whisper-cli
# (bench/live-latency.sh's whisper-stream: a second build with -DWHISPER_SDL2=ON, target
# whisper-stream; that configuration also fetches llama.cpp for another example, and where it
# cannot, -DFETCHCONTENT_SOURCE_DIR_LLAMA=DIR with a DIR/CMakeLists.txt of one line,
# "add_library(llama INTERFACE)", lets it configure)
# and WHISPER_CPP names that checkout (default /work/ext/whisper.cpp). Its models are made with its
# own models/convert-h5-to-ggml.py from the same snapshot, in half precision as its users run them
# (WHISPER_CPP_F32=1: single precision, like the safetensors we read); faster-whisper's with
# ct2-transformers-converter. Both go to build/bench-models. Needs scripts/python-env.sh with the
# reference tools (Debian 12: the converters need torch).
# Usage: [WHISPER_CPP=dir] bench/whisper-speed.sh [path to ostrel-transcribe] [models, e.g. "tiny base"]
#          [CPU counts, e.g. "1 2"] [repetitions of the long recording]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/default/native/macos/transcribe/ostrel-transcribe}
read -r -a models <<<"${2:-tiny base}"
read -r -a counts <<<"${3:-1 2}"
repetitions=${4:-20}
whisper_cpp=${WHISPER_CPP:-/work/ext/whisper.cpp}
cli=$whisper_cpp/build/bin/whisper-cli
# shellcheck source=bench/librivox-words.sh
source "$root/bench/librivox-words.sh"
# shellcheck source=bench/whisper-venv.sh
source "$root/bench/whisper-venv.sh"
needs sox taskset /usr/bin/time
[[ -x $program ]] || { echo "no executable at $program: build it first"; exit 1; }
[[ -x $cli ]] || { echo "no whisper-cli at $cli: build whisper.cpp there (see the top of this script) or set WHISPER_CPP"; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch" "$tools_log"' EXIT
store=$root/build/bench-models
mkdir -p "$store"
long_recording "$scratch/long.wav" "$repetitions"
long_recording "$scratch/short.wav" 1
mapfile -t ids <"$clips/fileids"

ggml_model() { # size: whisper.cpp's conversion of the snapshot
  local size=$1 folder=$2 precision=f16 out
  [[ ${WHISPER_CPP_F32:-0} == 1 ]] && precision=f32
  out=$store/ggml-$size-$precision.bin
  if [[ ! -s $out ]]; then
    mkdir -p "$scratch/ggml"
    # the converter reads the mel filters from an openai-whisper source tree: the installed package is one
    py "$whisper_cpp/models/convert-h5-to-ggml.py" "$folder" \
      "$(py -c 'import pathlib, whisper; print(pathlib.Path(whisper.__file__).parents[1])')" "$scratch/ggml" \
      $([[ $precision == f32 ]] && echo use-f32) >/dev/null
    mv "$scratch"/ggml/ggml-model*.bin "$out"
  fi
  echo "$out"
}
ct2_model() { # size, snapshot folder: CTranslate2's conversion in float32 (int8 is quantised on load)
  local out=$store/ct2-$1
  if [[ ! -s $out/model.bin ]]; then
    OPENBLAS_NUM_THREADS=1 "$venv/bin/ct2-transformers-converter" --model "$2" --output_dir "$out" \
      --copy_files tokenizer.json preprocessor_config.json --quantization float32 --force >>"$tools_log" 2>&1
  fi
  echo "$out"
}
# The last CPUs of this shell's set: other work on a shared machine that pins itself mostly takes
# the first ones, and a thread pool that waits on a busy CPU stalls every step.
cpulist() { taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if ($2 == "") print $1; else for (i = $1; i <= $2; i++) print i }' | sort -rn; }
measure() { # cpus, command...: prints "wall cpu rss_mib"; standard output goes to $scratch/out
  local cpus=$1
  shift
  /usr/bin/time -f '%e %U %S %M' -o "$scratch/time.txt" taskset -c "$cpus" "$@" >"$scratch/out" 2>"$scratch/err" ||
    { echo "failed: $*" >&2; cat "$scratch/err" >&2; }
  awk '{ printf "%s %.2f %.0f", $1, $2 + $3, $4 / 1024 }' "$scratch/time.txt"
}

echo "recordings: $(soxi -D "$scratch/long.wav") s and $(soxi -D "$scratch/short.wav") s; whisper.cpp $(git -C "$whisper_cpp" rev-parse --short HEAD 2>/dev/null || echo '(no git)')"
printf '%-5s %-6s %4s  %-16s %8s %8s %8s  %10s %10s\n' model audio cpus tool wall cpu "RSS MiB" "wall ours/" "cpu ours/"
for size in "${models[@]}"; do
  folder=$(hub_folder "$size")
  ggml=$(ggml_model "$size" "$folder")
  ct2=$(ct2_model "$size" "$folder")
  home=$(settings_home "$scratch/home-$size" "engine = whisper" "model = $folder")
  # One unmeasured run of each first, so that no tool pays for reading its model from disk or for
  # first-run setup in the figures.
  XDG_CONFIG_HOME=$home measure "$(cpulist | head -n 1)" "$program" transcribe "$clips/${ids[0]}.wav" --timeout 0 >/dev/null
  measure "$(cpulist | head -n 1)" "$cli" -m "$ggml" -f "$clips/${ids[0]}.wav" -t 1 -l en -bs 1 -bo 1 -np >/dev/null
  measure "$(cpulist | head -n 1)" "$venv/bin/python" "$root/bench/faster-whisper-run.py" "$ct2" int8 1 en "$clips/${ids[0]}.wav" >/dev/null
  for audio in short long; do
    for n in "${counts[@]}"; do
      cpus=$(cpulist | head -n "$n" | paste -sd,)
      wav=$scratch/$audio.wav
      rows=()
      rows+=("ours $(XDG_CONFIG_HOME=$home measure "$cpus" "$program" transcribe "$wav" --timeout 0)")
      rows+=("whisper.cpp $(measure "$cpus" "$cli" -m "$ggml" -f "$wav" -t "$n" -l en -bs 1 -bo 1 -np)")
      rows+=("faster-whisper-int8 $(measure "$cpus" "$venv/bin/python" "$root/bench/faster-whisper-run.py" "$ct2" int8 "$n" en "$wav")")
      rows+=("faster-whisper-fp32 $(measure "$cpus" "$venv/bin/python" "$root/bench/faster-whisper-run.py" "$ct2" float32 "$n" en "$wav")")
      read -r _ ow oc _ <<<"${rows[0]}"
      for row in "${rows[@]}"; do
        read -r tool wall cpu rss <<<"$row"
        awk -v m="$size" -v a="$audio" -v n="$n" -v t="$tool" -v w="$wall" -v c="$cpu" -v r="$rss" -v ow="$ow" -v oc="$oc" \
          'BEGIN { printf "%-5s %-6s %4s  %-19s %7.2f %8.2f %8d  %10.2f %10.2f\n", m, a, n, t, w, c, r, ow / w, oc / c }'
      done
    done
  done
done
