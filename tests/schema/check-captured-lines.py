#!/usr/bin/python3
"""Checks every line the test suites captured from the built program against docs/schema.

Usage: check-captured-lines.py SCHEMA_FOLDER CAPTURE_FOLDER [DOCUMENT]

Each *.jsonl file in CAPTURE_FOLDER holds one record per run of the program (written by
tests/support/CapturedLines.cpp): the test, the program's arguments, its exit and its whole
standard output. Every line must be one compact JSON object, valid against the schema of its kind,
with its members in the order the schema lists them; numbers must be written with the decimals
the schema gives; a failure line comes last and only with exit status 1. The examples of
DOCUMENT (docs/protocol.md) are checked the same way.
"""

import json
import re
import shlex
import sys
from decimal import Decimal
from pathlib import Path

import jsonschema
from jsonschema import Draft202012Validator, RefResolver, ValidationError

MODES = ("probe", "prepare", "transcribe", "systemaudio", "devices")
OPTIONS_WITH_VALUE = ("--id", "--uid", "--flow", "--volume", "--mute", "--exclude-pid")
OPTIONS_WITH_OPTIONAL_VALUE = ("--locale", "--timeout", "--out")


def parsed_command_line(arguments):
    """The program's own reading of its arguments, as far as choosing a schema needs it."""
    arguments = list(arguments)
    mode = arguments.pop(0) if arguments and arguments[0] in MODES else "transcribe"
    flags, values, subcommand = set(), {}, None
    index = 0
    while index < len(arguments):
        argument = arguments[index]
        if argument in OPTIONS_WITH_VALUE or argument in OPTIONS_WITH_OPTIONAL_VALUE:
            if index + 1 < len(arguments):
                values[argument] = arguments[index + 1]
            index += 2
            continue
        if argument.startswith("--"):
            flags.add(argument)
        elif mode == "devices" and subcommand is None:
            subcommand = argument
        index += 1
    return mode, flags, values, subcommand


def schema_name(arguments, line):
    if "error" in line:
        return "failure"
    mode, flags, values, subcommand = parsed_command_line(arguments)
    kind = line.get("kind")
    if mode in ("probe", "prepare"):
        return mode
    if mode == "transcribe":
        return f"stream-{kind}" if "--stream" in flags else "transcript"
    if mode == "systemaudio":
        return "permission" if flags & {"--check", "--request"} else f"recording-{kind}"
    if subcommand == "watch":
        return f"watch-{kind}"
    return f"device-{subcommand}"


def decimals_of(number):
    return -number.as_tuple().exponent if isinstance(number, Decimal) else 0


def exact_decimals(validator, count, instance, schema):
    if validator.is_type(instance, "number") and decimals_of(instance) != count:
        yield ValidationError(f"{instance} is not written with exactly {count} decimals")


def at_most_decimals(validator, count, instance, schema):
    if not validator.is_type(instance, "number"):
        return
    places = decimals_of(instance)
    if places > count or (places > 0 and instance.as_tuple().digits[-1] == 0):
        yield ValidationError(f"{instance} is not written with at most {count} decimals and no trailing zero")


LineValidator = jsonschema.validators.extend(
    Draft202012Validator, {"x-decimals": exact_decimals, "x-maxDecimals": at_most_decimals})


def unique_members(pairs):
    keys = [key for key, _ in pairs]
    duplicates = {key for key in keys if keys.count(key) > 1}
    if duplicates:
        raise ValueError(f"repeated members {sorted(duplicates)}")
    return dict(pairs)


def whitespace_outside_strings(text):
    inside, escaped = False, False
    for character in text:
        if inside:
            if escaped:
                escaped = False
            elif character == "\\":
                escaped = True
            elif character == '"':
                inside = False
        elif character == '"':
            inside = True
        elif character in " \t\r\n":
            return True
    return False


class Checker:
    def __init__(self, schema_folder):
        self.schemas = {}
        store = {}
        for path in sorted(Path(schema_folder).glob("*.json")):
            schema = json.loads(path.read_text(encoding="utf-8"), parse_float=Decimal)
            LineValidator.check_schema(schema)
            self.schemas[path.stem] = schema
            store[schema["$id"]] = schema
        self.validators = {
            name: LineValidator(schema, resolver=RefResolver.from_schema(schema, store=store))
            for name, schema in self.schemas.items()}
        self.seen = {name: 0 for name in self.schemas if name != "common"}

    def member_order_faults(self, instance, schema, resolver, where):
        """Members out of the order of "properties", here and in every nested object."""
        if "$ref" in schema:
            with resolver.resolving(schema["$ref"]) as target:
                yield from self.member_order_faults(instance, target, resolver, where)
        for combinator in ("allOf", "anyOf", "oneOf"):
            for branch in schema.get(combinator, []):
                if LineValidator(branch, resolver=resolver).is_valid(instance):
                    yield from self.member_order_faults(instance, branch, resolver, where)
        if isinstance(instance, dict) and "properties" in schema:
            order = list(schema["properties"])
            written = [key for key in instance if key in order]
            if written != sorted(written, key=order.index):
                yield f"{where or 'line'}: members {written} are not in the order {order}"
            for key in written:
                yield from self.member_order_faults(
                    instance[key], schema["properties"][key], resolver, f"{where}.{key}".lstrip("."))
        if isinstance(instance, list) and "items" in schema:
            for index, item in enumerate(instance):
                yield from self.member_order_faults(item, schema["items"], resolver, f"{where}[{index}]")

    def line_faults(self, arguments, text):
        if whitespace_outside_strings(text):
            yield "white space between tokens"
        try:
            line = json.loads(text, parse_float=Decimal, object_pairs_hook=unique_members)
        except ValueError as error:
            yield f"not JSON: {error}"
            return
        if not isinstance(line, dict):
            yield "not a JSON object"
            return
        name = schema_name(arguments, line)
        if name not in self.validators or name == "common":
            yield f"no schema {name}.json for this line"
            return
        self.seen[name] += 1
        validator = self.validators[name]
        for error in validator.iter_errors(line):
            yield f"{name}.json: {'/'.join(map(str, error.absolute_path)) or 'line'}: {error.message}"
        yield from (f"{name}.json: {fault}"
                    for fault in self.member_order_faults(line, self.schemas[name], validator.resolver, ""))

    def run_faults(self, run):
        output = run["output"]
        if not run["validUtf8"]:
            yield "standard output is not valid UTF-8"
        exited = run["signal"] == 0 and not run["timedOut"] and run["exitStatus"] >= 0
        if output and not output.endswith("\n") and exited:
            yield "the last line has no line feed"
        lines = output.split("\n")[:-1] if output.endswith("\n") else output.split("\n") if output else []
        failures = [index for index, text in enumerate(lines) if text.startswith('{"error":')]
        if failures and failures != [len(lines) - 1]:
            yield "a failure line is not the last line"
        if exited and run["exitStatus"] == 1 and not failures:
            yield "exit status 1 without a failure line"
        if exited and run["exitStatus"] == 0 and failures:
            yield "a failure line with exit status 0"
        for number, text in enumerate(lines, 1):
            faults = list(self.line_faults(run["arguments"], text))
            if faults:
                yield f"line {number} {text}" + "".join(f"\n      {fault}" for fault in faults)


def documented_runs(document):
    """The examples of the protocol document as runs: `$ ostrel-transcribe ARGS`, lines, exit."""
    runs = []
    blocks = re.findall(r"<!-- example (\S+) -->\n```console\n(.*?)```", document.read_text(encoding="utf-8"), re.S)
    for name, block in blocks:
        run = {"test": f"{document.name} example {name}", "program": "ostrel-transcribe", "arguments": None,
               "exitStatus": -1, "signal": 0, "timedOut": False, "output": "", "validUtf8": True}
        for text in block.splitlines():
            if text.startswith("$ ostrel-transcribe"):
                words = shlex.split(text[len("$ ostrel-transcribe"):], comments=True)
                while "<" in words:
                    del words[words.index("<"):words.index("<") + 2]
                run["arguments"] = words
            elif status := re.fullmatch(r"\(exit status (\d+)\)", text):
                run["exitStatus"] = int(status.group(1))
            elif text != "…":
                run["output"] += text + "\n"
        if run["arguments"] is None:
            run["arguments"], run["output"] = [], "example not captured: run docs/capture-examples.py\n"
        runs.append(run)
    return runs


def main():
    schema_folder, capture_folder = sys.argv[1], Path(sys.argv[2])
    checker = Checker(schema_folder)
    runs = [json.loads(record)
            for path in sorted(capture_folder.glob("*.jsonl"))
            for record in path.read_text(encoding="utf-8").splitlines() if record]
    captured = len(runs)
    if len(sys.argv) > 3:
        runs += documented_runs(Path(sys.argv[3]))
    faults = 0
    for run in runs:
        found = list(checker.run_faults(run))
        if found:
            print(f"{run['test']}: {run['program']} {' '.join(run['arguments'])}")
            print("".join(f"  {fault}\n" for fault in found), end="")
        faults += len(found)
    lines = sum(checker.seen.values())
    print(f"{len(runs)} runs, {lines} lines checked, {faults} faults")
    print("lines per schema: " + ", ".join(f"{name} {count}" for name, count in sorted(checker.seen.items())))
    if not captured:
        # A subset of tests may start no program; that runs are kept at all is a test of its own
        # (CapturedRuns in tests/e2e).
        print(f"no runs of the program were captured in {capture_folder}")
    if faults:
        print("A line the program now prints on purpose (a new member, kind or message) belongs in "
              "docs/schema/ and docs/protocol.md; docs/capture-examples.py refreshes the examples.")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
