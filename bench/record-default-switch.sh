#!/usr/bin/env bash
# How much audio a change of default output costs a recording. Plays two tones, 440 Hz to the
# default sink (the stream follows the default) and 660 Hz to a second null sink, records with
# `systemaudio --out` and, for comparison, with `parec` on both sinks' monitors (what a user
# would run instead; the two are summed), and switches the default to the second sink and back
# 0.3 s later, 1.5 s into the recording. Measures each tone in 0.25 s windows and prints, per
# recording, the seconds in which a tone fell below a third of its median level (WINDOW sets
# the window length).
# EXCLUDE=1 plays a third tone, 880 Hz on the default sink, and records with `--exclude-pid` of
# its player: the other two must stay, and the excluded tone's level is printed in dB below theirs,
# over the whole recording and in its loudest window (the switch's, as a rule).
# Run it under scripts/with-test-pulse.sh or scripts/with-test-pipewire.sh for a private server.
# Usage: [WINDOW=seconds] [EXCLUDE=1] bench/record-default-switch.sh [N] [executable]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
program=${2:-build/default/native/macos/transcribe/ostrel-transcribe}
[[ -x $program ]] || { echo "build the program first: $program is missing" >&2; exit 1; }
for tool in ffmpeg paplay parec pactl sox python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup" >&2; exit 1; }
done
pactl info >/dev/null || { echo "no Pulse server is reachable" >&2; exit 1; }
speakers=$(pactl get-default-sink)
server=$(pactl info | sed -n 's/^Server Name: //p')

work=$(mktemp -d /tmp/ostrel-bench.XXXXXX)
module=$(pactl load-module module-null-sink sink_name=ostrel_bench_second sink_properties=device.description=Second)
cleanup() {
  pactl set-default-sink "$speakers" 2>/dev/null || true
  pactl unload-module "$module" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
second=ostrel_bench_second
for _ in $(seq 50); do pactl list short sinks | grep -q "	$second	" && break; sleep 0.1; done
sox -n -r 48000 -c 2 "$work/a.wav" synth 30 sine 440 vol 0.5
sox -n -r 48000 -c 2 "$work/b.wav" synth 30 sine 660 vol 0.5
sox -n -r 48000 -c 2 "$work/c.wav" synth 30 sine 880 vol 0.5

python3 - "$program" "$speakers" "$second" "$work" "$runs" "$server" <<'SWITCH'
import math, os, signal, struct, subprocess, sys, time

program, speakers, second, work, runs, server = sys.argv[1:7]
runs = int(runs)
rate = 48000
window = float(os.environ.get("WINDOW", "0.25"))
excluding = os.environ.get("EXCLUDE") == "1"

def level(samples, start, count, hertz):
    """Peak of a sine of that frequency in samples[start:start+count] (Goertzel, Hann-windowed)."""
    k = 2 * math.cos(2 * math.pi * hertz / rate)
    s1 = s2 = 0.0
    for n in range(count):
        w = 0.5 - 0.5 * math.cos(2 * math.pi * n / count)
        s1, s2 = samples[start + n] * w + k * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - k * s1 * s2
    return 4 * math.sqrt(max(power, 0)) / count

def silent_seconds(samples, hertz):
    """Seconds of 0.25 s windows (but the first and last) below a third of the tone's median level."""
    count = int(window * rate)
    levels = [level(samples, i * count, count, hertz) for i in range(len(samples) // count)][1:-1]
    if not levels:
        return float("nan")
    median = sorted(levels)[len(levels) // 2]
    return window * sum(1 for value in levels if value < median / 3)

def floats(path):
    with open(path, "rb") as f:
        data = f.read()
    return list(struct.unpack(f"<{len(data) // 4}f", data[: len(data) // 4 * 4]))

def parec(source, path):
    return subprocess.Popen(["parec", "-d", source, "--format=float32le", "--channels=1", f"--rate={rate}",
                             "--raw"], stdout=open(path, "wb"), stderr=subprocess.DEVNULL)

def player(path, device=None):
    command = ["paplay"] + ([f"--device={device}"] if device else []) + [path]
    return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def pactl(*arguments):
    subprocess.run(["pactl", *arguments], check=True, stdout=subprocess.DEVNULL)

rows = []
down = []
worst = []
for run in range(runs):
    players = [player(os.path.join(work, "a.wav")), player(os.path.join(work, "b.wav"), second)]
    extra = []
    if excluding:
        players.append(player(os.path.join(work, "c.wav")))
        extra = ["--exclude-pid", str(players[-1].pid)]
    time.sleep(1.5)
    out = os.path.join(work, f"ours{run}.m4a")
    ours = subprocess.Popen([program, "systemaudio", "--out", out, *extra], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    monitors = [parec(f"{speakers}.monitor", os.path.join(work, "p1.raw")),
                parec(f"{second}.monitor", os.path.join(work, "p2.raw"))]
    line = ours.stdout.readline()
    if b'"kind":"ready"' not in line:
        sys.exit(f"systemaudio did not start: {line!r}")
    time.sleep(1.5)
    pactl("set-default-sink", second)
    time.sleep(0.3)
    pactl("set-default-sink", speakers)
    time.sleep(5)
    ours.send_signal(signal.SIGTERM)
    ours.communicate()
    for process in monitors:
        process.send_signal(signal.SIGINT)
        process.wait()
    for process in players:
        process.kill()
        process.wait()
    decoded = subprocess.run(["ffmpeg", "-nostdin", "-v", "quiet", "-i", out, "-f", "f32le", "-ac", "1", "-ar",
                              str(rate), "-"], capture_output=True, check=True).stdout
    mine = list(struct.unpack(f"<{len(decoded) // 4}f", decoded))
    first, second_monitor = floats(os.path.join(work, "p1.raw")), floats(os.path.join(work, "p2.raw"))
    length = min(len(first), len(second_monitor))
    theirs = [first[i] + second_monitor[i] for i in range(length)]
    rows.append((silent_seconds(mine, 440), silent_seconds(mine, 660),
                 silent_seconds(theirs, 440), silent_seconds(theirs, 660)))
    left_out = ""
    if excluding:
        whole = len(mine) - rate
        kept = min(level(mine, rate // 2, whole, 440), level(mine, rate // 2, whole, 660))
        down.append(20 * math.log10(kept / max(level(mine, rate // 2, whole, 880), 1e-9)))
        count = int(window * rate)
        loudest = max(level(mine, start, count, 880) for start in range(rate // 2, len(mine) - rate // 2 - count, count))
        worst.append(20 * math.log10(kept / max(loudest, 1e-9)))
        left_out = (f", excluded 880 Hz {down[-1]:.0f} dB below the quieter kept tone, "
                    f"{worst[-1]:.1f} dB in its loudest {window} s window")
    print(f"run {run + 1}: silent s (440 Hz on the default / 660 Hz on the second sink): "
          f"systemaudio {rows[-1][0]:.2f} / {rows[-1][1]:.2f}, parec {rows[-1][2]:.2f} / {rows[-1][3]:.2f}{left_out}")
    time.sleep(0.5)

totals = [sum(row[i] for row in rows) for i in range(4)]
print(f"{server}, {runs} default switches: silent s per switch, systemaudio {(totals[0] + totals[1]) / runs:.2f} "
      f"(440 Hz {totals[0] / runs:.2f}, 660 Hz {totals[1] / runs:.2f}), parec of both monitors "
      f"{(totals[2] + totals[3]) / runs:.2f} (440 Hz {totals[2] / runs:.2f}, 660 Hz {totals[3] / runs:.2f})"
      + (f"; excluding a third player, which is at least {min(down):.0f} dB down, {min(worst):.1f} dB in the "
         f"loudest window of any run" if excluding else ""))
SWITCH
