#!/usr/bin/env bash
# Measures how soon `devices watch` reports a volume change, next to `pactl subscribe` (what a user
# would run instead) watching the same changes: N `pactl set-sink-volume` changes of a null sink of
# its own, each timed from the start of that pactl to the watcher's line about it. Prints median and
# p95 for both and the ratio of the medians. S sinks are present in all (51 by default: null sinks are
# loaded beside the server's own and unloaded at the end), since the watch's work per change grows
# with the devices it follows. Runs against the reachable PulseAudio server, or starts a private
# one with scripts/with-test-pulse.sh when none answers.
# Usage: bench/watch-latency.sh [N] [executable] [S]
set -euo pipefail
self=$(realpath "$0")
root=$(dirname "$self")/..
runs=${1:-200}
program=$(realpath -m "${2:-$root/build/default/native/macos/transcribe/ostrel-transcribe}")
sinks=${3:-51}
[[ -x $program ]] || { echo "build the program first: $program is missing" >&2; exit 1; }
if ! pactl info >/dev/null 2>&1; then
  exec "$root/scripts/with-test-pulse.sh" "$self" "$runs" "$program" "$sinks"
fi

python3 - "$program" "$runs" "$sinks" <<'EOF'
import json, os, queue, statistics, subprocess, sys, threading, time

program, runs, wanted_sinks = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
sink = f"ostrel-bench-{os.getpid()}"

def pactl(*arguments):
    return subprocess.run(["pactl", *arguments], check=True, capture_output=True, text=True).stdout

def timed_lines(process, lines):
    for line in iter(process.stdout.readline, b""):
        lines.put((time.perf_counter_ns(), line.decode()))

def next_line(lines, wanted, since):
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            at, line = lines.get(timeout=0.1)
        except queue.Empty:
            continue
        if at >= since and wanted(line):
            return at
    sys.exit(f"no event line within 5 s (looking for {sink})")

module = pactl("load-module", "module-null-sink", f"sink_name={sink}",
               "sink_properties=device.description=Benchmark").strip()
fillers = []
watchers = []
try:
    present = len(json.loads(pactl("-f", "json", "list", "sinks")))
    for filler in range(wanted_sinks - present):
        fillers.append(pactl("load-module", "module-null-sink", f"sink_name={sink}-filler-{filler}",
                             f"sink_properties=device.description=Filler{filler}").strip())
    sink_count = len(json.loads(pactl("-f", "json", "list", "sinks")))
    index = next(s["index"] for s in json.loads(pactl("-f", "json", "list", "sinks")) if s["name"] == sink)
    ours = subprocess.Popen([program, "devices", "watch"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    theirs = subprocess.Popen(["stdbuf", "-oL", "pactl", "subscribe"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    watchers = [ours, theirs]
    our_lines, their_lines = queue.Queue(), queue.Queue()
    for process, lines in ((ours, our_lines), (theirs, their_lines)):
        threading.Thread(target=timed_lines, args=(process, lines), daemon=True).start()
    is_ours = lambda line: f'"uid":"{sink}","flow"' in line
    is_theirs = lambda line: line.startswith(f"Event 'change' on sink #{index}")

    # Neither watcher says when it is listening: change the volume until both have reported once.
    for percent in range(60, 100):
        pactl("set-sink-volume", sink, f"{percent}%")
        time.sleep(0.05)
        if not our_lines.empty() and not their_lines.empty():
            break
    time.sleep(0.2)
    for lines in (our_lines, their_lines):
        while not lines.empty():
            lines.get()

    latencies, references, commands = [], [], []
    for run in range(runs):
        started = time.perf_counter_ns()
        # Every value differs from the one before, so every change is a change the watchers report.
        pactl("set-sink-volume", sink, f"{10 + run % 2 * 40 + run % 7}%")
        commands.append(time.perf_counter_ns() - started)
        latencies.append(next_line(our_lines, is_ours, started) - started)
        references.append(next_line(their_lines, is_theirs, started) - started)

    ours.stdin.close()
    ours.wait(timeout=5)
    error = ours.stderr.read()
    if ours.returncode != 0 or error:
        sys.exit(f"devices watch ended with {ours.returncode}, standard error {error!r}")
finally:
    for process in watchers:
        if process.poll() is None:
            process.kill()
    for loaded in [module, *fillers]:
        pactl("unload-module", loaded)

def summary(values):
    ordered = sorted(values)
    return statistics.median(ordered) / 1e6, ordered[min(len(ordered) - 1, int(0.95 * len(ordered)))] / 1e6

median, p95 = summary(latencies)
their_median, their_p95 = summary(references)
command_median, _ = summary(commands)
print(f"{sink_count} sinks, {runs} volume changes; a pactl set-sink-volume takes {command_median:.2f} ms (median) and each time counts from its start")
print(f"devices watch:  median {median:.2f} ms, p95 {p95:.2f} ms from the change to its line")
print(f"pactl subscribe: median {their_median:.2f} ms, p95 {their_p95:.2f} ms")
print(f"devices watch after pactl subscribe, per change: median {statistics.median(a - b for a, b in zip(latencies, references)) / 1e6:.2f} ms")
print(f"ratio of medians (devices watch / pactl subscribe): {median / their_median:.2f}")
EOF
