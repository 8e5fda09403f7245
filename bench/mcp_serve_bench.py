#!/usr/bin/env python3
"""Whole-process figures for the MCP server, beside a minimal server on the official
TypeScript SDK and beside `cat` (a process that only echoes lines: the floor set by process
start-up and pipes on this machine):

  - time from process start to the tools/list answer (median of --starts starts; the starts
    of the servers alternate, so a change in machine load touches each of them alike);
  - sequential tools/call round trips per second in one process.

The SDK baseline (bench/mcp_sdk_baseline) is installed with npm into a cache folder outside
the repository (~/.cache/quorbel-bench, or $XDG_CACHE_HOME/quorbel-bench) the first time this
script runs; it needs node and npm, and is skipped with a note when they are missing or with
--no-sdk. Nothing here runs in CI.

Usage: bench/mcp_serve_bench.py [--server COMMAND] [--starts N] [--round-trips N] [--no-sdk]
Build first: cmake --preset release -B build/release && cmake --build build/release --target mcp_serve_server
"""
import argparse
import json
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BASELINE_SOURCE = os.path.join(ROOT, "bench", "mcp_sdk_baseline")
BASELINE_FILES = ("package.json", "server.mjs")
TARGET_STARTUP_RATIO = 50
ANSWER_TIMEOUT_S = 60

INIT = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                   "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                              "clientInfo": {"name": "mcp_serve_bench", "version": "1"}}})
INITIALIZED = json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"})
LIST = json.dumps({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})


def call(i):
    return json.dumps({"jsonrpc": "2.0", "id": 100 + i, "method": "tools/call",
                       "params": {"name": "get_workspace", "arguments": {}}})


class Subject:
    """One program measured: its command line and how it answers."""

    def __init__(self, name, short, argv, echo=False, tools=None):
        self.name, self.short, self.argv, self.echo, self.tools = name, short, argv, echo, tools
        self.starts = []
        self.rate = None


class Process:
    """A started program with line-wise input and buffered output. Reading the answer through
    a buffer matters: an unbuffered pipe reads a 16 KiB tools/list line one byte per call,
    which costs far more than the server takes to write it."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        # A server that stops answering is killed, so the read below sees end of output.
        self.watchdog = threading.Timer(ANSWER_TIMEOUT_S, self.proc.kill)
        self.watchdog.start()

    def send(self, *lines):
        self.proc.stdin.write("".join(line + "\n" for line in lines).encode())
        self.proc.stdin.flush()

    def answer(self):
        line = self.proc.stdout.readline()
        if not line:
            sys.exit("no answer from %s" % " ".join(self.proc.args))
        return line

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()
        self.watchdog.cancel()


def time_to_list(subject):
    """Seconds from spawn until the tools/list answer (for `cat`: its echo) is read."""
    t0 = time.perf_counter()
    process = Process(subject.argv)
    process.send(INIT)
    process.answer()
    process.send(INITIALIZED, LIST)
    if subject.echo:  # `cat` echoes the notification too; the same two exchanges as a server.
        process.answer()
    answer = process.answer()
    elapsed = time.perf_counter() - t0
    process.close()
    if not subject.echo:
        tools = json.loads(answer).get("result", {}).get("tools", [])
        if len(tools) != subject.tools:
            sys.exit("%s: tools/list answered %d tools, want %d" % (subject.name, len(tools),
                                                                     subject.tools))
    return elapsed


def round_trips(subject, count):
    """tools/call round trips per second, one at a time, in one process."""
    process = Process(subject.argv)
    if not subject.echo:
        process.send(INIT)
        process.answer()
        process.send(INITIALIZED)
    t0 = time.perf_counter()
    for i in range(count):
        process.send(call(i))
        answer = process.answer()
        if not subject.echo and json.loads(answer).get("id") != 100 + i:
            sys.exit("%s: unexpected tools/call answer: %s" % (subject.name, answer[:200]))
    elapsed = time.perf_counter() - t0
    process.close()
    return count / elapsed


def cache_folder():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "quorbel-bench", "mcp-sdk-baseline")


def install_baseline():
    """The SDK baseline's folder, installed (again when its package.json changed), or None."""
    if not shutil.which("node") or not shutil.which("npm"):
        print("note: node or npm not found; the SDK baseline is skipped")
        return None
    folder = cache_folder()
    os.makedirs(folder, exist_ok=True)
    stale = not os.path.isdir(os.path.join(folder, "node_modules"))
    for name in BASELINE_FILES:
        with open(os.path.join(BASELINE_SOURCE, name), "rb") as source:
            wanted = source.read()
        target = os.path.join(folder, name)
        current = open(target, "rb").read() if os.path.exists(target) else None
        if current == wanted:
            continue
        stale = stale or name == "package.json"
        with open(target, "wb") as out:
            out.write(wanted)
    if stale:
        print("installing the SDK baseline with npm into %s ..." % folder, flush=True)
        result = subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--loglevel=error"],
                                cwd=folder)
        if result.returncode != 0:
            sys.exit("npm install failed in %s" % folder)
    return folder


def sdk_version(folder):
    path = os.path.join(folder, "node_modules", "@modelcontextprotocol", "sdk", "package.json")
    with open(path) as package:
        return json.load(package)["version"]


def measure(subjects, starts, count):
    for subject in subjects:  # One unmeasured start each warms the page cache.
        time_to_list(subject)
    for _ in range(starts):
        for subject in subjects:
            subject.starts.append(time_to_list(subject))
    for subject in subjects:
        subject.rate = round_trips(subject, count)


ROW = "%-40s %22s %26s"


def report(subjects, starts, count):
    """A table of the figures, then how many times faster ours is than each other program
    (below 1: slower, as it must be against the `cat` floor)."""
    ours = subjects[0]
    print(ROW % ("", "start to tools/list", "tools/call round trips"))
    print(ROW % ("", "(median of %d starts)" % starts, "(%d, one at a time)" % count))
    for subject in subjects:
        print(ROW % (subject.name, "%.2f ms" % (statistics.median(subject.starts) * 1e3),
                     "%.0f/s" % subject.rate))
    for other in subjects[1:]:
        startup = statistics.median(other.starts) / statistics.median(ours.starts)
        print(ROW % ("ours, times faster than %s" % other.short,
                     "%.1fx" % startup, "%.2fx" % (ours.rate / other.rate)))
    sdk = next((s for s in subjects if s.short == "the SDK"), None)
    if sdk:
        ratio = statistics.median(sdk.starts) / statistics.median(ours.starts)
        verdict = "met" if ratio >= TARGET_STARTUP_RATIO else "NOT met"
        print("start-up target, at least %dx faster than the SDK server: %s (%.1fx)"
              % (TARGET_STARTUP_RATIO, verdict, ratio))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", default=os.path.join(ROOT, "build", "release", "bench",
                                                         "mcp_serve_server"),
                        help="the server's command line (split like a shell would)")
    parser.add_argument("--starts", type=int, default=30)
    parser.add_argument("--round-trips", type=int, default=3000)
    parser.add_argument("--no-sdk", action="store_true")
    args = parser.parse_args()
    server = shlex.split(args.server)
    if not server or not os.access(server[0], os.X_OK):
        sys.exit("build the server first: %s" % args.server)
    subjects = [Subject("quorbel %s" % os.path.basename(server[0]), "ours", server, tools=21)]
    folder = None if args.no_sdk else install_baseline()
    if folder:
        subjects.append(Subject("MCP TypeScript SDK %s (node)" % sdk_version(folder), "the SDK",
                                ["node", os.path.join(folder, "server.mjs")], tools=1))
    subjects.append(Subject("cat (process and pipe floor)", "cat", ["cat"], echo=True))
    measure(subjects, args.starts, args.round_trips)
    report(subjects, args.starts, args.round_trips)


if __name__ == "__main__":
    main()
