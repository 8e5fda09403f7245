"""What a fake agent program shares with the others: its scenario, read from the
JSON file named by <PREFIX>_SCENARIO, and its log in the file named by
<PREFIX>_LOG: one JSON line for the start ({"argv", "env"}) and one per frame
received ({"input": the line as received})."""

import json
import os
import signal
import sys


def load_scenario(prefix):
    path = os.environ.get(prefix + "_SCENARIO")
    if not path:
        return {}
    with open(path, encoding="utf-8") as f:
        return json.load(f)


class Log:
    def __init__(self, prefix):
        path = os.environ.get(prefix + "_LOG")
        self._file = open(path, "a", encoding="utf-8") if path else None
        self._write({"argv": sys.argv, "env": dict(os.environ)})

    def input(self, line):
        self._write({"input": line.decode("utf-8", "replace")})

    def _write(self, record):
        if self._file is None:
            return
        self._file.write(json.dumps(record) + "\n")
        self._file.flush()


def ignore_signals(names):
    for name in names:
        signal.signal(getattr(signal, "SIG" + name), signal.SIG_IGN)


def write_out(text, newline=True):
    sys.stdout.write(text + ("\n" if newline else ""))
    sys.stdout.flush()


def write_err(text):
    sys.stderr.write(text)
    sys.stderr.flush()


def lookup(value, path):
    """The member at a dotted path ("params.turn.id"), or None."""
    for part in path.split("."):
        if not isinstance(value, dict) or part not in value:
            return None
        value = value[part]
    return value


def substitute(template, context):
    """Replaces "{{path}}" in a scenario value by the value at that path of the
    context: a string that is exactly one placeholder takes the value itself, any
    other string gets the value's text (a string as it is, anything else as JSON)."""
    if isinstance(template, dict):
        return {k: substitute(v, context) for k, v in template.items()}
    if isinstance(template, list):
        return [substitute(v, context) for v in template]
    if not isinstance(template, str) or "{{" not in template:
        return template
    if template.startswith("{{") and template.endswith("}}") and template.count("{{") == 1:
        return lookup(context, template[2:-2])
    out = ""
    rest = template
    while "{{" in rest:
        before, _, after = rest.partition("{{")
        path, _, rest = after.partition("}}")
        value = lookup(context, path)
        out += before + (value if isinstance(value, str) else json.dumps(value))
    return out + rest


def substitute_json(template, context):
    """Replaces "{{path}}" in a text by the JSON text of the value at that path,
    for frames written as raw text."""
    out = ""
    rest = template
    while "{{" in rest:
        before, _, after = rest.partition("{{")
        path, _, rest = after.partition("}}")
        out += before + json.dumps(lookup(context, path))
    return out + rest


def reply(answer):
    """Answers a one-shot command as a scenario entry says: {"stdout": text,
    "stderr": text, "repeat": n (stdout n times over), "hang": true (waits for a
    signal, whose default action ends the program), "exit": code (default 0)}."""
    answer = answer or {}
    sys.stdout.write(answer.get("stdout", "") * answer.get("repeat", 1))
    sys.stdout.flush()
    write_err(answer.get("stderr", ""))
    if answer.get("hang"):
        while True:
            signal.pause()
    return answer.get("exit", 0)
