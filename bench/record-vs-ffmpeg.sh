#!/usr/bin/env bash
# Compares the CPU cost of recording the machine's output for N seconds with
# `systemaudio --out x.m4a` against what a user would run instead, `ffmpeg -f pulse` on the
# default sink's monitor encoding AAC at 64 kbit/s, while 1, 8 and 24 streams play. The cost is
# the recorder's CPU time plus what the sound server spent meanwhile (pulseaudio, or pipewire,
# pipewire-pulse and wireplumber), per minute; the server's cost with nobody recording is printed
# beside it. Prints the ratio for each stream count. Run it under scripts/with-test-pulse.sh or
# scripts/with-test-pipewire.sh for a private server. STREAMS sets other stream counts.
# Usage: [STREAMS="1 8 24"] bench/record-vs-ffmpeg.sh [N] [executable]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
program=${2:-build/default/native/macos/transcribe/ostrel-transcribe}
[[ -x $program ]] || { echo "build the program first: $program is missing" >&2; exit 1; }
pactl info >/dev/null || { echo "no PulseAudio server is reachable" >&2; exit 1; }
monitor="$(pactl get-default-sink).monitor"

work=$(mktemp -d /tmp/ostrel-bench.XXXXXX)
players=()
stop_players() {
  local player
  for player in "${players[@]}"; do
    kill -STOP "$player" 2>/dev/null || true
    pkill -P "$player" 2>/dev/null || true
    kill -KILL "$player" 2>/dev/null || true
    wait "$player" 2>/dev/null || true
  done
  players=()
}
cleanup() { stop_players; rm -rf "$work"; }
trap cleanup EXIT

# The server processes of this runtime folder: other servers may run beside it.
server_pids() {
  local process
  for process in /proc/[0-9]*; do
    case "$(cat "$process/comm" 2>/dev/null)" in
      pulseaudio | pipewire | pipewire-pulse | wireplumber) ;;
      *) continue ;;
    esac
    tr '\0' '\n' <"$process/environ" 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" &&
      echo "${process#/proc/}"
  done
}
servers=$(server_pids)
[[ -n $servers ]] || { echo "no server process found for $XDG_RUNTIME_DIR" >&2; exit 1; }
ticks=$(getconf CLK_TCK)

# The servers' user + system CPU seconds so far.
server_seconds() {
  local pid total=0
  for pid in $servers; do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
  done
  awk -v total="$total" -v ticks="$ticks" 'BEGIN { printf "%.3f", total / ticks }'
}

# Prints the command's user + system CPU seconds and the servers' meanwhile.
cost() {
  local before after
  before=$(server_seconds)
  /usr/bin/time -f "%U %S" -o "$work/time" "$@"
  after=$(server_seconds)
  awk -v before="$before" -v after="$after" '{ printf "%.3f %.3f\n", $1 + $2, after - before }' "$work/time"
}

play() {
  local count=$1 stream
  for ((stream = 0; stream < count; stream++)); do
    [[ -f $work/tone$stream.wav ]] ||
      sox -n -r 48000 -c 2 "$work/tone$stream.wav" synth 5 sine $((300 + 97 * stream)) vol 0.03
    (while :; do paplay "$work/tone$stream.wav" 2>/dev/null; done) &
    players+=($!)
  done
}

for streams in ${STREAMS:-1 8 24}; do
  play "$streams"
  sleep 2
  idle=$(cost sleep "$seconds" | awk '{ print $2 }')
  # The helper records until its standard input closes, which sleep does after N seconds.
  read -r ours ours_server < <(cost bash -c 'sleep "$1" | "$2" systemaudio --out "$3" >"$4"' _ \
    "$seconds" "$program" "$work/ours.m4a" "$work/ours.out")
  grep -q '"kind":"done"' "$work/ours.out" || { echo "systemaudio did not finish: $(cat "$work/ours.out")" >&2; exit 1; }
  # ffmpeg links OpenBLAS (through its filters), whose idle thread pool can cost it more than the
  # recording does where OpenBLAS is the system's BLAS: held to one thread, ffmpeg pays for its work.
  read -r theirs theirs_server < <(cost env OPENBLAS_NUM_THREADS=1 ffmpeg -nostdin -hide_banner -loglevel error -f pulse -i "$monitor" \
    -t "$seconds" -ac 1 -c:a aac -b:a 64k -y "$work/ffmpeg.m4a")
  stop_players
  awk -v n="$streams" -v s="$seconds" -v idle="$idle" -v ours="$ours" -v os="$ours_server" \
    -v theirs="$theirs" -v ts="$theirs_server" 'BEGIN {
    m = 60 / s
    printf "%2d streams, CPU s/min: systemaudio %.2f + server %.2f; ffmpeg %.2f + server %.2f; server idle %.2f\n",
      n, ours * m, os * m, theirs * m, ts * m, idle * m
    printf "%2d streams, ratio (systemaudio + server) / (ffmpeg + server): %.2f\n", n, (ours + os) / (theirs + ts)
  }'
done
