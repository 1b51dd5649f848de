#!/usr/bin/env bash
# Runs a command against a private PipeWire stack (pipewire, wireplumber, pipewire-pulse on a
# session bus of their own) with the same devices as scripts/with-test-pulse.sh: the null sink
# "speakers" (Speakers) and the null source "mic" (Microphone). Everything lives in one runtime
# folder, is stopped by its pid and removed afterwards.
# OSTREL_TEST_RUNTIME_DIR names the folder instead, for a caller that starts the stack again where
# its clients will look for it (a test of a server restart); it is removed afterwards all the same.
set -euo pipefail
if [[ -n ${OSTREL_TEST_RUNTIME_DIR:-} ]]; then
  runtime=$OSTREL_TEST_RUNTIME_DIR
  mkdir -p "$runtime"
else
  runtime=$(mktemp -d /tmp/ostrel-pipewire.XXXXXX)
fi
unset OSTREL_TEST_RUNTIME_DIR
chmod 700 "$runtime"
export XDG_RUNTIME_DIR=$runtime
export HOME=$runtime/home
export XDG_CONFIG_HOME=$runtime/config
export XDG_STATE_HOME=$runtime/state
export XDG_DATA_HOME=$runtime/data
unset PULSE_SERVER PULSE_RUNTIME_PATH PIPEWIRE_REMOTE DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME" "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d" "$XDG_STATE_HOME" "$XDG_DATA_HOME"
# pipewire-pulse makes its folder only if it finds none, and fails to start if a client (the
# readiness poll below) makes it in between.
mkdir -p -m 700 "$runtime/pulse"

# Both devices come from the graph itself rather than from pipewire-pulse modules, so a test that
# unloads its own null sink (pipewire-pulse unloads every module-null-sink by name) leaves them.
cat >"$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/ostrel-test-devices.conf" <<'EOF'
context.objects = [
  { factory = adapter
    args = { factory.name = support.null-audio-sink node.name = "speakers"
             node.description = "Speakers" media.class = "Audio/Sink"
             audio.position = "FL,FR" } }
  { factory = adapter
    args = { factory.name = support.null-audio-sink node.name = "mic"
             node.description = "Microphone" media.class = "Audio/Source/Virtual"
             audio.position = "FL,FR" } }
]
EOF

pids=()
stop_stack() {
  local pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [[ -s $runtime/dbus.pid ]] && kill "$(cat "$runtime/dbus.pid")" 2>/dev/null || true
  rm -rf "$runtime"
}
trap stop_stack EXIT

dbus-daemon --session --fork --nopidfile --address="unix:path=$runtime/bus" --print-pid=4 4>"$runtime/dbus.pid"
export DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus

start() {
  "$@" >>"$runtime/server.log" 2>&1 &
  pids+=($!)
}
start pipewire
for _ in $(seq 50); do
  [[ -S $runtime/pipewire-0 ]] && break
  sleep 0.1
done
start wireplumber
start pipewire-pulse

# Up when the Pulse server answers and the session manager has made the test sink the default.
ready() {
  pactl info 2>/dev/null | grep -q "^Default Sink: speakers$" &&
    pactl list short sources 2>/dev/null | grep -q $'\tmic\t'
}
for _ in $(seq 150); do
  ready && break
  sleep 0.1
done
ready || { echo "the test PipeWire stack did not start:" >&2; cat "$runtime/server.log" >&2; exit 1; }
# PipeWire 1.4 acknowledges volume and mute changes of a node that has never run and makes them
# only once it does; a desktop's devices have played or recorded by the time a user turns them.
pacat --playback --device=speakers --raw /dev/null
# parec ends with a complaint and a failure when head has what it needs and closes the pipe.
{ parec --device=mic 2>/dev/null || true; } | head -c 4096 >/dev/null
"$@"
