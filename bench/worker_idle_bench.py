#!/usr/bin/env python3
"""Whole-process figures for `run` while it idles: the worker polls a local fake backend
every second for --seconds, and we read its CPU time and peak resident memory over that
window from /proc, beside the same figures of `sleep` (a process that does nothing: the
floor on this machine) and beside one bare loopback HTTP round trip to the same fake backend
(what a single poll costs at the least).

The CPU window starts --warmup seconds after the start, so the one-off start-up work (the
model-catalogue probes, the registration) is left out; peak memory covers the whole run.
The backend's request log tells how many polls the worker sent in the window.

Then the latency the worker adds between an agent and the backend: a second worker runs
--turns claude turns with fake-claude (a start, then inputs), and for each turn we take the
time fake-claude wrote its result line (its log) and the time the turn's terminal commit,
which carries the answer as the session's assistant message, reached the fake backend (its
request log). Both are the wall clock of this machine. Nothing here runs in CI.

Usage: bench/worker_idle_bench.py [--worker PATH] [--fake-backend PATH] [--seconds N]
                                  [--warmup N] [--round-trips N] [--turns N]
Build first: cmake --preset release && cmake --build --preset release --target quorbel-worker-next fake-backend
"""
import argparse
import http.client
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import fake_backend  # noqa: E402

RELEASE = os.path.join(ROOT, "build", "release")
FAKE_CLAUDE = os.path.join(ROOT, "tests", "support", "fake_agents", "fake-claude")
TICKS = os.sysconf("SC_CLK_TCK")
WAIT_SECONDS = 60


def cpu_seconds(pid):
    """User plus system CPU time of the process so far."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def idle_window(argv, env, seconds, warmup):
    """CPU seconds over the window after the warm-up and the peak RSS, of one run of argv."""
    process = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(warmup)
        before = cpu_seconds(process.pid)
        time.sleep(seconds)
        used = cpu_seconds(process.pid) - before
        peak = peak_rss_kib(process.pid)
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait()
    return used, peak


def round_trip_ms(url, count):
    """Median milliseconds of connecting, one request and its reply on loopback. A fresh
    connection each time: on a kept-alive one the fake server's reply waits for the
    client's delayed acknowledgement (about 40 ms), which would hide the real cost."""
    parsed = urllib.parse.urlparse(url)
    times = []
    for _ in range(count):
        started = time.perf_counter()
        connection = http.client.HTTPConnection(parsed.hostname, parsed.port)
        connection.request("GET", "/_fake/state")
        connection.getresponse().read()
        connection.close()
        times.append(time.perf_counter() - started)
    return statistics.median(times) * 1000


def fake(url, method, path, body=None):
    """The fake backend's answer to one of its control routes, decoded."""
    parsed = urllib.parse.urlparse(url)
    connection = http.client.HTTPConnection(parsed.hostname, parsed.port)
    connection.request(method, path, body=None if body is None else json.dumps(body))
    answer = json.loads(connection.getresponse().read())
    connection.close()
    return answer


def requests_to(url, path):
    return [request for request in fake(url, "GET", "/_fake/requests")
            if request["target"] == path]


def polls_seen(url):
    return sum(1 for request in fake(url, "GET", "/_fake/requests")
               if request.get("target", "").startswith("/worker/poll"))


def wait_for_request(url, path, count):
    """Waits, looking every 50 ms, until the backend received `count` requests to path."""
    deadline = time.monotonic() + WAIT_SECONDS
    while len(requests_to(url, path)) < count:
        if time.monotonic() > deadline:
            raise SystemExit("the worker sent no %s within %d s" % (path, WAIT_SECONDS))
        time.sleep(0.05)


def turn_command(number, home):
    """The claude session's command of turn `number` (from 1): a start, then inputs."""
    command = {"id": "c%d" % number, "session_id": "s1", "tool": "claude",
               "runtime_id": "rt-bench", "worker_route_generation": 1,
               "execution_id": "e%d" % number, "execution_revision": 1,
               "prompt": "turn %d" % number, "prompt_origin": "human_chat_v1",
               "type": "input" if number > 1 else "start"}
    if number == 1:
        command.update({"dir": os.path.join(home, "quorbel", "sessions", "s1"),
                        "temporary_dir": True, "event_cursor_version": "session-event-cursor/v1",
                        "log_epoch": 0, "latest_seq": 0})
    return command


def output_to_event_ms(worker, url, turns):
    """Per turn, milliseconds from fake-claude's result line to the turn's terminal commit
    at the backend."""
    with tempfile.TemporaryDirectory() as home:
        log = os.path.join(home, "fake-claude.jsonl")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "TMPDIR": home,
               "QUORBEL_API_URL": url, "QUORBEL_TOKEN": "tok",
               "QUORBEL_CLAUDE_EXECUTABLE": FAKE_CLAUDE, "FAKE_CLAUDE_LOG": log}
        process = subprocess.Popen([worker, "run", "-poll-interval", "100ms", "-root", home],
                                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for number in range(1, turns + 1):
                fake(url, "POST", "/_fake/commands", turn_command(number, home))
                wait_for_request(url, "/worker/session-executions/e%d/terminal-commit" % number, 1)
        finally:
            process.send_signal(signal.SIGTERM)
            process.wait()
        with open(log, encoding="utf-8") as records:
            written = [record["at"] for record in map(json.loads, records)
                       if '"type": "result"' in record.get("output", "")]
    arrived = [requests_to(url, "/worker/session-executions/e%d/terminal-commit" % number)[0]
               ["received_at"] for number in range(1, turns + 1)]
    return [(commit - line) * 1000 for line, commit in zip(written, arrived)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--worker", default=os.path.join(RELEASE, "src", "cmd",
                                                         "quorbel-worker-next",
                                                         "quorbel-worker-next"))
    parser.add_argument("--fake-backend", default=os.path.join(RELEASE, "tests", "support",
                                                               "fake_backend", "fake-backend"))
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--warmup", type=float, default=5)
    parser.add_argument("--round-trips", type=int, default=200)
    parser.add_argument("--turns", type=int, default=20)
    args = parser.parse_args()

    backend, url = fake_backend.start(args.fake_backend, "tok")
    try:
        with tempfile.TemporaryDirectory() as home:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "TMPDIR": home,
                   "QUORBEL_API_URL": url, "QUORBEL_TOKEN": "tok"}
            worker_cpu, worker_rss = idle_window(
                [args.worker, "run", "-poll-interval", "1s", "-root", home], env,
                args.seconds, args.warmup)
            polls = polls_seen(url)
            sleep_cpu, sleep_rss = idle_window(
                ["sleep", str(int(args.seconds + args.warmup + 5))], env, args.seconds,
                args.warmup)
        trip = round_trip_ms(url, args.round_trips)
        latencies = output_to_event_ms(args.worker, url, args.turns)
    finally:
        backend.terminate()
        backend.wait()

    print("idle window: %.0f s after %.0f s of start-up" % (args.seconds, args.warmup))
    print("%-34s %12s %14s" % ("", "CPU (ms)", "peak RSS (MiB)"))
    print("%-34s %12.1f %14.1f" % ("quorbel-worker-next run", worker_cpu * 1000,
                                   worker_rss / 1024))
    print("%-34s %12.1f %14.1f" % ("sleep", sleep_cpu * 1000, sleep_rss / 1024))
    print("worker CPU per idle second: %.2f ms (%.3f%% of one core)"
          % (worker_cpu * 1000 / args.seconds, worker_cpu * 100 / args.seconds))
    print("polls sent in the run: %d" % polls)
    print("bare loopback round trip: %.3f ms (median of %d)" % (trip, args.round_trips))
    if polls:
        print("worker CPU per poll: %.2f ms, %.1fx one bare loopback round trip"
              % (worker_cpu * 1000 / polls, worker_cpu * 1000 / polls / trip))
    median = statistics.median(latencies)
    worst = max(latencies)
    print("agent output line to backend event, %d claude turns: median %.2f ms (%.1fx the "
          "round trip), worst %.2f ms (%.1fx)"
          % (len(latencies), median, median / trip, worst, worst / trip))


if __name__ == "__main__":
    main()
