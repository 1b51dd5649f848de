#!/usr/bin/env bash
# How much of a recording survives a SIGKILL. Records N times (20 by default) while a tone
# plays and kills the recorder by SIGKILL at a random moment 0.2 to 8 s after its "ready" line;
# sums the seconds the killed file still decodes to (without the encoder's 1024 frames of
# priming, which a killed recording still carries) against the seconds recorded, from "ready" to
# the kill. Does the same for what a user would run instead, `ffmpeg -f pulse` on the default
# sink's monitor writing AAC into an .m4a, timed from the moment its file appears. Prints both
# shares kept and the worst single loss. Run it under scripts/with-test-pulse.sh for a private
# server; SEED fixes the moments.
# Usage: bench/record-kill-loss.sh [N] [executable]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}
program=${2:-build/default/native/macos/transcribe/ostrel-transcribe}
[[ -x $program ]] || { echo "build the program first: $program is missing" >&2; exit 1; }
for tool in ffmpeg ffprobe paplay sox python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup" >&2; exit 1; }
done
# Something to record: a tone, played over and over for as long as the benchmark runs.
source bench/playing-tone.sh

python3 - "$program" "$monitor" "$work" "$runs" "${SEED:-}" <<'KILLS'
import os, random, signal, subprocess, sys, time

program, monitor, work, runs, seed = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
moments = random.Random(int(seed) if seed else None)
priming = 1024

def decoded_seconds(path):
    """Seconds of audio the file decodes to, and its sample rate (0 when it does not decode)."""
    probe = subprocess.run(["ffprobe", "-v", "quiet", "-select_streams", "a:0", "-show_entries",
                            "stream=sample_rate", "-of", "csv=p=0", path], capture_output=True, text=True)
    if probe.returncode != 0 or not probe.stdout.strip():
        return 0.0, 0
    rate = int(probe.stdout.strip())
    pcm = subprocess.run(["ffmpeg", "-v", "quiet", "-i", path, "-f", "f32le", "-ac", "1", "-"], capture_output=True)
    return len(pcm.stdout) / 4 / rate, rate

def kill_after(process, wait):
    time.sleep(wait)
    process.send_signal(signal.SIGKILL)
    killed = time.monotonic()
    process.wait()
    return killed

def ours(index, wait):
    path = os.path.join(work, f"ours{index}.m4a")
    process = subprocess.Popen([program, "systemaudio", "--out", path], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = process.stdout.readline()
    if b'"kind":"ready"' not in line:
        sys.exit(f"systemaudio did not start: {line!r}")
    ready = time.monotonic()
    recorded = kill_after(process, wait) - ready
    seconds, rate = decoded_seconds(path)
    return recorded, max(seconds - (priming / rate if rate else 0), 0.0)

def theirs(index, wait):
    path = os.path.join(work, f"ffmpeg{index}.m4a")
    process = subprocess.Popen(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "quiet", "-f", "pulse", "-i",
                                monitor, "-ac", "1", "-c:a", "aac", "-b:a", "64k", "-y", path],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not os.path.exists(path):
        if process.poll() is not None:
            sys.exit("ffmpeg did not start")
        time.sleep(0.005)
    started = time.monotonic()
    recorded = kill_after(process, wait) - started
    return recorded, decoded_seconds(path)[0]

results = {"systemaudio": [], "ffmpeg": []}
for index in range(runs):
    wait = moments.uniform(0.2, 8.0)
    results["systemaudio"].append(ours(index, wait))
    results["ffmpeg"].append(theirs(index, wait))

shares = {}
for name, pairs in results.items():
    recorded = sum(r for r, _ in pairs)
    kept = sum(k for _, k in pairs)
    worst = max(r - k for r, k in pairs)
    shares[name] = kept / recorded if recorded else 0
    print(f"{name}: {runs} SIGKILLs, kept {kept:.2f} s of {recorded:.2f} s recorded, "
          f"share kept {shares[name]:.3f}, worst loss {worst:.2f} s")
print(f"seconds kept / seconds recorded: systemaudio {shares['systemaudio']:.3f}, ffmpeg {shares['ffmpeg']:.3f}")
KILLS
