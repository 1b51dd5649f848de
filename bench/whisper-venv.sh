# Shared by the Whisper benchmarks: the project's Python environment and the model files every
# implementation measured reads. Sourced, not run.
venv=$root/build/venv
[[ -x $venv/bin/python ]] || { echo "no Python environment at $venv: run scripts/python-env.sh first"; exit 1; }
tools_log=$(mktemp)
# Python tools report progress and warnings on standard error; that goes to a log, shown only when
# a tool fails. One BLAS thread: numpy's pool spins on a shared machine and steals the CPUs measured.
py() {
  OPENBLAS_NUM_THREADS=1 "$venv/bin/python" "$@" 2>>"$tools_log" || { cat "$tools_log"; return 1; }
}
hub_folder() { # size: the hub snapshot of openai/whisper-<size>, downloaded on first use
  py -c 'import sys; sys.path.insert(0, sys.argv[1]); from whisper_models import model_folder; print(model_folder(sys.argv[2]))' \
    "$root/tests/reference" "$1"
}
settings_home() { # folder, settings lines...: an XDG config home whose speech.conf holds the lines
  local home=$1
  shift
  mkdir -p "$home/ostrel-transcribe"
  printf '%s\n' "$@" >"$home/ostrel-transcribe/speech.conf"
  echo "$home"
}
result_text() { # the text of the result line our program wrote to the given file
  py -c 'import json, sys
for line in open(sys.argv[1]):
    line = json.loads(line)
    if "text" in line:
        print(" ".join(line["text"].split()))
        break
else:
    print()' "$1"
}
