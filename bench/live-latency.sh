#!/usr/bin/env bash
# How quickly live transcription answers speech that arrives at real time, and how much memory
# the program holds for live and file runs. Each clip's PCM (s16le, 16 kHz, mono) is written to
# `transcribe --stream` in 20 ms pieces on a real-time schedule that starts once "ready" is out,
# as a caller streaming a microphone would. Printed per clip:
#   onset      where speech starts in the clip: the end of the first 20 ms window whose RMS level
#              reaches a tenth of the loudest window's (-20 dB)
#   partial    wall time from writing the onset to the first "partial" line
#   behind     how far the partial lines trail the audio written so far (median and worst)
#   done       wall time from closing standard input to the "done" line
#   RSS        peak resident memory of the live run, and of `transcribe <clip>` on the same file
#   vs engine  the same clip written the same way, right after, to the speech engine's own live loop
#              (bench/engine-live-loop: every read handed to the decoder at once): how much later
#              our first partial came (ms, negative: earlier), and the median of how much later each
#              of our finals came than the engine's final of the same rank
# The engine's loop runs with its defaults unless ENGINE_SETTINGS gives it options (ours decodes with
# "-maxhmmpf 10000 -fwdflat no").
# Usage: [ENGINE_SETTINGS="-maxhmmpf 10000 ..."] bench/live-latency.sh [executable] [clip.wav ...]
#        (default: the LibriVox test clips)
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/default/native/macos/transcribe/ostrel-transcribe}
engine=build/default/bench/engine-live-loop
[[ -x $engine ]] || { echo "build the benchmarks first: $engine is missing" >&2; exit 1; }
shift || true
clips=("$@")
((${#clips[@]})) || clips=(/usr/share/pocketsphinx/test/data/librivox/*.wav)
[[ -x $program ]] || { echo "build the program first: $program is missing" >&2; exit 1; }
for tool in /usr/bin/time sox python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup" >&2; exit 1; }
done

read -r -a engine_settings <<<"${ENGINE_SETTINGS:-}"
echo "engine's loop settings: ${engine_settings[*]:-its defaults}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

peak_rss_kb() { awk -F': ' '/Maximum resident set size/ { print $2 }' "$1"; }

pace_live() {
  python3 - "$@" <<'PACER'
import os, statistics, subprocess, sys, threading, time, json, array

pcm_path, rss_path = sys.argv[1:3]
command = sys.argv[3:]
rate, piece_ms = 16000, 20
pcm = open(pcm_path, "rb").read()
piece = rate * piece_ms // 1000 * 2

samples = array.array("h", pcm[: len(pcm) // 2 * 2])
windows = [sum(s * s for s in samples[i:i + piece // 2]) / (piece // 2) for i in range(0, len(samples), piece // 2)]
loudest = max(windows, default=0)
onset_window = next((i for i, energy in enumerate(windows) if loudest and energy >= loudest / 100), 0)
onset_bytes = min(len(pcm), (onset_window + 1) * piece)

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
partials = [(when, line) for when, line in lines if line.get("kind") == "partial"]
done = [when for when, line in lines if line.get("kind") == "done"]
# A partial that covers audio up to "end" trails by the time since that audio was written.
behind = [when - (start + line["end"]) for when, line in partials]
first = partials[0][0] - onset_at if partials else float("nan")
print(json.dumps({
    "onset": onset_bytes / (2 * rate),
    "partial": first,
    "behindMedian": statistics.median(behind) if behind else float("nan"),
    "behindWorst": max(behind, default=float("nan")),
    "done": done[0] - closed if done else float("nan"),
    "partials": len(partials),
    "partialAt": partials[0][0] - start if partials else None,
    "finals": [when - start for when, line in lines if line.get("kind") == "final"],
    "exit": child.returncode,
    "stderrBytes": len(error),
}))
PACER
}

printf '%-44s %7s %9s %15s %8s %9s %9s %10s %10s\n' clip onset partial "behind med/max" done "live RSS" "file RSS" \
  "partial vs" "finals vs"
for clip in "${clips[@]}"; do
  name=$(basename "$clip" .wav)
  sox "$clip" -t raw -e signed-integer -b 16 -c 1 -r 16000 "$scratch/$name.raw"
  live=$(pace_live "$scratch/$name.raw" "$scratch/$name.live" "$program" transcribe --stream)
  theirs=$(pace_live "$scratch/$name.raw" "$scratch/$name.engine" "$engine" /usr/share/pocketsphinx/model/en-us \
    "${engine_settings[@]}")
  /usr/bin/time -v -o "$scratch/$name.file" "$program" transcribe "$clip" >"$scratch/$name.out" 2>"$scratch/$name.err"
  [[ -s $scratch/$name.err ]] && echo "$name: the file run wrote to standard error" >&2
  python3 - "$name" "$live" "$(peak_rss_kb "$scratch/$name.live")" "$(peak_rss_kb "$scratch/$name.file")" \
    "$scratch/rows" "$theirs" <<'ROW'
import json, statistics, sys
name, live, live_rss, file_rss = sys.argv[1], json.loads(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
engine = json.loads(sys.argv[6])
pairs = list(zip(live["finals"], engine["finals"]))
live.update(liveRss=live_rss, fileRss=file_rss,
            partialVsEngine=(live["partialAt"] - engine["partialAt"]) if live["partialAt"] is not None and engine["partialAt"] is not None else float("nan"),
            finalVsEngine=statistics.median(ours - theirs for ours, theirs in pairs) if pairs else float("nan"),
            finalCounts=f"{len(live['finals'])}/{len(engine['finals'])}")
with open(sys.argv[5], "a") as rows:
    rows.write(json.dumps(live) + "\n")
if live["exit"] != 0 or live["stderrBytes"]:
    print(f"{name}: live run exited {live['exit']} with {live['stderrBytes']} bytes on standard error", file=sys.stderr)
print(f"{name:<44} {live['onset']:6.2f}s {live['partial'] * 1000:7.0f}ms {live['behindMedian'] * 1000:6.0f}/"
      f"{live['behindWorst'] * 1000:5.0f}ms {live['done'] * 1000:6.0f}ms {live_rss / 1024:7.1f}MB {file_rss / 1024:7.1f}MB"
      f" {live['partialVsEngine'] * 1000:+8.0f}ms {live['finalVsEngine'] * 1000:+8.0f}ms ({live['finalCounts']} finals)")
ROW
done
python3 - "$scratch/rows" <<'SUMMARY'
import json, statistics, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
median = lambda key: statistics.median(row[key] for row in rows) * 1000
print(f"median over {len(rows)} clips: first partial {median('partial'):.0f} ms after onset, partials "
      f"{median('behindMedian'):.0f} ms behind the audio, done {median('done'):.0f} ms after input ends; "
      f"peak RSS live {max(row['liveRss'] for row in rows) / 1024:.1f} MB, "
      f"file {max(row['fileRss'] for row in rows) / 1024:.1f} MB; against the engine's own loop: first partial "
      f"{median('partialVsEngine'):+.0f} ms, finals {median('finalVsEngine'):+.0f} ms (median of the clips' medians)")
SUMMARY
