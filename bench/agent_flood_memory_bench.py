#!/usr/bin/env python3
"""Memory of the worker (`run`, as users run it, against a local fake backend) through one
turn whose agent floods it, beside its floor: the same worker, tool and fake agent through a
turn that answers in one short piece. Cases, each with the fake agent of its protocol:

  - claude: --claude-lines assistant lines, then the result (fake-claude);
  - codex: --codex-deltas agent-message deltas of one message, then the turn's end
    (fake-codex as the app-server);
  - acp-reply: --acp-updates "agent_message_chunk" updates (fake-acp as copilot);
  - acp-tools: --acp-updates "tool_call_update" updates (fake-acp as copilot).

Each flood's piece of text is about 90 bytes, as a model's streamed tokens come. For every
run the figures are the worker's peak resident size (VmHWM) and what it still holds (VmRSS)
once the turn's terminal commit reached the backend. A case's flood and floor runs
alternate (which goes first alternates too), --repeats times; the medians and the spread
(lowest-highest) are printed with the load average before and after. Nothing here runs in
CI.

Usage: bench/agent_flood_memory_bench.py [--worker PATH] [--fake-backend PATH] [--repeats N]
                                         [--cases NAME,...] [--claude-lines N]
                                         [--codex-deltas N] [--acp-updates N]
Build first: cmake --preset release && cmake --build --preset release --target quorbel-worker-next fake-backend
Run pinned, e.g.: taskset -c 4-7 bench/agent_flood_memory_bench.py
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import fake_backend  # noqa: E402
import worker_idle_bench  # noqa: E402
from worker_idle_bench import (account_token, fake, peak_rss_kib, requests_to,  # noqa: E402
                               wait_for_request)

# A flood takes the worker far longer than the idle benchmark's short turns.
worker_idle_bench.WAIT_SECONDS = 600

RELEASE = os.path.join(ROOT, "build", "release")
WORKER = os.path.join(RELEASE, "src/cmd/quorbel-worker-next/quorbel-worker-next")
FAKE_BACKEND = os.path.join(RELEASE, "tests/support/fake_backend/fake-backend")
FAKE_AGENTS = os.path.join(ROOT, "tests", "support", "fake_agents")
# About what a model streams in one piece.
PIECE = "a streamed piece of the agent's answer, about as long as a model sends at once."
PIECE = (PIECE + " " * 90)[:90]


def rpc_line(message):
    """A frame written as raw text by the fakes: compact JSON and a line feed."""
    return json.dumps(message, separators=(",", ":")) + "\n"


def flood(message, times):
    """A fake's action writing one line `times` times over in one go."""
    return {"raw": rpc_line(message), "repeat": times, "newline": False}


def acp_update(update):
    return {"jsonrpc": "2.0", "method": "session/update",
            "params": {"sessionId": "sess-1", "update": update}}


def acp_chunk(text):
    return acp_update({"sessionUpdate": "agent_message_chunk",
                       "content": {"type": "text", "text": text}})


def acp_case(updates, tools):
    """fake-acp's scenario and the worker's variables for a copilot turn."""
    if updates == 0:
        body = [{"send": acp_chunk("done")}]
    elif tools:
        body = [flood(acp_update({"sessionUpdate": "tool_call_update", "toolCallId": "call-1",
                                  "title": PIECE, "status": "in_progress"}), updates),
                {"send": acp_chunk("done")}]
    else:
        body = [flood(acp_chunk(PIECE), updates)]
    body.append({"respond": {"result": {"stopReason": "end_turn"}}})
    scenario = {"methods": {"session/prompt": [body]}}
    return "copilot", "FAKE_ACP", scenario, {
        "QUORBEL_COPILOT_EXECUTABLE": os.path.join(FAKE_AGENTS, "fake-acp")}


def codex_notification(method, params):
    params = dict(params, threadId="t1")
    return {"method": method, "params": params}


def codex_case(deltas):
    """fake-codex's scenario and the worker's variables for a codex turn."""
    delta = codex_notification("item/agentMessage/delta",
                               {"turnId": "u1", "itemId": "m1", "delta": PIECE})
    body = [{"respond": {"result": {"turn": {"id": "u1"}}}}]
    if deltas > 0:
        body.append(flood(delta, deltas))
        body.append({"send": codex_notification(
            "item/completed", {"turnId": "u1", "item": {"type": "agentMessage", "id": "m1"}})})
    else:
        body.append({"send": codex_notification(
            "item/completed", {"turnId": "u1",
                               "item": {"type": "agentMessage", "id": "m1", "text": "done"}})})
    body.append({"send": codex_notification("turn/completed",
                                            {"turn": {"id": "u1", "status": "completed"}})})
    scenario = {"methods": {
        "thread/start": [[{"respond": {"result": {"thread": {"id": "t1"}}}}]],
        "turn/start": [body]}}
    return "codex", "FAKE_CODEX", scenario, {
        "QUORBEL_CODEX_EXECUTABLE": os.path.join(FAKE_AGENTS, "fake-codex")}


def claude_case(lines):
    """fake-claude's scenario and the worker's variables for a claude turn."""
    turn = [{"echo": True}]
    if lines > 0:
        turn.append({"assistant": PIECE, "times": lines})
    turn.append({"result": "done"})
    return "claude", "FAKE_CLAUDE", {"default_turn": turn}, {
        "QUORBEL_CLAUDE_EXECUTABLE": os.path.join(FAKE_AGENTS, "fake-claude")}


def cases(args):
    """Each case's name and its builder, given the flood's size (0: the floor)."""
    return {
        "claude": (args.claude_lines, claude_case),
        "codex": (args.codex_deltas, codex_case),
        "acp-reply": (args.acp_updates, lambda n: acp_case(n, tools=False)),
        "acp-tools": (args.acp_updates, lambda n: acp_case(n, tools=True)),
    }


def start_command(run, tool, home):
    """The backend's start command of a new session's first turn."""
    session = "s-%d" % run
    return {"id": "%s-c1" % session, "session_id": session, "tool": tool, "model": "m-1",
            "runtime_id": "rt-bench", "worker_route_generation": 1,
            "execution_id": "%s-e1" % session, "execution_revision": 1, "prompt": "go",
            "prompt_origin": "human_chat_v1", "type": "start",
            "dir": os.path.join(home, "quorbel", "sessions", session), "temporary_dir": True,
            "event_cursor_version": "session-event-cursor/v1", "log_epoch": 0, "latest_seq": 0}


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def one_turn(args, url, env, home, run, built):
    """The worker's peak and held resident size (KiB) through one turn, and the status and
    the answer's length (bytes) its terminal commit carried."""
    tool, prefix, scenario, variables = built
    scenario_path = os.path.join(home, "scenario-%d.json" % run)
    with open(scenario_path, "w", encoding="utf-8") as out:
        json.dump(scenario, out)
    env = dict(env, **variables)
    env[prefix + "_SCENARIO"] = scenario_path
    worker = subprocess.Popen([args.worker, "run", "-root", home], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        command = start_command(run, tool, home)
        fake(url, "POST", "/_fake/commands", command)
        commit = "/worker/session-executions/%s/terminal-commit" % command["execution_id"]
        wait_for_request(url, commit, 1)
        figures = peak_rss_kib(worker.pid), rss_kib(worker.pid)
    finally:
        worker.send_signal(signal.SIGTERM)
        worker.wait()
    body = json.loads(requests_to(url, commit)[0]["body"])
    return figures + (body.get("status", ""), len(body.get("final_response", "")))


def spread(values):
    """Median (lowest-highest) in MiB."""
    mib = [value / 1024 for value in values]
    return "%7.1f (%6.1f-%6.1f)" % (statistics.median(mib), min(mib), max(mib))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--worker", default=WORKER)
    parser.add_argument("--fake-backend", default=FAKE_BACKEND)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--cases", default="claude,codex,acp-reply,acp-tools")
    parser.add_argument("--claude-lines", type=int, default=100000)
    parser.add_argument("--codex-deltas", type=int, default=300000)
    parser.add_argument("--acp-updates", type=int, default=300000)
    args = parser.parse_args()
    for program in (args.worker, args.fake_backend):
        if not os.access(program, os.X_OK):
            sys.exit("build it first: %s" % program)
    known = cases(args)
    chosen = args.cases.split(",")
    for name in chosen:
        if name not in known:
            sys.exit("unknown case %r; known: %s" % (name, ", ".join(known)))

    load_before = os.getloadavg()
    figures = {name: {"flood": [], "floor": []} for name in chosen}
    token = account_token()
    backend, url = fake_backend.start(args.fake_backend, token)
    run = 0
    try:
        with tempfile.TemporaryDirectory() as home:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "TMPDIR": home,
                   "QUORBEL_API_URL": url, "QUORBEL_TOKEN": token}
            for repeat in range(args.repeats):
                for name in chosen:
                    size, build = known[name]
                    order = ["floor", "flood"] if repeat % 2 == 0 else ["flood", "floor"]
                    for kind in order:
                        run += 1
                        built = build(size if kind == "flood" else 0)
                        figures[name][kind].append(one_turn(args, url, env, home, run, built))
    finally:
        backend.terminate()
        backend.wait()
    report(args, figures, load_before)


def report(args, figures, load_before):
    print("load average before: %.2f %.2f %.2f, after: %.2f %.2f %.2f"
          % (load_before + os.getloadavg()))
    print("worker `run`, one turn per process, %d runs of each side, interleaved; MiB, median "
          "(lowest-highest)" % args.repeats)
    print("%-10s %-30s %-28s %-28s %-28s %8s  %s" % ("case", "flood", "peak, flood",
                                                     "peak, floor (one piece)",
                                                     "held after the turn, flood", "x floor",
                                                     "flood's commits: status, answer bytes"))
    sizes = {"claude": "%d assistant lines" % args.claude_lines,
             "codex": "%d message deltas" % args.codex_deltas,
             "acp-reply": "%d message chunks" % args.acp_updates,
             "acp-tools": "%d tool-call updates" % args.acp_updates}
    for name, sides in figures.items():
        flood_peaks = [run[0] for run in sides["flood"]]
        floor_peaks = [run[0] for run in sides["floor"]]
        held = [run[1] for run in sides["flood"]]
        answers = sorted({"%s, %d" % (run[2], run[3]) for run in sides["flood"]})
        print("%-10s %-30s %-28s %-28s %-28s %8.2f  %s"
              % (name, sizes[name], spread(flood_peaks), spread(floor_peaks), spread(held),
                 statistics.median(flood_peaks) / statistics.median(floor_peaks),
                 "; ".join(answers)))


if __name__ == "__main__":
    main()
