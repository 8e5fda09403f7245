#!/usr/bin/env python3
"""Whole-process figures for `mcp-serve`, beside a minimal server on the official TypeScript
SDK and beside `cat` (a process that only echoes lines: the floor set by process start-up and
pipes on this machine):

  - time from process start to the tools/list answer (median of --starts starts; the starts
    of the servers alternate, so a change in machine load touches each of them alike);
  - what the first tools/call adds after that (median over the same starts): for ours it is
    where the HTTP stack is loaded, so it shows what the start-up no longer pays;
  - sequential tools/call round trips per second in one process;

  - pings one at a time (round trips a second, and against `cat` echoing each ping line),
    in --runs rounds, ours and `cat` in turn within each round, printed as the median with
    the spread (lowest to highest) and the share of the `cat` floor per round;

  - frames per second of 1 MiB notifications/cancelled frames (each should be read and
    checked once, into memory the reader already holds), against a lean reader of the same
    bytes (bench/lean_frame_reader.cpp: one fixed buffer, line feeds found, nothing parsed),
    in --runs rounds, ours and the lean reader in turn: from a writer that sends --frames of
    them at once and then a ping, and from one that sends --paced-frames of them one at a
    time, each with a ping whose answer it waits for, as an MCP client waits for its answers;
    with each share of the lean reader's rate, what ours takes over the lean reader's time,
    and ours' peak resident size;

each timed from a small C++ driver (bench/mcp_start_driver.cpp) that forks and execs the
server, writes the frames and reads the answers, so that no interpreter's costs stand
inside the figures and pull the ratios toward 1;

then checks the goals (a start at least 100x faster than the SDK server and at most 2x the
`cat` floor; frames read at least 0.8x as fast as the lean reader) and exits 1 when one is
missed. The machine's load average is printed with the figures: on a busy machine the
ratios, not the times, are what compare. --frames-only runs the frames figures alone.

Ours is the real executable's `mcp-serve`, run with a config.json fixture in a temporary
QUORBEL_HOME that points at the fake backend program when it is built (else at a closed
port). The SDK baseline (bench/mcp_sdk_baseline) is installed with npm into a cache folder
outside the repository (scripts/npm_cache.py) the first time; it needs node and npm, and is
skipped with a note when they are missing or with --no-sdk. Nothing here runs in CI.

Usage: bench/mcp_serve_bench.py [--worker PATH] [--fake-backend PATH] [--starts N]
                                [--round-trips N] [--no-sdk] [--pings N] [--frames N]
                                [--paced-frames N] [--runs N] [--frames-only]
Build first: cmake --preset release && cmake --build --preset release --target quorbel-worker-next fake-backend mcp_start_driver lean_frame_reader
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import fake_backend  # noqa: E402
import npm_cache  # noqa: E402

BASELINE_SOURCE = os.path.join(ROOT, "bench", "mcp_sdk_baseline")
RELEASE = os.path.join(ROOT, "build", "release")
DRIVER = os.path.join(RELEASE, "bench", "mcp_start_driver")
LEAN_READER = os.path.join(RELEASE, "bench", "lean_frame_reader")
# Goals for the time from start to the tools/list answer: at least this many times faster
# than the SDK server, and at most this many times the `cat` floor.
GOAL_TIMES_FASTER_THAN_SDK = 100
GOAL_TIMES_THE_CAT_FLOOR = 2
# Goal for reading frames: at least this share of the lean reader's frames a second.
GOAL_SHARE_OF_THE_LEAN_READER = 0.8
# The bytes of each frame's request id.
FRAME_ID_BYTES = 1 << 20

INIT = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                   "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                              "clientInfo": {"name": "mcp_serve_bench", "version": "1"}}})
INITIALIZED = json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"})
LIST = json.dumps({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})
PING = json.dumps({"jsonrpc": "2.0", "id": 9, "method": "ping"})
# The tool ours is called with: one that goes to the backend, so its first call loads the
# HTTP stack.
OUR_TOOL = "list_agent_sessions"


def call(i, tool):
    return json.dumps({"jsonrpc": "2.0", "id": 100 + i, "method": "tools/call",
                       "params": {"name": tool, "arguments": {}}})


class Subject:
    """One program measured: its command line, environment, the tool it is called with and
    how it answers."""

    def __init__(self, name, short, argv, env=None, tool="get_workspace", echo=False,
                 tools=None):
        self.name, self.short, self.argv, self.env = name, short, argv, env
        self.tool, self.echo, self.tools = tool, echo, tools
        self.starts = []
        self.first_calls = []
        self.rate = None


def play(subject, script, keep_answers=True, seconds=60):
    """Runs the subject once under the start driver (bench/mcp_start_driver.cpp), which
    forks and execs it, plays the script's lines against it and times each mark from the
    fork; returns the marks' seconds, the answer lines read (none unless keep_answers) and
    the subject's peak resident size in KiB. The driver gives up after `seconds`."""
    with tempfile.TemporaryDirectory() as folder:
        script_path = os.path.join(folder, "script")
        answers_path = os.path.join(folder, "answers") if keep_answers else os.devnull
        with open(script_path, "w") as out:
            out.write("".join(line + "\n" for line in script))
        played = subprocess.run([DRIVER, script_path, answers_path, str(seconds), "--"] +
                                subject.argv, env=subject.env, stdout=subprocess.PIPE,
                                text=True)
        if played.returncode != 0:
            sys.exit("no answer from %s" % " ".join(subject.argv))
        *marks, peak = [float(mark) for mark in played.stdout.split()]
        if not keep_answers:
            return marks, [], peak
        with open(answers_path) as answers:
            return marks, answers.read().splitlines(), peak


def one_start(subject):
    """Seconds from the fork until the tools/list answer (for `cat`: its echo) is read, and
    the seconds the first tools/call takes after that. The three frames of the start go out
    at once, as clients send them, without waiting for the initialize answer."""
    # `cat` echoes the notification too.
    listed_answers = 3 if subject.echo else 2
    marks, answers, _ = play(subject, ["> " + INIT, "> " + INITIALIZED, "> " + LIST,
                                    "< %d" % listed_answers, "> " + call(0, subject.tool),
                                    "< 1"])
    listed, called = marks
    if not subject.echo:
        tools = json.loads(answers[1]).get("result", {}).get("tools", [])
        if len(tools) != subject.tools:
            sys.exit("%s: tools/list answered %d tools, want %d" % (subject.name, len(tools),
                                                                     subject.tools))
    return listed, called - listed


def round_trips(subject, count):
    """tools/call round trips per second, one at a time, in one process."""
    handshake = [] if subject.echo else ["> " + INIT, "< 1", "> " + INITIALIZED]
    marks, answers, _ = play(subject, handshake + ["< 0", "* %d 1 %s" % (
        count, call(0, subject.tool))])
    last = answers[-1]
    if not subject.echo and json.loads(last).get("id") != 100:
        sys.exit("%s: unexpected tools/call answer: %s" % (subject.name, last[:200]))
    return count / (marks[-1] - marks[-2])


def frames_rate(subject, count, paced):
    """Frames a second and seconds in all for `count` notifications/cancelled frames whose
    request ids are FRAME_ID_BYTES long, timed from the end of the handshake until the ping
    after the last of them is answered, and the subject's peak resident size in KiB. Paced:
    each frame goes with a ping, whose answer is awaited before the next frame is sent;
    else all the frames go at once, then one ping."""
    frame = json.dumps({"jsonrpc": "2.0", "method": "notifications/cancelled",
                        "params": {"requestId": "x" * FRAME_ID_BYTES}})
    handshake = ["> " + INIT, "< 1", "> " + INITIALIZED, "< 0"]
    if paced:
        frames = ["* %d 1 %s\t%s" % (count, frame, PING)]
    else:
        frames = ["~ %d 0 %s" % (count, frame), "> " + PING, "< 1"]
    # However slowly a build reads them: 100 ms a frame.
    seconds = max(60, count // 10)
    marks, _, peak = play(subject, handshake + frames, keep_answers=False, seconds=seconds)
    taken = marks[-1] - marks[1]
    return count / taken, taken, peak


def ping_rate(subject, count):
    """Pings answered a second, one at a time (for `cat`: ping lines echoed)."""
    handshake = [] if subject.echo else ["> " + INIT, "< 1", "> " + INITIALIZED]
    marks, _, _ = play(subject, handshake + ["< 0", "* %d 1 %s" % (count, PING)],
                       keep_answers=False)
    return count / (marks[-1] - marks[-2])


def install_baseline():
    """The SDK baseline's folder, or None when it cannot be installed."""
    try:
        return npm_cache.install(BASELINE_SOURCE, "mcp-sdk-baseline")
    except RuntimeError as err:
        print("note: %s; the SDK baseline is skipped" % err)
        return None


def measure(subjects, starts, count):
    for subject in subjects:  # One unmeasured start each warms the page cache.
        one_start(subject)
    for _ in range(starts):
        for subject in subjects:
            listed, first_call = one_start(subject)
            subject.starts.append(listed)
            subject.first_calls.append(first_call)
    for subject in subjects:
        subject.rate = round_trips(subject, count)


ROW = "%-40s %22s %20s %24s"


def ms(seconds):
    return "%.2f ms" % (seconds * 1e3)


def report(subjects, starts, count):
    """A table of the figures, how many times faster ours is than each other program (below 1:
    slower, as it must be against the `cat` floor), and each start-up goal met or not; returns
    the number of goals missed."""
    ours = subjects[0]
    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    print(ROW % ("", "start to tools/list", "first tools/call", "tools/call round trips"))
    print(ROW % ("", "(median of %d starts)" % starts, "(added, median)",
                 "(%d, one at a time)" % count))
    for subject in subjects:
        print(ROW % (subject.name, ms(statistics.median(subject.starts)),
                     ms(statistics.median(subject.first_calls)), "%.0f/s" % subject.rate))
    for other in subjects[1:]:
        startup = statistics.median(other.starts) / statistics.median(ours.starts)
        print(ROW % ("ours, times faster than %s" % other.short, "%.1fx" % startup, "",
                     "%.2fx" % (ours.rate / other.rate)))
    goals = [("the SDK", "at least %dx faster than the SDK server" % GOAL_TIMES_FASTER_THAN_SDK,
              lambda other: statistics.median(other.starts) / statistics.median(ours.starts),
              lambda ratio: ratio >= GOAL_TIMES_FASTER_THAN_SDK, "%.1fx faster"),
             ("cat", "at most %dx the cat floor" % GOAL_TIMES_THE_CAT_FLOOR,
              lambda other: statistics.median(ours.starts) / statistics.median(other.starts),
              lambda ratio: ratio <= GOAL_TIMES_THE_CAT_FLOOR, "%.2fx the floor")]
    cat = next((s for s in subjects if s.short == "cat"), None)
    if cat is not None:
        print("start to tools/list, spread: ours %s ms, cat %s ms; ours / cat per start %s" % (
            spread([t * 1e3 for t in ours.starts], "%.2f"),
            spread([t * 1e3 for t in cat.starts], "%.2f"),
            spread([o / c for o, c in zip(ours.starts, cat.starts)], "%.2f")))
    missed = 0
    for short, goal, ratio_of, met, form in goals:
        other = next((s for s in subjects if s.short == short), None)
        if other is None:
            continue
        ratio = ratio_of(other)
        missed += not met(ratio)
        print("start-up goal, %s: %s (%s)" % (goal, "met" if met(ratio) else "NOT met",
                                               form % ratio))
    return missed


def spread(values, form):
    """The median of `values` and their lowest and highest, each in `form`."""
    return "%s (%s-%s)" % (form % statistics.median(values), form % min(values),
                           form % max(values))


def report_against_cat(subjects, what, unit, rate_of, runs):
    """Runs rate_of on ours and on `cat` in turn, `runs` rounds, and prints both rates and
    ours as a share of `cat` (median and spread; the share per round)."""
    ours = next(s for s in subjects if s.short == "ours")
    cat = next(s for s in subjects if s.short == "cat")
    rates = {"ours": [], "cat": []}
    for _ in range(runs):
        for subject in (ours, cat):
            rates[subject.short].append(rate_of(subject))
    shares = [o / c for o, c in zip(rates["ours"], rates["cat"])]
    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    print("%s, %d rounds: ours %s %s, cat %s %s; share of cat %s" % (
        what, runs, spread(rates["ours"], "%.0f"), unit, spread(rates["cat"], "%.0f"), unit,
        spread(shares, "%.2f")))


def report_frames(ours, lean, what, count, paced, runs):
    """Runs frames_rate on ours and on the lean reader in turn, `runs` rounds, and prints
    both rates, ours as a share of the lean reader's and the seconds ours took over its time
    (median and spread, each per round), and ours' peak resident size; returns whether the
    median share meets the goal."""
    rates, taken, peaks = {"ours": [], "lean": []}, {"ours": [], "lean": []}, []
    for _ in range(runs):
        for short, subject in (("ours", ours), ("lean", lean)):
            rate, seconds, peak = frames_rate(subject, count, paced)
            rates[short].append(rate)
            taken[short].append(seconds)
            if short == "ours":
                peaks.append(peak / 1024)
    shares = [o / l for o, l in zip(rates["ours"], rates["lean"])]
    over = [o - l for o, l in zip(taken["ours"], taken["lean"])]
    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    print("%s, %d frames, %d rounds: ours %s frames/s, lean reader %s frames/s; share of the "
          "lean reader %s; ours took %s s over its %s s; ours' peak %s MiB" % (
              what, count, runs, spread(rates["ours"], "%.0f"), spread(rates["lean"], "%.0f"),
              spread(shares, "%.2f"), spread(over, "%.2f"), spread(taken["lean"], "%.2f"),
              spread(peaks, "%.1f")))
    met = statistics.median(shares) >= GOAL_SHARE_OF_THE_LEAN_READER
    print("frames goal, %s: at least %.1fx the lean reader: %s (%.2fx)" % (
        what, GOAL_SHARE_OF_THE_LEAN_READER, "met" if met else "NOT met",
        statistics.median(shares)))
    return met


def start_backend(program):
    """The fake backend program and its URL, or (None, a closed port's URL) without it."""
    if not os.access(program, os.X_OK):
        print("note: %s not built; tool calls reach a closed port" % program)
        return None, "http://127.0.0.1:9"
    return fake_backend.start(program, "tok")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--worker", default=os.path.join(
        RELEASE, "src", "cmd", "quorbel-worker-next", "quorbel-worker-next"))
    parser.add_argument("--fake-backend", default=os.path.join(
        RELEASE, "tests", "support", "fake_backend", "fake-backend"))
    parser.add_argument("--starts", type=int, default=30)
    parser.add_argument("--round-trips", type=int, default=3000)
    parser.add_argument("--no-sdk", action="store_true")
    parser.add_argument("--pings", type=int, default=5000)
    parser.add_argument("--frames", type=int, default=1000,
                        help="1 MiB frames sent at once")
    parser.add_argument("--paced-frames", type=int, default=3000,
                        help="1 MiB frames sent one at a time, each with a ping")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--frames-only", action="store_true",
                        help="only the frames figures (no SDK, cat or backend needed)")
    args = parser.parse_args()
    for program in (args.worker, DRIVER, LEAN_READER):
        if not os.access(program, os.X_OK):
            sys.exit("build it first: %s" % program)
    backend, url = (None, "http://127.0.0.1:9") if args.frames_only else start_backend(
        args.fake_backend)
    try:
        with tempfile.TemporaryDirectory() as home:
            with open(os.path.join(home, "config.json"), "w") as config:
                json.dump({"api_url": url, "token": "tok"}, config)
            env = dict(os.environ, QUORBEL_HOME=home)
            ours = Subject("quorbel-worker-next mcp-serve", "ours", [args.worker, "mcp-serve"],
                           env=env, tool=OUR_TOOL, tools=21)
            missed = 0
            if not args.frames_only:
                subjects = [ours]
                folder = None if args.no_sdk else install_baseline()
                if folder:
                    version = npm_cache.package_version(folder, "@modelcontextprotocol/sdk")
                    subjects.append(Subject("MCP TypeScript SDK %s (node)" % version, "the SDK",
                                            ["node", os.path.join(folder, "server.mjs")],
                                            tools=1))
                subjects.append(Subject("cat (process and pipe floor)", "cat", ["cat"],
                                        echo=True))
                measure(subjects, args.starts, args.round_trips)
                missed = report(subjects, args.starts, args.round_trips)
                report_against_cat(subjects, "%d pings one at a time" % args.pings, "/s",
                                   lambda s: ping_rate(s, args.pings), args.runs)
            lean = Subject("lean frame reader", "lean", [LEAN_READER])
            for what, count, paced in (("frames sent at once", args.frames, False),
                                       ("frames sent one at a time", args.paced_frames, True)):
                missed += not report_frames(ours, lean, what, count, paced, args.runs)
    finally:
        if backend:
            backend.terminate()
            backend.wait()
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
