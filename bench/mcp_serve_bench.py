#!/usr/bin/env python3
"""Whole-process figures for the MCP server: time from process start to the tools/list
answer, and sequential tools/call round trips per second. Each figure is printed beside the
same measurement of `cat` (a process that only echoes lines), the floor set by process
start-up and pipes on this machine.

Usage: bench/mcp_serve_bench.py [path/to/mcp_serve_server]   (default: build/release/bench/...)
Build first: cmake --preset release -B build/release && cmake --build build/release --target mcp_serve_server
"""
import json
import os
import statistics
import subprocess
import sys
import time

STARTS = 30
ROUND_TRIPS = 3000

INIT = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                   "params": {"protocolVersion": "2025-06-18"}})
INITIALIZED = json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"})
LIST = json.dumps({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})


def call(i):
    return json.dumps({"jsonrpc": "2.0", "id": 100 + i, "method": "tools/call",
                       "params": {"name": "get_workspace", "arguments": {}}})


def start(argv):
    return subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)


def send(proc, line):
    proc.stdin.write((line + "\n").encode())


def read_line(proc):
    line = proc.stdout.readline()
    if not line:
        sys.exit("no answer from %s" % proc.args)
    return line


def time_to_list(argv, echo):
    """Seconds from spawn until the tools/list answer (for `cat`: its echo) is read."""
    samples = []
    for _ in range(STARTS):
        t0 = time.perf_counter()
        proc = start(argv)
        send(proc, INIT)
        if not echo:
            read_line(proc)
            send(proc, INITIALIZED)
        send(proc, LIST)
        answer = read_line(proc) if not echo else (read_line(proc), read_line(proc))[1]
        samples.append(time.perf_counter() - t0)
        if not echo and len(json.loads(answer)["result"]["tools"]) != 21:
            sys.exit("unexpected tools/list answer")
        proc.stdin.close()
        proc.wait()
    return statistics.median(samples)


def round_trips(argv, echo):
    """tools/call round trips per second, one at a time."""
    proc = start(argv)
    if not echo:
        send(proc, INIT)
        read_line(proc)
    t0 = time.perf_counter()
    for i in range(ROUND_TRIPS):
        send(proc, call(i))
        read_line(proc)
    elapsed = time.perf_counter() - t0
    proc.stdin.close()
    proc.wait()
    return ROUND_TRIPS / elapsed


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    server = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        root, "build", "release", "bench", "mcp_serve_server")
    if not os.access(server, os.X_OK):
        sys.exit("build the server first: %s" % server)
    cat = ["cat"]
    t_server, t_cat = time_to_list([server], False), time_to_list(cat, True)
    r_server, r_cat = round_trips([server], False), round_trips(cat, True)
    print("start to tools/list answer (median of %d): %.2f ms; cat echo %.2f ms; ratio %.2f"
          % (STARTS, t_server * 1e3, t_cat * 1e3, t_server / t_cat))
    print("tools/call round trips: %.0f/s; cat echo %.0f/s; ratio %.2f"
          % (r_server, r_cat, r_server / r_cat))


if __name__ == "__main__":
    main()
