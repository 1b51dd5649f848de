#!/usr/bin/python3
"""Runs the built program for every example in docs/protocol.md and writes what it printed there.

Usage: docs/capture-examples.py [BUILD_FOLDER]   (default: build/default)

Each example in protocol.md is a console block after a marker line `<!-- example NAME -->`; this
script runs the example's command against a private PulseAudio server (scripts/with-test-pulse.sh)
and real speech (the LibriVox clips of pocketsphinx-testdata), and replaces the block with the
command line, every line the program printed and its exit status. Times and device ids change from
run to run; everything else is what the program prints. The schema test checks these examples too.
"""

import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DOCUMENT = ROOT / "docs" / "protocol.md"
SPEECH = Path("/usr/share/pocketsphinx/test/data")
CLIP = "sense_and_sensibility_01_austen_64kb-0880.wav"
LIVE = "goforward.raw"
MAX_LINES = 16


def pactl(*arguments):
    return subprocess.run(["pactl", *arguments], capture_output=True, text=True, check=True).stdout.strip()


class Examples:
    def __init__(self, program, scratch):
        self.program = str(program)
        self.scratch = Path(scratch)
        self.results = {}

    def run(self, name, arguments, shown=None, cwd=None, stdin=subprocess.DEVNULL, during=None, stop=None):
        """Runs the program; `during` runs while it does (it gets the process), `stop` ends it."""
        process = subprocess.Popen([self.program, *arguments], cwd=cwd or self.scratch, stdin=stdin,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if during:
            during(process)
        if stop:
            stop(process)
        if process.stdin:
            if not process.stdin.closed:
                process.stdin.close()
            process.stdin = None
        output, errors = process.communicate(timeout=120)
        if errors:
            sys.exit(f"{name}: the program wrote to standard error: {errors!r}")
        lines = output.decode("utf-8").splitlines()
        if len(lines) > MAX_LINES:
            lines = lines[:MAX_LINES - 2] + ["…"] + lines[-1:]
        command = ("$ ostrel-transcribe " + (shown or shlex.join(arguments))).rstrip()
        self.results[name] = "\n".join([command, *lines, f"(exit status {process.returncode})"])

    def all(self):
        with open(SPEECH / LIVE, "rb") as live:
            self.run("stream", ["transcribe", "--stream"], f"transcribe --stream < {LIVE}", stdin=live)
        self.run("probe", ["probe"])
        self.run("probe-unsupported", ["probe", "--locale", "de-DE", "--locale", "fr-FR"])
        self.run("prepare", ["prepare", "--locale", "en_US"])
        self.run("transcribe", ["transcribe", CLIP], cwd=SPEECH / "librivox")
        self.run("transcribe-segments", ["transcribe", CLIP, "--segments"], cwd=SPEECH / "librivox")
        (self.scratch / "notes.txt").write_text("not audio\n")
        self.run("transcribe-unreadable", ["transcribe", "notes.txt"])
        subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", str(self.scratch / "empty.wav"),
                        "trim", "0", "0"], check=True)
        self.run("transcribe-empty", ["transcribe", "empty.wav"])
        self.run("no-file", [])
        self.run("unknown-option", ["probe", "--help"])
        self.run("check", ["systemaudio", "--check"])
        self.run("request", ["systemaudio", "--request"])
        self.record()
        self.run("record-not-m4a", ["systemaudio", "--out", "meeting.wav"])
        self.devices()

    def record(self):
        tone = self.scratch / "tone.wav"
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", str(tone), "synth", "30", "sine", "440"], check=True)
        player = subprocess.Popen(["paplay", str(tone)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(1)
            self.run("record", ["systemaudio", "--out", "meeting.m4a"],
                     "systemaudio --out meeting.m4a        # SIGTERM after 3 s",
                     stdin=subprocess.PIPE, during=lambda _: time.sleep(3),
                     stop=lambda process: process.send_signal(signal.SIGTERM))
        finally:
            player.kill()
            player.wait()

    def devices(self):
        self.run("list", ["devices", "list"])
        speakers = next(line for line in self.results["list"].splitlines() if line.startswith("{"))
        sink_id = re.search(r'"id":"(\d+)","uid":"speakers"', speakers).group(1)
        mic_id = re.search(r'"id":"(\d+)","uid":"mic"', speakers).group(1)
        self.run("get", ["devices", "get", "--uid", "speakers"])
        self.run("get-capture", ["devices", "get", "--id", mic_id, "--flow", "capture"])
        self.run("set", ["devices", "set", "--id", sink_id, "--volume", "0.35", "--mute", "true"])
        self.run("set-no-side", ["devices", "set", "--id", mic_id, "--flow", "render", "--volume", "1"])
        self.run("get-unknown", ["devices", "get", "--id", "4000000000"])
        self.run("no-subcommand", ["devices"])

        def changes(process):
            time.sleep(1)
            pactl("set-sink-volume", "speakers", "50%")
            time.sleep(0.5)
            module = pactl("load-module", "module-null-sink", "sink_name=headset",
                           "sink_properties=device.description=Headset")
            time.sleep(0.5)
            pactl("set-default-sink", "headset")
            time.sleep(0.5)
            pactl("set-default-sink", "speakers")
            time.sleep(0.5)
            pactl("unload-module", module)
            time.sleep(1)
            process.stdin.close()

        self.run("watch", ["devices", "watch"], "devices watch        # while pactl changes things; then stdin closed",
                 stdin=subprocess.PIPE, during=changes)
        pactl("set-sink-volume", "speakers", "100%")
        pactl("set-sink-mute", "speakers", "0")


def rewrite(results):
    text = DOCUMENT.read_text(encoding="utf-8")
    block = re.compile(r"(<!-- example (\S+) -->\n```console\n)(.*?)(```)", re.S)
    used = set()

    def replaced(match):
        name = match.group(2)
        if name not in results:
            sys.exit(f"protocol.md names an example this script does not make: {name}")
        used.add(name)
        return match.group(1) + results[name] + "\n" + match.group(4)

    text = block.sub(replaced, text)
    unused = set(results) - used
    if unused:
        sys.exit(f"examples made but not shown in protocol.md: {sorted(unused)}")
    DOCUMENT.write_text(text, encoding="utf-8")


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "default")
    if "OSTREL_EXAMPLES_INSIDE" not in os.environ:
        os.environ["OSTREL_EXAMPLES_INSIDE"] = "1"
        os.execv(str(ROOT / "scripts" / "with-test-pulse.sh"),
                 [str(ROOT / "scripts" / "with-test-pulse.sh"), sys.executable, __file__, str(build)])
    program = build / "native" / "macos" / "transcribe" / "ostrel-transcribe"
    with tempfile.TemporaryDirectory() as scratch:
        examples = Examples(program, scratch)
        examples.all()
        rewrite(examples.results)
    print(f"{len(examples.results)} examples written to {DOCUMENT.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
