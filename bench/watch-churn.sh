#!/usr/bin/env bash
# Device churn under `devices watch`, next to `pactl subscribe` (what a user would run instead)
# watching the same churn, on a private PulseAudio server and on a private PipeWire stack.
#
# Churn: R rounds of loading N null sinks as fast as pactl goes and unloading them again.
# Last sink (PipeWire only): the test sink is destroyed, so the server puts its placeholder
# "Dummy Output" in whenever no other sink is left, then C times a null sink is loaded and
# unloaded; each time the placeholder goes and comes back and the default follows.
#
# For each it prints the events reported against the real changes that pactl subscribe saw
# (sinks added and removed, each with its uid), the lines that should not be there (an empty
# uid of a sink, which can always be read here; a device nobody touched; a device removed and
# added again under the same id; a "changed" line repeating the one before), how many "default"
# lines came before the "added" of their device (allowed, and none expected from a Pulse server,
# which shows a device in its list no later than as its default), and how long after the start
# of the last change each watcher printed its last line, with their ratio.
# Usage: bench/watch-churn.sh [R] [N] [C] [executable]
set -euo pipefail
self=$(realpath "$0")
root=$(dirname "$self")/..
rounds=${1:-4}
sinks=${2:-50}
cycles=${3:-16}
program=$(realpath -m "${4:-$root/build/default/native/macos/transcribe/ostrel-transcribe}")
[[ -x $program ]] || { echo "build the program first: $program is missing" >&2; exit 1; }

if [[ ${OSTREL_CHURN_SERVER:-} == "" ]]; then
  for server in pulse pipewire; do
    OSTREL_CHURN_SERVER=$server "$root/scripts/with-test-$server.sh" "$self" "$rounds" "$sinks" "$cycles" "$program"
  done
  exit 0
fi

python3 - "$program" "$rounds" "$sinks" "$cycles" "$OSTREL_CHURN_SERVER" <<'EOF'
import json, os, re, subprocess, sys, threading, time

program, rounds, count, cycles, server = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
stem = f"ostrel-churn-{os.getpid()}"

def pactl(*arguments):
    return subprocess.run(["pactl", *arguments], check=True, capture_output=True, text=True).stdout

def timed_lines(process, lines):
    for line in iter(process.stdout.readline, b""):
        lines.append((time.perf_counter(), line.decode().rstrip("\n")))

def load(name, description):
    return pactl("load-module", "module-null-sink", f"sink_name={name}",
                 f"sink_properties=device.description={description}").strip()

def settle(*outputs):
    """Returns once none of the outputs has grown for two seconds."""
    while True:
        seen = [len(output) for output in outputs]
        time.sleep(2)
        if [len(output) for output in outputs] == seen:
            return

def report(label, ours, theirs, untouched, last_change):
    """ours and theirs: the timed lines of each watcher since the phase began."""
    sink_events = [(at, line) for at, line in theirs if re.match(r"Event '(new|remove)' on sink #", line)]
    news = sum("'new'" in line for _, line in sink_events)
    removes = len(sink_events) - news
    server_changes = sum(line.startswith("Event 'change' on server") for _, line in theirs)
    added = removed = defaults = empty_uid = untouched_lines = default_first = again = repeated = 0
    present, gone, last_entry, ours_last = set(), set(), {}, None
    for at, line in ours:
        event = json.loads(line)
        kind = event["kind"]
        device = event.get("device", event)
        id, uid = device["id"], device["uid"]
        if id in untouched:
            untouched_lines += 1
            continue
        ours_last = at
        empty_uid += uid == ""
        if kind == "added":
            added += uid != ""
            again += id in gone
            present.add(id)
        elif kind == "removed":
            removed += uid != ""
            present.discard(id)
            gone.add(id)
        elif kind == "default":
            defaults += 1
            default_first += id not in present
        else:
            side = (id, device["flow"])
            repeated += last_entry.get(side) == device
            last_entry[side] = device
    print(f"  {label}: pactl subscribe saw {news} sinks added and {removes} removed, {server_changes} server changes")
    print(f"    devices watch: added with the uid {added}/{news}, removed with the uid {removed}/{removes}, default {defaults}; "
          f"empty uid {empty_uid}, lines about untouched devices {untouched_lines}, default before added {default_first}, "
          f"removed then added again {again}, repeated changed {repeated}")
    theirs_last = sink_events[-1][0] if sink_events else None
    if ours_last is None or theirs_last is None:
        print("    a watcher printed nothing about it")
        return
    ours_lag, theirs_lag = (ours_last - last_change) * 1000, (theirs_last - last_change) * 1000
    print(f"    last line after the start of the last change: devices watch {ours_lag:.1f} ms, "
          f"pactl subscribe {theirs_lag:.1f} ms, ratio {ours_lag / max(theirs_lag, 1e-3):.2f}")

listed = json.loads(subprocess.run([program, "devices", "list"], check=True, capture_output=True, text=True).stdout)
before = {entry["uid"]: entry["id"] for entry in listed["devices"]}
probe = f"{stem}-probe"
probe_module = load(probe, "Probe")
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
        pactl("set-sink-volume", probe, f"{percent}%")
        time.sleep(0.05)
        if any(f'"uid":"{probe}"' in line for _, line in ours_lines) and their_lines:
            break
    else:
        sys.exit("devices watch never reported the probe")
    settle(ours_lines, their_lines)
    probe_id = next(json.loads(line)["device"]["id"] for _, line in ours_lines if f'"uid":"{probe}"' in line)

    started, ours_from, theirs_from = time.perf_counter(), len(ours_lines), len(their_lines)
    for round in range(rounds):
        modules = [load(f"{stem}-{round}-{i}", f"Fz{i}") for i in range(count)]
        while modules:
            last_change = time.perf_counter()
            pactl("unload-module", modules.pop(0))
    finished = time.perf_counter()
    settle(ours_lines, their_lines)
    print(f"{server}: churn, {rounds} x {count} null sinks loaded and unloaded in {finished - started:.2f} s")
    report("churn", ours_lines[ours_from:], their_lines[theirs_from:], set(before.values()) | {probe_id},
           last_change)

    if server == "pipewire":
        node = None
        for line in subprocess.run(["pw-cli", "ls", "Node"], check=True, capture_output=True, text=True).stdout.splitlines():
            node = re.search(r"id (\d+), type", line).group(1) if re.search(r"id \d+, type", line) else node
            if 'node.name = "speakers"' in line:
                subprocess.run(["pw-cli", "destroy", node], check=True, capture_output=True)
        pactl("unload-module", probe_module)
        probe_module = None
        settle(ours_lines, their_lines)
        started, ours_from, theirs_from = time.perf_counter(), len(ours_lines), len(their_lines)
        for cycle in range(cycles):
            module = load(f"{stem}-last-{cycle}", f"Last{cycle}")
            last_change = time.perf_counter()
            pactl("unload-module", module)
        finished = time.perf_counter()
        settle(ours_lines, their_lines)
        print(f"{server}: last sink, {cycles} null sinks loaded and unloaded with nothing else to play to, "
              f"in {finished - started:.2f} s")
        report("last sink", ours_lines[ours_from:], their_lines[theirs_from:],
               {id for uid, id in before.items() if uid != "speakers"} | {probe_id}, last_change)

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
    if probe_module:
        pactl("unload-module", probe_module)
EOF
