#!/usr/bin/env bash
# Runs a command against a private PulseAudio server with null sinks and sources, on a runtime
# folder of its own, and stops the server afterwards.
set -euo pipefail
runtime=$(mktemp -d /tmp/ostrel-pulse.XXXXXX)
chmod 700 "$runtime"
export XDG_RUNTIME_DIR=$runtime
export PULSE_RUNTIME_PATH=$runtime/pulse
export HOME=${HOME:-/root}
pulseaudio --daemonize=no --exit-idle-time=-1 -n --disallow-exit \
  --load=module-native-protocol-unix \
  --load="module-null-sink sink_name=speakers sink_properties=device.description=Speakers" \
  --load="module-null-source source_name=mic description=Microphone" \
  >"$runtime/server.log" 2>&1 &
server=$!
stop_server() { kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$runtime"; }
trap stop_server EXIT
for _ in $(seq 100); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.1
done
pactl info >/dev/null 2>&1 || { echo "the test PulseAudio server did not start:" >&2; cat "$runtime/server.log" >&2; exit 1; }
"$@"
