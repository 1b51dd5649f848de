#!/usr/bin/env bash
# How much memory live transcription holds over a long input, and whether a caller writing
# faster than the recogniser listens is ever held up. The LibriVox test clips, each followed by a
# pause of 1 to 3 s of silence and repeated, make the input (s16le, 16 kHz, mono). It goes to
# `transcribe --stream` twice:
#   fast       the whole input, in 64 KiB writes, as fast as the pipe takes it
#   real time  its first minutes, in 20 ms writes on a real-time schedule that starts once
#              "ready" is out, as a caller streaming a microphone would
# Printed per run:
#   audio      the length of the input, and the "audioMs" of the "done" line
#   writing    wall time from the first write to the last one returning. Fast, it follows the
#              recogniser: the helper reads standard input only as fast as the recogniser takes
#              audio, so the writes wait and memory stays flat. At real time no write should wait.
#   wall       wall time from starting the program to its exit
#   RSS        peak resident memory (/usr/bin/time -v), and the resident memory sampled when
#              writing ended and just before "done"
#   lines      the count of each kind of line, the exit status and the bytes on standard error
# Usage: bench/stream-memory.sh [executable] [minutes of input] [minutes at real time]
#        (defaults: build/default/native/macos/transcribe/ostrel-transcribe, 10, 2)
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/default/native/macos/transcribe/ostrel-transcribe}
minutes=${2:-10}
realtime_minutes=${3:-2}
[[ -x $program ]] || { echo "build the program first: $program is missing" >&2; exit 1; }
for tool in /usr/bin/time sox python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup" >&2; exit 1; }
done
clips=(/usr/share/pocketsphinx/test/data/librivox/*.wav)
[[ -e ${clips[0]} ]] || { echo "the LibriVox test clips are missing: run scripts/setup" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# One round of every clip with its pause, then as many rounds as the input needs, cut to length.
pause=1
for clip in "${clips[@]}"; do
  sox "$clip" -t raw -e signed-integer -b 16 -c 1 -r 16000 - pad 0 "$pause" >>"$scratch/round.raw"
  pause=$((pause % 3 + 1))
done
bytes=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 * 16000 * 2 }')
while (($(stat -c %s "$scratch/input.raw" 2>/dev/null || echo 0) < bytes)); do
  cat "$scratch/round.raw" >>"$scratch/input.raw"
done
truncate -s "$bytes" "$scratch/input.raw"

run() {
  python3 - "$program" "$scratch/input.raw" "$1" "$2" "$scratch/time-$1.txt" <<'RUN'
import json, os, subprocess, sys, threading, time

program, input_path, mode, minutes, time_path = sys.argv[1:6]
rate = 16000
pcm = open(input_path, "rb").read()[: int(float(minutes) * 60 * rate) * 2]
audio = len(pcm) / (2 * rate)

started = time.monotonic()
child = subprocess.Popen(["/usr/bin/time", "-v", "-o", time_path, program, "transcribe", "--stream"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

def program_pid():
    # The program is the only child of /usr/bin/time; it may not have started yet.
    while child.poll() is None:
        try:
            with open(f"/proc/{child.pid}/task/{child.pid}/children") as children:
                found = children.read().split()
            if found:
                return int(found[0])
        except FileNotFoundError:
            return None
        time.sleep(0.001)
    return None

def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError, TypeError):
        pass
    return None

pid = program_pid()
samples = []  # resident memory every 50 ms while the program runs
def sample():
    while (kb := rss_kb(pid)) is not None:
        samples.append(kb)
        time.sleep(0.05)
sampler = threading.Thread(target=sample)
sampler.start()
lines, ready, ready_at = [], threading.Event(), []
def read_lines():
    for raw in child.stdout:
        line = json.loads(raw)
        lines.append(line)
        if line.get("kind") == "ready":
            ready_at.append(time.monotonic())
            ready.set()
    ready.set()
reader = threading.Thread(target=read_lines)
reader.start()
error = []
drainer = threading.Thread(target=lambda: error.append(child.stderr.read()))
drainer.start()

waits = []  # how long each write took
def write(data):
    # Straight to the descriptor: the call returns once the pipe took the bytes.
    before = time.monotonic()
    view = memoryview(data)
    while view:
        view = view[os.write(child.stdin.fileno(), view):]
    waits.append(time.monotonic() - before)

if mode == "fast":
    piece = 65536
    first = time.monotonic()
    for offset in range(0, len(pcm), piece):
        write(pcm[offset:offset + piece])
else:
    piece = rate * 20 // 1000 * 2
    ready.wait()
    first = time.monotonic()
    for offset in range(0, len(pcm), piece):
        delay = first + offset / (2 * rate) - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        write(pcm[offset:offset + piece])
written = time.monotonic()
# Fast, the pipe fills before the program has started reading: the wait until it takes its first
# input is start-up, not the recogniser: the first write fills the empty pipe, the second
# returns once the program has read.
startup = 2 if mode == "fast" else 0
at_end_of_writing = rss_kb(pid)
child.stdin.close()
reader.join()
drainer.join()
child.wait()
ended = time.monotonic()
sampler.join()

with open(time_path) as report:
    peak = next(int(line.split(": ")[1]) for line in report if "Maximum resident set size" in line)
kinds = {}
for line in lines:
    kind = line.get("kind", "error" if "error" in line else "other")
    kinds[kind] = kinds.get(kind, 0) + 1
done = next((line for line in lines if line.get("kind") == "done"), {})
mb = lambda kb: f"{kb / 1024:.1f} MB" if kb else "n/a"
print(f"{mode}: audio {audio:.1f} s (done says {done.get('audioMs', 0) / 1000:.1f} s), "
      f"ready after {ready_at[0] - started if ready_at else float('nan'):.2f} s, wall {ended - started:.1f} s")
print(f"  writing {written - first:.2f} s in {len(waits)} writes of {piece} bytes; "
      + (f"the first {startup} waited {sum(waits[:startup]):.2f} s for the program to start reading, the rest "
         f"{sum(waits[startup:]):.3f} s; " if mode == "fast" else "")
      + f"longest write after start-up {max(waits[startup:], default=0) * 1000:.1f} ms")
print(f"  RSS peak {mb(peak)}, when writing ended {mb(at_end_of_writing)}, "
      f"last sample before exit {mb(samples[-1] if samples else None)}")
print(f"  lines {json.dumps(kinds, sort_keys=True)}, exit {child.returncode}, standard error {len(error[0])} bytes, "
      f"done text {len(done.get('text', '').split())} words")
RUN
}

echo "input: $minutes min of LibriVox clips with pauses; $realtime_minutes min of it again at real time"
run fast "$minutes"
run realtime "$realtime_minutes"
