#!/usr/bin/env bash
# Device churn under `devices watch`, next to `pactl subscribe` (what a user would run instead)
# watching the same churn, on a private PulseAudio server and on a private PipeWire stack: R rounds
# of loading N null sinks as fast as pactl goes and unloading them again. For each server it prints
# the events reported against the real changes (every sink added once and removed once, with its
# uid; nothing about untouched devices; no "default" line before the "added" of its device; no
# "changed" line that repeats the side's previous one) and how long after the last change each
# watcher printed its last line about the churn, with the ratio of the two.
# Usage: bench/watch-churn.sh [R] [N] [executable]
set -euo pipefail
self=$(realpath "$0")
root=$(dirname "$self")/..
rounds=${1:-4}
sinks=${2:-50}
program=$(realpath -m "${3:-$root/build/default/native/macos/transcribe/ostrel-transcribe}")
[[ -x $program ]] || { echo "build the program first: $program is missing" >&2; exit 1; }

if [[ ${OSTREL_CHURN_SERVER:-} == "" ]]; then
  for server in pulse pipewire; do
    OSTREL_CHURN_SERVER=$server "$root/scripts/with-test-$server.sh" "$self" "$rounds" "$sinks" "$program"
  done
  exit 0
fi

python3 - "$program" "$rounds" "$sinks" "$OSTREL_CHURN_SERVER" <<'EOF'
import json, os, queue, subprocess, sys, threading, time

program, rounds, count, server = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
stem = f"ostrel-churn-{os.getpid()}"

def pactl(*arguments):
    return subprocess.run(["pactl", *arguments], check=True, capture_output=True, text=True).stdout

def timed_lines(process, lines):
    for line in iter(process.stdout.readline, b""):
        lines.append((time.perf_counter(), line.decode().rstrip("\n")))

def load(name, description):
    return pactl("load-module", "module-null-sink", f"sink_name={name}",
                 f"sink_properties=device.description={description}").strip()

before = {entry["id"]: entry["uid"] for entry in json.loads(
    subprocess.run([program, "devices", "list"], check=True, capture_output=True, text=True).stdout)["devices"]}
probe_module = load(f"{stem}-probe", "Probe")
ours_lines, their_lines = [], []
ours = subprocess.Popen([program, "devices", "watch"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE)
theirs = subprocess.Popen(["stdbuf", "-oL", "pactl", "subscribe"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
modules = []
try:
    for process, lines in ((ours, ours_lines), (theirs, their_lines)):
        threading.Thread(target=timed_lines, args=(process, lines), daemon=True).start()
    # Neither watcher says when it is listening: change the probe until both have reported it.
    for percent in range(30, 100):
        pactl("set-sink-volume", f"{stem}-probe", f"{percent}%")
        time.sleep(0.05)
        if any(f'"uid":"{stem}-probe"' in line for _, line in ours_lines) and their_lines:
            break
    else:
        sys.exit("devices watch never reported the probe")
    time.sleep(0.3)
    ours_start, theirs_start = len(ours_lines), len(their_lines)

    started = time.perf_counter()
    for round in range(rounds):
        names = [f"{stem}-{round}-{i}" for i in range(count)]
        modules = [load(name, f"Fz{i}") for i, name in enumerate(names)]
        while modules:
            last_change = time.perf_counter()
            pactl("unload-module", modules.pop(0))
    finished = time.perf_counter()

    # Settled once neither watcher has printed anything for two seconds.
    while True:
        seen = (len(ours_lines), len(their_lines))
        time.sleep(2)
        if (len(ours_lines), len(their_lines)) == seen:
            break
    ours.stdin.close()
    ours.wait(timeout=10)
    error = ours.stderr.read()
    if ours.returncode != 0 or error:
        sys.exit(f"devices watch ended with {ours.returncode}, standard error {error!r}")
finally:
    for process in (ours, theirs):
        if process.poll() is None:
            process.kill()
    for module in modules:
        pactl("unload-module", module)
    pactl("unload-module", probe_module)

real = 2 * rounds * count
churned = {f"{stem}-{r}-{i}" for r in range(rounds) for i in range(count)}
added, removed, empty_uid, untouched, default_first, repeated, other = 0, 0, 0, 0, 0, 0, 0
announced, last_entry, ours_last = set(), {}, None
for at, line in ours_lines[ours_start:]:
    event = json.loads(line)
    kind = event["kind"]
    device = event.get("device", event)
    id, uid = device["id"], device["uid"]
    if id in before:
        untouched += 1
        continue
    if uid == "":
        empty_uid += 1
    if uid in churned or uid == "":
        ours_last = at
    if kind == "added":
        added += uid in churned
        announced.add(id)
    elif kind == "removed":
        removed += uid in churned
        announced.discard(id)
    elif kind == "default":
        default_first += id not in announced
    elif kind == "changed":
        side = (id, device["flow"])
        repeated += last_entry.get(side) == device
        last_entry[side] = device
    if uid not in churned and uid != f"{stem}-probe":
        other += 1

sink_events = [(at, line) for at, line in their_lines[theirs_start:]
               if line.startswith(("Event 'new' on sink #", "Event 'remove' on sink #"))]
theirs_last = sink_events[-1][0] if sink_events else None
news = sum("'new'" in line for _, line in sink_events)
removes = sum("'remove'" in line for _, line in sink_events)

print(f"{server}: {rounds} x {count} null sinks loaded and unloaded in {finished - started:.2f} s "
      f"({real} real changes: {real // 2} added, {real // 2} removed)")
print(f"  devices watch:   added {added}/{real // 2}, removed {removed}/{real // 2}, empty uid {empty_uid}, "
      f"lines about untouched devices {untouched}, default before added {default_first}, repeated changed {repeated}, "
      f"other lines {other}")
print(f"  pactl subscribe: sink new {news}/{real // 2}, sink remove {removes}/{real // 2}")
if ours_last is None or theirs_last is None:
    sys.exit("  a watcher printed nothing about the churn")
print(f"  last line after the start of the last change: devices watch {(ours_last - last_change) * 1000:.1f} ms, "
      f"pactl subscribe {(theirs_last - last_change) * 1000:.1f} ms")
print(f"  ratio of the lags (devices watch / pactl subscribe): {(ours_last - last_change) / max(theirs_last - last_change, 1e-6):.2f}")
EOF
