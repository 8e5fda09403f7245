#!/usr/bin/env python3
"""Peak memory of `mcp-serve` for the largest inputs it accepts: each case starts a fresh
process, gives it hostile input (a frame just under the 8 MiB frame limit, or a backend
reply at the size its reader accepts; some cases send 8 such calls at once), waits for the
answers and reads the process's peak resident size (VmHWM) before it exits. Checks the goal
(every case under 256 MiB) and exits 1 when one is missed. Each peak is shown beside the
idle floor: the peak of the same server answering one ping.

Then bursts: call_api calls of 4 MiB of inputs in the shapes that cost the most per byte,
and calls of another tool with a 4 MiB text, 1, 8 and 32 at once, each held by the backend
until the whole burst has arrived (as a slow backend would hold them; --prompt-backend
answers each at once instead, to compare with a build whose large calls wait on one
another). For each, the peak over idle and the resident size over idle 20 s after the last
answer, where idle is the same process's resident size after one small call (so libcurl and
its connection are in both). Goal: every peak at most 256 MiB over idle, and back within
32 MiB of idle by then.

Then bursts in a row: for each shape, 32 calls at once four times over on one process,
each burst sent 20 s after the last answer of the one before, and the resident size over
idle 20 s after each burst's last answer: what each burst leaves behind, the first on a
fresh process and the later ones on memory an earlier burst freed. Goal: within 8 MiB of
idle after every burst.

The backend is a small loopback HTTP server in this script that answers every route the
cases use with the reply the case gives. The temporary URL cases find a 60 MiB stand-in for
the tunnel client (a shell script that sleeps) in the cache with its digest record, as a
warm cache holds it, so they download nothing; the stand-in runs as the client would.
Nothing here runs in CI.

Usage: bench/mcp_serve_memory_bench.py [--worker PATH] [--vs PATH] [--repeat N] [--only TEXT]
                                      [--settle S] [--prompt-backend]
Build first: cmake --preset release && cmake --build --preset release --target quorbel-worker-next
"""
import argparse
import hashlib
import http.server
import json
import os
import subprocess
import sys
import tempfile
import statistics
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RELEASE = os.path.join(ROOT, "build", "release")
GOAL_MIB = 256
FRAME_LIMIT = 8 << 20
JSON_REPLY_LIMIT = 16 << 20
RAW_REPLY_LIMIT = 128 << 20
ANSWER_TIMEOUT_S = 120
CLIENT_STAND_IN_BYTES = 60 << 20
# How long the backend holds the reply of one large call while the others arrive: long
# enough for all of them to be read and at work or waiting.
HOLD_S = 3
BURST_GOAL_MIB = 256
SETTLED_GOAL_MIB = 32
SETTLE_S = 20
BURST_SIZES = [1, 8, 32]
BURST_INPUT_BYTES = 4 << 20
# Bursts in a row on one process, and how many calls each.
SERIES_BURSTS = 4
SERIES_CALLS = 32
SERIES_GOAL_MIB = 8
# How long the backend holds a burst's requests for the rest of it at most.
GATHER_TIMEOUT_S = 60
# The agent session whose input requests the backend gathers as it does /bench/gather.
GATHERED_SESSION = "gathered"

INIT = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
        "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                   "clientInfo": {"name": "mcp_serve_memory_bench", "version": "1"}}}


def filled(unit, size):
    """A JSON array of `unit` repeated to about `size` bytes: the most values per byte."""
    count = max(1, (size - 2) // (len(unit) + 1))
    return "[" + ",".join([unit] * count) + "]"


def one_member_objects(count):
    """A JSON array of `count` objects of one member each: 2^19 of them are about 4 MB, and
    with their commas as many elements as a peer's JSON may have."""
    return "[" + ",".join(['{"a":1}'] * count) + "]"


def nested(depth):
    return "[" * depth + "]" * depth


def numbered_members(size, unit, prefix=""):
    """A JSON object of members named `prefix` and "0", "1", ... whose values are `unit`, to
    about `size` bytes: every name differs, so none is dropped as a duplicate."""
    members, length, number = [], 2, 0
    while length < size:
        member = '"%s%d":%s' % (prefix, number, unit)
        members.append(member)
        length += len(member) + 1
        number += 1
    return "{" + ",".join(members) + "}"


def same_name_members(size, member):
    """A JSON object of `member` repeated to about `size` bytes: every member has one name."""
    count = max(1, (size - 2) // (len(member) + 1))
    return "{" + ",".join([member] * count) + "}"


def in_k(make):
    """Inputs {"k": <what make gives>} of about `size` bytes."""
    return lambda size: '{"k":%s}' % make(size - 6)


def call_api_burst(make):
    """call_api calls to the endpoint that gathers a burst, with inputs of about `size` bytes
    from `make`: the frames of a burst of `copies`."""
    return lambda size, copies: raw_call_api(make(size), copies, "gather")


def long_prompt_burst(size, copies):
    """send_input_to_agent_session calls with a prompt of about `size` bytes, to the session
    whose input the backend gathers: a long text in an argument the tool reads itself."""
    prompt = "x" * (size - 64)
    return ['{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":'
            '"send_input_to_agent_session","arguments":{"session_id":"%s","prompt":"%s"}}}'
            % (7 + number, GATHERED_SESSION, prompt) for number in range(copies)]


# Bursts of calls of about `size` bytes each: (shape, frames of `copies` such calls). Most are
# call_api inputs of many small values, the costliest shapes per byte on the way to the body,
# each within the 2^20 elements a peer's JSON may have.
BURST_SHAPES = [
    ('distinct names {"k":{"a0":0,...}}',
     call_api_burst(in_k(lambda size: numbered_members(size, "0", "a")))),
    ('array of small objects {"k":[{"a":1},...]}',
     call_api_burst(in_k(lambda size: one_member_objects(min(2**19 - 64, size // 8))))),
    ('nested small objects {"k":{"0":{"a":0},...}}',
     call_api_burst(in_k(lambda size: numbered_members(size, '{"a":0}')))),
    ('escaped names {"k":{"\\u00610":0,...}}',
     call_api_burst(in_k(lambda size: numbered_members(size, "0", "\\u0061")))),
    ('duplicates {"k":{"":0,"":0,...}}',
     call_api_burst(in_k(lambda size: same_name_members(size, '"":0')))),
    ("send_input_to_agent_session, one long prompt", long_prompt_burst),
]


def raw_call_api(inputs_text, copies, endpoint="post"):
    """`copies` call_api frames, each its own id, with the inputs as the text given (a dict
    could not hold duplicate names)."""
    return ['{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"call_api",'
            '"arguments":{"api_id":"bench","endpoint_id":"%s","inputs":%s}}}'
            % (7 + number, endpoint, inputs_text) for number in range(copies)]


def call_api(endpoint, inputs=None, api="bench"):
    return {"name": "call_api",
            "arguments": {"api_id": api, "endpoint_id": endpoint, "inputs": inputs or {}}}


class Backend(http.server.ThreadingHTTPServer):
    """Answers GET /apis/<id> with the catalogue entry, POST /storage/token with a token, a
    task's attachment listing with one file, and every other request with the current
    case's reply."""
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.reservations = 0
        self.lock = threading.Lock()
        self.reply = b"{}"
        self.content_type = "application/json"
        self.status = None  # The status of the case's reply; None: the route's usual one.
        # /bench/gather holds each request until this many have arrived.
        self.gathered = 0
        self.gather_target = 1
        self.gather_cond = threading.Condition()

    def handle_error(self, request, client_address):
        pass  # A client that stops reading a failure's long body is expected.


class Handler(http.server.BaseHTTPRequestHandler):
    CATALOG = json.dumps({"id": "bench", "endpoints": [
        {"id": "echo", "method": "GET", "path": "/bench/echo"},
        {"id": "hold", "method": "POST", "path": "/bench/hold"},
        {"id": "gather", "method": "POST", "path": "/bench/gather"},
        {"id": "post", "method": "POST", "path": "/bench/post"},
        {"id": "list", "method": "GET", "path": "/bench/storage"},
        {"id": "download", "method": "GET", "path": "/bench/storage"}]}).encode()
    TUNNEL_CATALOG = json.dumps({"id": "temporary-url", "endpoints": [
        {"id": "create", "method": "POST", "path": "/me/temporary-urls"}]}).encode()

    def log_message(self, *args):
        pass

    def answer(self, body, content_type="application/json", status=200):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def route(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path.startswith("/apis/temporary-url"):
            return self.answer(self.TUNNEL_CATALOG)
        if self.path.startswith("/apis/"):
            return self.answer(self.CATALOG)
        if self.path == "/me/temporary-urls":
            with self.server.lock:
                self.server.reservations += 1
                number = self.server.reservations
            return self.answer(json.dumps({"reservation_id": "r%d" % number, "local_port": 8080,
                                           "ttl_minutes": 5, "url": "https://x"}).encode())
        if self.path == "/me/tunnel/config":
            reservation = json.loads(body)["reservation_id"]
            return self.answer(json.dumps({"server": "127.0.0.1:7000", "token": "t",
                                           "subdomain": "bench%s" % reservation[1:].zfill(3),
                                           "domain": "example.test"}).encode())
        if self.path == "/bench/hold":
            time.sleep(HOLD_S)
        if self.path in ("/bench/gather", "/me/sessions/%s/input" % GATHERED_SESSION):
            with self.server.gather_cond:
                self.server.gathered += 1
                self.server.gather_cond.notify_all()
                self.server.gather_cond.wait_for(
                    lambda: self.server.gathered >= self.server.gather_target, GATHER_TIMEOUT_S)
        if self.path.startswith("/storage/token"):
            return self.answer(b'{"access_token":"storage-token"}')
        if self.path.endswith("/attachments"):
            return self.answer(b'[{"file_id": "f1", "name": "big.bin"}]')
        status = 207 if self.command == "PROPFIND" else 200
        self.answer(self.server.reply, self.server.content_type, self.server.status or status)

    do_GET = do_POST = do_PROPFIND = route


def cases(workdir):
    """(name, tool call params, a raw frame or a list of them sent in order, backend reply,
    reply content type[, calls sent at once[, reply status]])."""
    big_args = filled("{}", FRAME_LIMIT - 4096)
    frame = json.dumps({"jsonrpc": "2.0", "id": 7, "method": "tools/call",
                        "params": {"name": "search_apis", "arguments": {"query": "x"}}})
    frame = frame.replace('{"query": "x"}', '{"query": "x", "extra": %s}' % big_args)
    multistatus = ('<?xml version="1.0"?><d:multistatus xmlns:d="DAV:">' +
                   "<d:response><d:href>/f</d:href></d:response>" * (RAW_REPLY_LIMIT // 44) +
                   "</d:multistatus>").encode()[:RAW_REPLY_LIMIT]
    objects = json.loads(one_member_objects(2**19 - 64))
    many_args = {"name": "search_apis", "arguments": {"query": "x", "extra": objects}}
    # Takes the large-call place with 4 MB of inputs and keeps it while its backend request
    # is held; the calls after it wait for the place.
    holder = call_api("hold", {"blob": objects})
    tunnel = call_api("create", {"local_port": 8080}, "temporary-url")
    return [
        ("idle: one ping", [], b"[]", "application/json", 0),
        ("tool arguments: 8 MiB of empty objects", frame, b"[]", "application/json"),
        ("tool arguments: 4 MB, 2^19 objects, 1 call", many_args, b"[]", "application/json"),
        ("tool arguments: 4 MB, 2^19 objects, 8 at once", many_args, b"[]",
         "application/json", 8),
        ("call_api inputs: 4 MB, 2^19 objects, 1 call", call_api("post", {"blob": objects}),
         b"{}", "application/json"),
    ] + [
        ("place held, 15 calls of 4 MB arguments waiting", [holder] + [many_args] * 15, b"[]",
         "application/json"),
        ("backend reply: 4 MB, 2^19 objects, 1 call", call_api("echo"),
         one_member_objects(2**19).encode(), "application/json"),
        ("backend reply: 4 MB, 2^19 objects, 8 at once", call_api("echo"),
         one_member_objects(2**19).encode(), "application/json", 8),
        ("temporary URL, 60 MiB client cached, 1 call", tunnel, b"{}", "application/json"),
        ("temporary URL, 60 MiB client cached, 8 at once", tunnel, b"{}", "application/json",
         8),
        ("backend 500: 100 MiB of control bytes, 3 at once", call_api("download", {
            "storage_path": "/big.bin", "destination": os.path.join(workdir, "fail.bin")},
                                                               "storage"),
         b"\x01" * (100 << 20), "application/octet-stream", 3, 500),
        ("backend reply: 16 MiB of empty objects", call_api("echo"),
         filled("{}", JSON_REPLY_LIMIT - 16).encode(), "application/json"),
        ("backend reply: 16 MiB of empty strings", call_api("echo"),
         filled('""', JSON_REPLY_LIMIT - 16).encode(), "application/json"),
        # The most elements accepted: 2^19 objects and the commas between them.
        ("backend reply: 2^19 empty objects", call_api("echo"),
         filled("{}", (2**19 - 1) * 3 + 2).encode(), "application/json"),
        ("backend reply: nested 9990 deep", call_api("echo"), nested(9990).encode(),
         "application/json"),
        ("storage listing: 128 MiB", call_api("list", {"path": "/"}, "storage"), multistatus,
         "application/xml"),
        ("storage download: 128 MiB", call_api("download", {
            "storage_path": "/big.bin", "destination": os.path.join(workdir, "big.bin")},
                                               "storage"),
         b"x" * RAW_REPLY_LIMIT, "application/octet-stream"),
        ("task attachment download: 128 MiB", call_api("download", {
            "task_id": "t", "file_id": "f1", "destination": os.path.join(workdir, "task.bin")},
                                                       "task-files"),
         b"x" * RAW_REPLY_LIMIT, "application/octet-stream"),
    ]


def cache_client_stand_in(home):
    """The warm cache: a 60 MiB stand-in for the tunnel client and its digest record."""
    cache = os.path.join(home, ".cache", "quorbel")
    os.makedirs(cache, mode=0o700, exist_ok=True)
    script = b"#!/bin/sh\nexec sleep 600\n"
    client = script + b"#" * (CLIENT_STAND_IN_BYTES - len(script) - 1) + b"\n"
    path = os.path.join(cache, "frpc")
    with open(path, "wb") as out:
        out.write(client)
    os.chmod(path, 0o700)
    with open(path + ".sha256", "w") as out:
        out.write(hashlib.sha256(client).hexdigest())


def status_mib(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return float("nan")


def peak_mib(pid):
    return status_mib(pid, "VmHWM")


def frames_of(request, copies):
    if isinstance(request, list):
        requests = request
    else:
        requests = [request] * copies
    frames = []
    for number, one in enumerate(requests):
        if isinstance(one, str):
            frames.append(one)
        else:
            frames.append(json.dumps({"jsonrpc": "2.0", "id": 7 + number,
                                      "method": "tools/call", "params": one}))
    return frames


def run_case(worker, env, workdir, request, copies=1):
    frames = frames_of(request, copies)
    process = subprocess.Popen([worker, "mcp-serve"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                               cwd=workdir)
    watchdog = threading.Timer(ANSWER_TIMEOUT_S, process.kill)
    watchdog.start()
    try:
        process.stdin.write((json.dumps(INIT) + "\n").encode())
        process.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        if not frames:
            frames = ['{"jsonrpc":"2.0","id":7,"method":"ping"}']
        for frame in frames:
            process.stdin.write((frame + "\n").encode())
        process.stdin.flush()
        answer = b""
        for _ in range(1 + len(frames)):
            answer = process.stdout.readline()
        peak = peak_mib(process.pid)
        try:
            summary = json.loads(answer)["result"]["content"][0]["text"]
        except (ValueError, KeyError, IndexError, TypeError):
            summary = answer[:200].decode(errors="replace")
        return peak, len(answer), " ".join(summary.split())
    finally:
        process.stdin.close()
        process.wait()
        watchdog.cancel()


def answer_text(line):
    try:
        return json.loads(line)["result"]["content"][0]["text"]
    except (ValueError, KeyError, IndexError, TypeError):
        return line[:200].decode(errors="replace")


def run_burst(worker, env, workdir, backend, frames, settle_s, bursts=1):
    """`bursts` bursts of the calls `frames`, one after another on a fresh process: (peak
    over idle, [resident size over idle `settle_s` after each burst's last answer], the last
    answer's text)."""
    process = subprocess.Popen([worker, "mcp-serve"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                               cwd=workdir)
    watchdog = threading.Timer((ANSWER_TIMEOUT_S + settle_s) * bursts, process.kill)
    watchdog.start()
    try:
        process.stdin.write((json.dumps(INIT) + "\n").encode())
        process.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        # One small call first: libcurl and the backend's connection belong to idle.
        process.stdin.write((raw_call_api("{}", 1)[0] + "\n").encode())
        process.stdin.flush()
        for _ in range(2):
            process.stdout.readline()
        idle = status_mib(process.pid, "VmRSS")
        settled = []
        answer = b""
        for _ in range(bursts):
            with backend.gather_cond:
                backend.gathered = 0
            for frame in frames:
                process.stdin.write((frame + "\n").encode())
            process.stdin.flush()
            for _ in frames:
                answer = process.stdout.readline()
            time.sleep(settle_s)
            settled.append(status_mib(process.pid, "VmRSS") - idle)
        peak = peak_mib(process.pid)
        return peak - idle, settled, " ".join(answer_text(answer).split())
    finally:
        process.stdin.close()
        process.wait()
        watchdog.cancel()


def run_bursts(args, workers, env, workdir, backend):
    """The burst table; the number of bursts that missed a goal."""
    missed = 0
    print()
    print("bursts of calls with %.0f MiB of inputs each, the backend %s" % (
        BURST_INPUT_BYTES / (1 << 20), "answering each at once" if args.prompt_backend else
        "holding each burst's requests until all have arrived"))
    print("MiB over idle: median and range of %d runs per worker, run in turn; resident "
          "size %d s after the last answer" % (args.repeat, args.settle))
    heading = "".join("  %-19s  %-19s" % ("peak" if n == 0 else "vs peak",
                                          "after" if n == 0 else "vs after")
                      for n in range(len(workers)))
    print("%-46s%5s%s  %s" % ("shape", "calls", heading, "the answer's text begins"))
    for shape, make in BURST_SHAPES:
        for copies in BURST_SIZES:
            name = "burst %s, %d at once" % (shape, copies)
            if args.only not in name:
                continue
            backend.gather_target = 1 if args.prompt_backend else copies
            peaks = [[] for _ in workers]
            settled = [[] for _ in workers]
            for _ in range(args.repeat):
                for number, worker in enumerate(workers):
                    peak, after, summary = run_burst(worker, env, workdir, backend,
                                                     make(BURST_INPUT_BYTES, copies),
                                                     args.settle)
                    peaks[number].append(peak)
                    settled[number].append(after[0])
            missed += max(peaks[0]) > BURST_GOAL_MIB or max(settled[0]) > SETTLED_GOAL_MIB
            columns = "".join("  %s  %s" % (spread(peaks[n]), spread(settled[n]))
                              for n in range(len(workers)))
            print("%-46s%5d%s  %s" % (shape, copies, columns, summary[:40]))
    return missed


def run_series(args, workers, env, workdir, backend):
    """The table of bursts in a row; the number of series in which a burst missed the goal."""
    missed = 0
    print()
    print("%d bursts in a row of %d calls with %.0f MiB of inputs each, on one process" % (
        SERIES_BURSTS, SERIES_CALLS, BURST_INPUT_BYTES / (1 << 20)))
    print("MiB over idle %d s after each burst's last answer: median and range of %d runs per "
          "worker, run in turn" % (args.settle, args.repeat))
    print("%-46s%-7s%s" % ("shape", "worker", "".join(
        "  %-19s" % ("after burst %d" % (burst + 1)) for burst in range(SERIES_BURSTS))))
    backend.gather_target = 1 if args.prompt_backend else SERIES_CALLS
    for shape, make in BURST_SHAPES:
        if args.only not in "bursts in a row %s" % shape:
            continue
        settled = [[[] for _ in range(SERIES_BURSTS)] for _ in workers]
        for _ in range(args.repeat):
            for number, worker in enumerate(workers):
                _, after, _ = run_burst(worker, env, workdir, backend,
                                        make(BURST_INPUT_BYTES, SERIES_CALLS), args.settle,
                                        SERIES_BURSTS)
                for burst, kept in enumerate(after):
                    settled[number][burst].append(kept)
        missed += any(max(kept) > SERIES_GOAL_MIB for kept in settled[0])
        for number in range(len(workers)):
            print("%-46s%-7s%s" % (shape if number == 0 else "", "worker" if number == 0 else "vs",
                                   "".join("  %s" % spread(kept) for kept in settled[number])))
    return missed


def spread(values):
    return "%7.1f %5.1f-%-5.1f" % (statistics.median(values), min(values), max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--worker", default=os.path.join(
        RELEASE, "src", "cmd", "quorbel-worker-next", "quorbel-worker-next"))
    parser.add_argument("--vs", help="another build of the worker, run in turn with --worker")
    parser.add_argument("--repeat", type=int, default=5, help="runs of each case per worker")
    parser.add_argument("--only", default="", help="only the cases whose name holds this text")
    parser.add_argument("--settle", type=int, default=SETTLE_S,
                        help="seconds after a burst's last answer to read the resident size")
    parser.add_argument("--prompt-backend", action="store_true",
                        help="the backend answers each burst's calls at once")
    args = parser.parse_args()
    workers = [os.path.abspath(args.worker)] + ([os.path.abspath(args.vs)] if args.vs else [])
    for worker in workers:
        if not os.access(worker, os.X_OK):
            sys.exit("build the worker first: %s" % worker)
    backend = Backend()
    threading.Thread(target=backend.serve_forever, daemon=True).start()
    missed = 0
    with tempfile.TemporaryDirectory() as home, tempfile.TemporaryDirectory() as workdir:
        with open(os.path.join(home, "config.json"), "w") as config:
            json.dump({"api_url": "http://127.0.0.1:%d" % backend.server_address[1],
                       "token": "tok"}, config)
        cache_client_stand_in(home)
        env = dict(os.environ, QUORBEL_HOME=home, HOME=home)
        print("load average: %.2f %.2f %.2f" % os.getloadavg())
        print("peak MiB: median and range of %d runs per worker, run in turn" % args.repeat)
        heading = "".join("  %-19s" % ("worker" if n == 0 else "vs") for n in range(len(workers)))
        print("%-50s%s  %s" % ("input", heading, "the answer's text begins"))
        for name, request, reply, content_type, *rest in cases(workdir):
            if args.only not in name and not name.startswith("idle"):
                continue
            copies = rest[0] if rest else 1
            backend.reply, backend.content_type = reply, content_type
            backend.status = rest[1] if len(rest) > 1 else None
            peaks = [[] for _ in workers]
            for _ in range(args.repeat):
                for number, worker in enumerate(workers):
                    peak, size, summary = run_case(worker, env, workdir, request, copies)
                    peaks[number].append(peak)
            missed += not max(peaks[0]) < GOAL_MIB
            print("%-50s%s  %s" % (name, "".join("  %s" % spread(p) for p in peaks),
                                   summary[:60]))
        backend.reply, backend.content_type, backend.status = b"{}", "application/json", None
        missed_bursts = run_bursts(args, workers, env, workdir, backend)
        missed_series = run_series(args, workers, env, workdir, backend)
    backend.shutdown()
    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    print("goal: every peak under %d MiB: %s" % (GOAL_MIB, "met" if not missed else "NOT met"))
    print("goal: every burst at most %d MiB over idle, and within %d MiB of idle %d s after: %s"
          % (BURST_GOAL_MIB, SETTLED_GOAL_MIB, args.settle,
             "met" if not missed_bursts else "NOT met"))
    print("goal: within %d MiB of idle %d s after each of %d bursts in a row: %s"
          % (SERIES_GOAL_MIB, args.settle, SERIES_BURSTS,
             "met" if not missed_series else "NOT met"))
    return 1 if missed or missed_bursts or missed_series else 0


if __name__ == "__main__":
    sys.exit(main())
