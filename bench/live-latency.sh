#!/usr/bin/env bash
# How quickly live transcription answers speech that arrives at real time, on our Whisper engine,
# on our pocketsphinx engine, on pocketsphinx's own live loop and on whisper.cpp's streaming
# example, and how much memory each holds. Each clip's PCM (s16le, 16 kHz, mono) followed by 2 s of
# silence (a microphone goes on delivering after the speaker stops) is written to
# `transcribe --stream` in 20 ms pieces on a real-time schedule that starts once "ready" is out, as
# a caller streaming a microphone would. Printed per clip and runner:
#   onset      where speech starts in the clip: the end of the first 20 ms window whose RMS level
#              reaches a tenth of the loudest window's (-20 dB); speech ends after the last such window
#   partial    wall time from writing the onset to the first partial result
#   final      wall time from writing the end of speech to the last final result; marked * when
#              that final came only once the input closed, not from the pause
#   behind     how far the partial lines trail the audio written so far (median and worst)
#   done       wall time from closing standard input to the "done" line
#   RSS        peak resident memory of the live run
# Runners: ours on Whisper (the hub snapshot of openai/whisper-$WHISPER_MODEL, default base, as the
# settings file names it) and ours on pocketsphinx (settings "engine = pocketsphinx"), then
# pocketsphinx's own loop (bench/engine-live-loop: every read handed to the decoder at once; with
# ENGINE_SETTINGS its options, ours decode with "-maxhmmpf 10000 -fwdflat no"), and, when
# WHISPER_STREAM names whisper.cpp's whisper-stream (built outside this tree, see
# bench/whisper-speed.sh; its SDL2 capture needs -DWHISPER_SDL2=ON and libsdl2-dev), that example on the same model
# converted by whisper.cpp's own converter: it records from a microphone, so it runs under
# scripts/with-test-pulse.sh and the clip is played into the null sink it records the monitor of.
# Its partials come from its sliding mode (--step 1000 --length 10000, our partials' step) and its
# final from its voice-activity mode (--step 0), two runs. All runners get the same CPUs: CPUS
# (default 2), the last of this shell's set (shared machines' pinned work mostly takes the first).
# Usage: [WHISPER_MODEL=base] [CPUS=2] [WHISPER_STREAM=path] [ENGINE_SETTINGS="..."]
#        bench/live-latency.sh [executable] [clip.wav ...]   (default: the LibriVox test clips)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
program=${1:-build/default/native/macos/transcribe/ostrel-transcribe}
engine=build/default/bench/engine-live-loop
[[ -x $engine ]] || { echo "build the benchmarks first: $engine is missing" >&2; exit 1; }
shift || true
clips=("$@")
((${#clips[@]})) || clips=(/usr/share/pocketsphinx/test/data/librivox/*.wav)
[[ -x $program ]] || { echo "build the program first: $program is missing" >&2; exit 1; }
for tool in /usr/bin/time sox python3 taskset; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup" >&2; exit 1; }
done
# shellcheck source=bench/whisper-venv.sh
source "$root/bench/whisper-venv.sh"

read -r -a engine_settings <<<"${ENGINE_SETTINGS:-}"
size=${WHISPER_MODEL:-base}
cpus=$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if ($2 == "") print $1; else for (i = $1; i <= $2; i++) print i }' | sort -rn | head -n "${CPUS:-2}" | paste -sd,)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch" "$tools_log"' EXIT
folder=$(hub_folder "$size")
whisper_home=$(settings_home "$scratch/whisper" "engine = whisper" "model = $folder" "live-model = $folder")
sphinx_home=$(settings_home "$scratch/pocketsphinx" "engine = pocketsphinx")
stream=${WHISPER_STREAM:-}
if [[ -n $stream ]]; then
  [[ -x $stream ]] || { echo "no whisper-stream at $stream" >&2; exit 1; }
  command -v paplay >/dev/null || { echo "paplay is missing: run scripts/setup" >&2; exit 1; }
  ggml=$root/build/bench-models/ggml-$size-f16.bin
  [[ -s $ggml ]] || { echo "no whisper.cpp model at $ggml: bench/whisper-speed.sh makes it" >&2; exit 1; }
fi
echo "model: openai/whisper-$size ($(basename "$folder")); CPUs: $cpus; engine's loop settings: ${engine_settings[*]:-its defaults}"

pace_live() { # pcm, rss file, command...: one JSON line of the figures above
  python3 - "$@" <<'PACER'
import json, statistics, subprocess, sys, threading, time, array

pcm_path, rss_path = sys.argv[1:3]
command = sys.argv[3:]
rate, piece_ms, tail_s = 16000, 20, 2
speech = open(pcm_path, "rb").read()
pcm = speech + bytes(2 * rate * tail_s)
piece = rate * piece_ms // 1000 * 2

samples = array.array("h", speech[: len(speech) // 2 * 2])
windows = [sum(s * s for s in samples[i:i + piece // 2]) / (piece // 2) for i in range(0, len(samples), piece // 2)]
loudest = max(windows, default=0)
loud = [i for i, energy in enumerate(windows) if loudest and energy >= loudest / 100]
onset_bytes = min(len(speech), (loud[0] + 1) * piece) if loud else 0
end_bytes = min(len(speech), (loud[-1] + 1) * piece) if loud else len(speech)

child = subprocess.Popen(["/usr/bin/time", "-v", "-o", rss_path] + command,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
lines, ready = [], threading.Event()
def read_lines():
    for raw in child.stdout:
        lines.append((time.monotonic(), json.loads(raw)))
        if lines[-1][1].get("kind") == "ready":
            ready.set()
    ready.set()
reader = threading.Thread(target=read_lines)
reader.start()
ready.wait()

start = time.monotonic()
written = []  # (bytes written so far, when)
for offset in range(0, len(pcm), piece):
    delay = start + offset / (2 * rate) - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    child.stdin.write(pcm[offset:offset + piece])
    child.stdin.flush()
    written.append((min(len(pcm), offset + piece), time.monotonic()))
child.stdin.close()
closed = time.monotonic()
reader.join()
error = child.stderr.read()
child.wait()

onset_at = next(when for count, when in written if count >= onset_bytes)
end_at = next(when for count, when in written if count >= end_bytes)
partials = [(when, line) for when, line in lines if line.get("kind") == "partial"]
finals = [when for when, line in lines if line.get("kind") == "final"]
done = [when for when, line in lines if line.get("kind") == "done"]
# A partial that covers audio up to "end" trails by the time since that audio was written.
behind = [when - (start + line["end"]) for when, line in partials]
print(json.dumps({
    "onset": onset_bytes / (2 * rate),
    "partial": partials[0][0] - onset_at if partials else None,
    "final": finals[-1] - end_at if finals else None,
    "finalAtClose": bool(finals) and finals[-1] >= closed,
    "behindMedian": statistics.median(behind) if behind else None,
    "behindWorst": max(behind) if behind else None,
    "done": done[0] - closed if done else None,
    "exit": child.returncode,
    "stderrBytes": len(error),
}))
PACER
}

stream_live() { # wav, mode (sliding or vad), rss file: whisper-stream recording the clip played at real time
  python3 - "$@" "$stream" "$ggml" "${CPUS:-2}" "$cpus" <<'STREAM'
import json, os, re, subprocess, sys, threading, time, wave, array

wav, mode, rss_path, stream, model, threads, cpus = sys.argv[1:8]
rate, piece = 16000, 320
with wave.open(wav) as w:
    speech = w.readframes(w.getnframes())
samples = array.array("h", speech)
windows = [sum(s * s for s in samples[i:i + piece]) / piece for i in range(0, len(samples), piece)]
loudest = max(windows, default=0)
loud = [i for i, energy in enumerate(windows) if loudest and energy >= loudest / 100]
onset = (loud[0] + 1) * piece / rate if loud else 0
end = min(len(samples), (loud[-1] + 1) * piece) / rate if loud else len(samples) / rate
steps = ["--step", "1000", "--length", "10000"] if mode == "sliding" else ["--step", "0", "--length", "10000"]
# It records from the server's default source unless PULSE_SOURCE names another: the monitor of the
# sink paplay plays into, set for this child alone.
monitor = subprocess.run(["pactl", "get-default-sink"], capture_output=True, text=True, check=True).stdout.strip() + ".monitor"
# taskset execs the example, so the child is the example itself: terminate reaches it and wait4 gives
# its peak RSS.
child = subprocess.Popen(["taskset", "-c", cpus, stream, "-m", model,
                          "-t", threads, "-l", "en", *steps], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         env={**os.environ, "PULSE_SOURCE": monitor})
texts, ready = [], threading.Event()
def read_output():
    buffer = b""
    while True:
        chunk = child.stdout.read1(4096)
        if not chunk:
            break
        buffer += chunk
        *pieces, buffer = re.split(rb"[\r\n]", buffer)
        for text in pieces:
            text = re.sub(rb"\x1b\[[0-9;]*[A-Za-z]", b"", text).decode(errors="replace").strip()
            if text == "[Start speaking]":
                ready.set()
            elif text and not text.startswith("###") and not text.startswith("[BLANK"):
                texts.append((time.monotonic(), text))
    ready.set()
reader = threading.Thread(target=read_output)
reader.start()
ready.wait()
time.sleep(0.5)  # the capture device opens after the banner
start = time.monotonic()
subprocess.run(["paplay", wav], check=True)
time.sleep(2)  # the silence after the speaker stops
closed = time.monotonic()
child.terminate()
reader.join()
_, _, usage = os.wait4(child.pid, 0)
with open(rss_path, "w") as rss:
    rss.write(f"Maximum resident set size (kbytes): {usage.ru_maxrss}\n")
after = [when for when, _ in texts if when >= start + onset]
print(json.dumps({
    "onset": onset,
    "partial": after[0] - (start + onset) if mode == "sliding" and after else None,
    "final": max(when for when, _ in texts) - (start + end) if mode == "vad" and texts and max(when for when, _ in texts) >= start + end else None,
    "finalAtClose": False, "behindMedian": None, "behindWorst": None, "done": None, "exit": 0, "stderrBytes": 0,
}))
STREAM
}

peak_rss_kb() { awk -F': ' '/Maximum resident set size/ { print $2 }' "$1"; }
row() { # clip, runner, figures JSON, rss file
  python3 - "$1" "$2" "$3" "$(peak_rss_kb "$4")" "$scratch/rows" <<'ROW'
import json, sys
name, runner, figures, rss = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), int(sys.argv[4])
figures.update(clip=name, runner=runner, rss=rss)
with open(sys.argv[5], "a") as rows:
    rows.write(json.dumps(figures) + "\n")
if figures["exit"] != 0 or figures["stderrBytes"]:
    print(f"{name} {runner}: exited {figures['exit']} with {figures['stderrBytes']} bytes on standard error", file=sys.stderr)
ms = lambda key: f"{figures[key] * 1000:6.0f}ms" if figures[key] is not None else f"{'-':>8}"
behind = f"{ms('behindMedian')}/{ms('behindWorst')}" if figures["behindMedian"] is not None else f"{'-':>17}"
final = ms("final") + ("*" if figures["finalAtClose"] else " ")
print(f"{name[-4:]:<5} {runner:<20} {figures['onset']:6.2f}s {ms('partial')} {final} {behind} {ms('done')} {rss / 1024:7.1f}MB")
ROW
}

printf '%-5s %-20s %7s %8s %8s %17s %8s %9s\n' clip runner onset partial final "behind med/max" done RSS
for clip in "${clips[@]}"; do
  name=$(basename "$clip" .wav)
  sox "$clip" -t raw -e signed-integer -b 16 -c 1 -r 16000 "$scratch/$name.raw"
  row "$name" ours-whisper "$(XDG_CONFIG_HOME=$whisper_home pace_live "$scratch/$name.raw" "$scratch/rss" \
    taskset -c "$cpus" "$program" transcribe --stream)" "$scratch/rss"
  row "$name" ours-pocketsphinx "$(XDG_CONFIG_HOME=$sphinx_home pace_live "$scratch/$name.raw" "$scratch/rss" \
    taskset -c "$cpus" "$program" transcribe --stream)" "$scratch/rss"
  row "$name" pocketsphinx-loop "$(pace_live "$scratch/$name.raw" "$scratch/rss" taskset -c "$cpus" "$engine" \
    /usr/share/pocketsphinx/model/en-us "${engine_settings[@]}")" "$scratch/rss"
  if [[ -n $stream ]]; then
    sox "$clip" -r 16000 -c 1 -b 16 "$scratch/$name.wav"
    row "$name" whisper.cpp-sliding "$(stream_live "$scratch/$name.wav" sliding "$scratch/rss")" "$scratch/rss"
    row "$name" whisper.cpp-vad "$(stream_live "$scratch/$name.wav" vad "$scratch/rss")" "$scratch/rss"
  fi
done
python3 - "$scratch/rows" <<'SUMMARY'
import json, statistics, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
def median(runner, key):
    values = [row[key] for row in rows if row["runner"] == runner and row[key] is not None]
    return statistics.median(values) if values else None
ours = {key: median("ours-whisper", key) for key in ("partial", "final")}
print("medians over the clips (ratio: ours on Whisper over the runner; below 1, ours answered sooner):")
for runner in dict.fromkeys(row["runner"] for row in rows):
    parts = []
    for key in ("partial", "final"):
        value = median(runner, key)
        if value is None:
            parts.append(f"{key} -")
            continue
        ratio = f" (ratio {ours[key] / value:.2f})" if ours[key] is not None and value > 0 and runner != "ours-whisper" else ""
        parts.append(f"{key} {value * 1000:.0f} ms{ratio}")
    rss = max(row["rss"] for row in rows if row["runner"] == runner) / 1024
    print(f"  {runner:<20} " + ", ".join(parts) + f", peak RSS {rss:.1f} MB")
SUMMARY
