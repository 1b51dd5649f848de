#!/usr/bin/env bash
# Whether live transcription keeps up with real time for long, and what it costs: the LibriVox
# clips, each with a second of silence after it, over and over for MINUTES (default 30) written to
# `transcribe --stream` in 20 ms pieces at real-time pace, on 2 CPUs each, ours on Whisper
# (openai/whisper-$WHISPER_MODEL, default base) and ours on pocketsphinx side by side in one run.
# Printed per runner: CPU seconds per minute of audio, peak RSS, resident memory after the first
# tenth of the run and at its end (flat memory shows as the two close together), how far behind
# real time the "done" line came after the input closed, and how many finals against the number of
# clips written. Usage: [MINUTES=30] [WHISPER_MODEL=base] bench/live-endurance.sh [executable]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
program=${1:-build/default/native/macos/transcribe/ostrel-transcribe}
[[ -x $program ]] || { echo "build the program first: $program is missing" >&2; exit 1; }
# shellcheck source=bench/librivox-words.sh
source "$root/bench/librivox-words.sh"
# shellcheck source=bench/whisper-venv.sh
source "$root/bench/whisper-venv.sh"
needs sox taskset /usr/bin/time
minutes=${MINUTES:-30}
size=${WHISPER_MODEL:-base}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch" "$tools_log"' EXIT
long_recording "$scratch/round.wav" 1
sox "$scratch/round.wav" -t raw -e signed-integer -b 16 -c 1 -r 16000 "$scratch/round.raw"
folder=$(hub_folder "$size")
whisper_home=$(settings_home "$scratch/whisper" "engine = whisper" "model = $folder" "live-model = $folder")
sphinx_home=$(settings_home "$scratch/pocketsphinx" "engine = pocketsphinx")
read -r -a all < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if ($2 == "") print $1; else for (i = $1; i <= $2; i++) print i }' | sort -rn | head -n 4 | paste -sd' ')

endure() { # runner, config home, CPUs
  python3 - "$1" "$scratch/round.raw" "$minutes" "$scratch/$1.time" taskset -c "$3" "$program" transcribe --stream \
    <<'PACER' >"$scratch/$1.row" &
import json, subprocess, sys, threading, time

runner, round_path, minutes, time_path = sys.argv[1:5]
command = sys.argv[5:]
rate, piece = 16000, 640
speech = open(round_path, "rb").read()
clips = 5
total = int(float(minutes) * 60 * rate * 2)
child = subprocess.Popen(["/usr/bin/time", "-f", "%U %S %M", "-o", time_path] + command,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
lines, ready = [], threading.Event()
def read_lines():
    for raw in child.stdout:
        lines.append(json.loads(raw))
        if lines[-1].get("kind") == "ready":
            ready.set()
    ready.set()
reader = threading.Thread(target=read_lines)
reader.start()
ready.wait()
program_pid = None
def resident():
    global program_pid
    try:
        if program_pid is None:
            program_pid = int(subprocess.run(["pgrep", "-P", str(child.pid)], capture_output=True, text=True).stdout.split()[0])
        for line in open(f"/proc/{program_pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except (OSError, IndexError, ValueError):
        return None
start = time.monotonic()
written, rounds, early = 0, 0, None
while written < total:
    offset = written % len(speech)
    chunk = speech[offset:offset + piece]
    delay = start + written / (2 * rate) - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    child.stdin.write(chunk)
    written += len(chunk)
    if offset + len(chunk) == len(speech):
        rounds += 1
    if early is None and written >= total / 10:
        early = resident()
late = resident()
child.stdin.close()
closed = time.monotonic()
reader.join()
error = child.stderr.read()
child.wait()
finals = sum(1 for line in lines if line.get("kind") == "final")
done = lines and lines[-1].get("kind") == "done"
user, system, peak = open(time_path).read().split()[-3:]
print(json.dumps({"runner": runner, "audioSeconds": written / (2 * rate),
                  "cpuPerMinute": (float(user) + float(system)) * 60 / (written / (2 * rate)),
                  "peakMB": int(peak) / 1024, "earlyMB": (early or 0) / 1024, "lateMB": (late or 0) / 1024,
                  "doneAfter": time.monotonic() - closed if done else None, "finals": finals,
                  "clipsWritten": rounds * clips, "exit": child.returncode, "stderrBytes": len(error)}))
PACER
}

echo "model: openai/whisper-$size; $minutes minutes at real-time pace; CPUs ${all[0]},${all[1]} (Whisper) and ${all[2]},${all[3]} (pocketsphinx)"
XDG_CONFIG_HOME=$whisper_home endure ours-whisper "$whisper_home" "${all[0]},${all[1]}"
XDG_CONFIG_HOME=$sphinx_home endure ours-pocketsphinx "$sphinx_home" "${all[2]},${all[3]}"
wait
python3 - "$scratch/ours-whisper.row" "$scratch/ours-pocketsphinx.row" <<'SUMMARY'
import json, sys
rows = [json.loads(open(path).read()) for path in sys.argv[1:]]
for row in rows:
    done = f"{row['doneAfter'] * 1000:.0f} ms" if row["doneAfter"] is not None else "never"
    print(f"{row['runner']:<18} CPU {row['cpuPerMinute']:5.1f} s per minute of audio, peak RSS {row['peakMB']:6.1f} MB, "
          f"RSS {row['earlyMB']:6.1f} MB after a tenth and {row['lateMB']:6.1f} MB at the end, done {done} after the input closed, "
          f"{row['finals']} finals for {row['clipsWritten']} clips, exit {row['exit']}, {row['stderrBytes']} bytes on standard error")
whisper, sphinx = rows
print(f"CPU ratio, Whisper over pocketsphinx: {whisper['cpuPerMinute'] / sphinx['cpuPerMinute']:.2f}; "
      f"peak RSS ratio: {whisper['peakMB'] / sphinx['peakMB']:.2f}")
SUMMARY
