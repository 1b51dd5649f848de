# Sourced by the recording benchmarks: checks that a Pulse server answers, names the default
# sink's monitor in $monitor, makes a work folder $work that is removed at exit, and plays a tone
# to the default sink over and over for as long as the benchmark runs.
pactl info >/dev/null || { echo "no PulseAudio server is reachable" >&2; exit 1; }
monitor="$(pactl get-default-sink).monitor"

work=$(mktemp -d /tmp/ostrel-bench.XXXXXX)
player=
cleanup() { [[ -n $player ]] && { kill -STOP "$player"; pkill -P "$player"; kill -KILL "$player"; wait "$player"; } 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

sox -n -r 48000 -c 2 "$work/tone.wav" synth 5 sine 440 vol 0.5
(while :; do paplay "$work/tone.wav"; done) &
player=$!
