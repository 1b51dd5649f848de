#!/usr/bin/env bash
# Creates the project's Python environment in build/venv for the reference fixtures and the
# benchmarks. The product never needs Python; these are test and benchmark tools only.
#   scripts/python-env.sh          benchmark tools, plus the reference implementations where a CPU
#                                  torch fits this Python
#   scripts/python-env.sh --bench  benchmark tools only
# Downloads from the Hugging Face hub later read the HF_HUB_* variables of the caller's
# environment, which nothing here changes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv=$root/build/venv
with_reference=1
[[ ${1:-} == --bench ]] && with_reference=0

# Debian's own interpreter, never a user's pyenv or conda shim, so the environment is the same everywhere.
python=/usr/bin/python3
"$python" -c 'import venv, ensurepip' 2>/dev/null || { echo "needs python3-venv (scripts/setup installs it)"; exit 1; }
[[ -x $venv/bin/python ]] || "$python" -m venv "$venv"
pip=("$venv/bin/python" -m pip install -q --disable-pip-version-check)

"${pip[@]}" -r "$root/bench/requirements.txt"
if ((with_reference)); then
  # The pinned torch is a CPU build for Python 3.11 (Debian 12); elsewhere the same pin would pull a
  # CUDA build of several gigabytes, so the reference tools are left out there. The fixtures they
  # make are committed and the benchmarks' word error rates need no torch.
  if [[ $("$venv/bin/python" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")') == 3.11 ]]; then
    "${pip[@]}" -r "$root/tests/reference/requirements.txt"
  else
    echo "reference implementations left out: the pinned CPU torch is built for Python 3.11 only"
  fi
fi
echo "$venv"
