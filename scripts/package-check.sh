#!/usr/bin/env bash
# Makes the Debian package from an existing build (build/default unless given), checks it with
# lintian (no errors allowed), installs it with apt-get as a user would, runs the installed helper
# from /usr/bin with each engine, checks its manual page, and removes it again.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)

fail() { echo "package check: $*" >&2; exit 1; }

rm -f "$build"/ostrel-transcribe_*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log"; fail "cpack failed"; }
packages=("$build"/ostrel-transcribe_*_amd64.deb)
[[ ${#packages[@]} -eq 1 && -f ${packages[0]} ]] || fail "cpack made no single ostrel-transcribe_<version>_amd64.deb"
package=$(realpath "${packages[0]}")
echo "package: $(basename "$package"), $(stat -c %s "$package") bytes"
dpkg-deb -f "$package" Depends Installed-Size

# lintian refuses nothing as root but says so on standard error; its findings are on standard output.
lintian --fail-on error "$package" 2>/dev/null || fail "lintian reports errors"

contents=$(dpkg-deb -c "$package")
for file in usr/bin/ostrel-transcribe usr/bin/ostrel-transcribe-sandboxed \
  usr/lib/ostrel-transcribe/libostrel-audiofiles-ffmpeg.so usr/lib/ostrel-transcribe/libostrel-speech-pocketsphinx.so \
  usr/share/man/man1/ostrel-transcribe.1.gz \
  usr/share/doc/ostrel-transcribe/protocol.md usr/share/doc/ostrel-transcribe/schema/failure.json; do
  grep -q " \./$file\( \|$\)" <<<"$contents" || fail "the package lacks /$file"
done

remove() { DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get purge -y -q ostrel-transcribe >/dev/null 2>&1; }
trap remove EXIT
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "$package" \
  >"$build/apt.log" 2>&1 || { cat "$build/apt.log"; fail "apt-get could not install the package"; }

scratch=$(mktemp -d)
trap 'remove; rm -rf "$scratch"' EXIT
# The installed program runs as a user of its own, so that no model or setting of this machine's
# users decides what it prints.
user=$scratch/user
mkdir -p "$user/config/ostrel-transcribe" "$user/data"
settings=$user/config/ostrel-transcribe/speech.conf
# Runs the installed program with its standard error kept apart: it must stay empty.
run() {
  local status=0
  (cd "$scratch" && env HOME="$user" XDG_CONFIG_HOME="$user/config" XDG_DATA_HOME="$user/data" \
    /usr/bin/ostrel-transcribe "$@" </dev/null >"$scratch/out" 2>"$scratch/err") || status=$?
  [[ ! -s $scratch/err ]] || fail "ostrel-transcribe $* wrote to standard error: $(cat "$scratch/err")"
  return $status
}
expect_probe() {
  run probe || fail "probe failed: $(cat "$scratch/out")"
  local expected="{\"supported\":true,\"locale\":\"en-US\",\"installed\":$1}"
  [[ $(cat "$scratch/out") == "$expected" ]] || fail "probe ($2) printed $(cat "$scratch/out"), not $expected"
  echo "probe ($2): $(cat "$scratch/out")"
}
clip=/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav
expect_transcript() {
  run transcribe "$clip" --segments || fail "transcribing ($2) failed: $(cat "$scratch/out")"
  grep -Eq "^\{\"text\":\"$1\",\"durationMs\":2990,\"ms\":[0-9]+,\"locale\":\"en-US\",\"words\":\[\{" "$scratch/out" ||
    fail "the transcript ($2) is not what the installed program should print: $(cat "$scratch/out")"
  echo "transcribe ($2): $(cut -c1-100 "$scratch/out")…"
}

# A new user has no Whisper model until prepare installs one.
expect_probe false "Whisper, nothing prepared"
# pocketsphinx reads the model the package depends on, in lower case without punctuation.
echo "engine = pocketsphinx" >"$settings"
expect_probe true "pocketsphinx"
expect_transcript '[a-z]+( [a-z]+)+' "pocketsphinx"
# Whisper on a verified model folder (the tests' tiny one) writes capitals and punctuation.
if [[ -z ${OSTREL_TEST_WHISPER_TINY:-} ]]; then
  eval "$(scripts/fetch-test-models.sh "$build")"
fi
echo "model = $OSTREL_TEST_WHISPER_TINY" >"$settings"
expect_probe true "Whisper tiny"
expect_transcript '[A-Z][^"]*( [^" ]+)+[.!?]' "Whisper tiny"

for page in ostrel-transcribe ostrel-transcribe-sandboxed; do
  man -w "$page" >/dev/null 2>&1 || fail "man does not find the page of $page"
done
zcat /usr/share/man/man1/ostrel-transcribe.1.gz >"$scratch/page.1"
[[ -z $(groff -man -ww -z "$scratch/page.1" 2>&1) ]] || fail "groff warns about the manual page"
mandoc -T lint -W warning "$scratch/page.1" || fail "mandoc warns about the manual page"
echo "package check passed"
