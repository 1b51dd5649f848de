#!/usr/bin/env bash
# Starts `systemaudio --out` and `parec` on the default sink's monitor at the same moment, while a
# tone (peak 0.9) has been playing for a second, N times; prints for each the median time from
# the file's first sample to the first sample of the tone, and the tone's peak level in the file.
# Run it under scripts/with-test-pulse.sh or scripts/with-test-pipewire.sh for a private server.
# Usage: [CHANNELS=2] bench/record-start-vs-parec.sh [N] [executable]  (CHANNELS: of the tone, 1 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
program=${2:-build/default/native/macos/transcribe/ostrel-transcribe}
[[ -x $program ]] || { echo "build the program first: $program is missing" >&2; exit 1; }
pactl info >/dev/null || { echo "no Pulse server is reachable" >&2; exit 1; }
monitor="$(pactl get-default-sink).monitor"
server=$(pactl info | sed -n 's/^Server Name: //p')

work=$(mktemp -d /tmp/ostrel-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
sox -n -r 48000 -c "${CHANNELS:-1}" "$work/tone.wav" synth 8 sine 440 vol 0.9

# "first-tone-ms peak" of raw mono float32 samples at 48 kHz.
analyse() {
  python3 - "$1" <<'EOF'
import array, sys
samples = array.array("f")
with open(sys.argv[1], "rb") as f:
    samples.frombytes(f.read())
first = next((i for i, s in enumerate(samples) if abs(s) > 0.05), None)
print(-1 if first is None else first / 48.0, max((abs(s) for s in samples), default=0))
EOF
}

for ((run = 0; run < runs; run++)); do
  paplay "$work/tone.wav" &
  player=$!
  sleep 1
  rm -f "$work/ours.m4a"
  sleep 2.5 | "$program" systemaudio --out "$work/ours.m4a" >"$work/ours.out" &
  ours=$!
  timeout -s INT 2.5 parec -d "$monitor" --format=float32le --channels=1 --rate=48000 --raw >"$work/parec.raw" || true
  wait "$ours"
  kill "$player" 2>/dev/null; wait "$player" 2>/dev/null || true
  grep -q '"kind":"done"' "$work/ours.out" || { echo "systemaudio did not finish: $(cat "$work/ours.out")" >&2; exit 1; }
  ffmpeg -nostdin -v quiet -i "$work/ours.m4a" -f f32le -ac 1 -ar 48000 -y "$work/ours.raw"
  echo "$(analyse "$work/ours.raw") $(analyse "$work/parec.raw")"
done >"$work/results"

awk -v server="$server" -v runs="$runs" '
  { ours[NR] = $1; oursPeak += $2; parec[NR] = $3; parecPeak += $4; if ($1 < 0) missed++ }
  function median(values, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (values[j] < values[i]) { t = values[i]; values[i] = values[j]; values[j] = t }
    return n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
  }
  END {
    printf "%s, %d recordings of a tone already playing (peak 0.90):\n", server, runs
    printf "  first tone sample: systemaudio median %.1f ms (%d without the tone), parec median %.1f ms\n",
      median(ours, NR), missed, median(parec, NR)
    printf "  peak level: systemaudio %.2f, parec %.2f\n", oursPeak / NR, parecPeak / NR
  }' "$work/results"
