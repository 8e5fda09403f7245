#!/usr/bin/env python3
"""Installs the peers of the interop tests from the npm registry into a cache folder (the
agent command-line tools that ship there and the official ACP and MCP TypeScript SDKs;
see npm/package.json) and writes a status file that tells the tests, peer by peer, where
it is or why it cannot be used here.

Usage: install_peers.py STATUS_FILE
       install_peers.py --skips STATUS_FILE

Exits 0 whatever could be installed: a peer that is missing is a skip of the tests that
need it, with the reason from the status file. Exits 1 only when the status file cannot
be written. With --skips it prints how many peers were missing and why, for the end of
a test run.
"""
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import npm_cache  # noqa: E402

REGISTRY_WAIT_SECONDS = 20
VERSION_WAIT_SECONDS = 30

# Peer name: (npm package, program in node_modules/.bin, or None for a library).
PEERS = {
    "claude": ("@anthropic-ai/claude-code", "claude"),
    "codex": ("@openai/codex", "codex"),
    "opencode": ("opencode-ai", "opencode"),
    "copilot": ("@github/copilot", "copilot"),
    "acp-sdk": ("@agentclientprotocol/sdk", None),
    "mcp-sdk": ("@modelcontextprotocol/sdk", None),
}


def registry_answers():
    """None when the registry answers `npm ping` in time, else why not."""
    try:
        result = subprocess.run(["npm", "ping"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True,
                                timeout=REGISTRY_WAIT_SECONDS)
    except subprocess.TimeoutExpired:
        return "the npm registry did not answer within %d s" % REGISTRY_WAIT_SECONDS
    if result.returncode != 0:
        return "the npm registry did not answer: %s" % first_line(result.stderr)
    return None


def first_line(text):
    lines = [line.strip() for line in (text or "").splitlines() if line.strip()]
    return lines[0] if lines else "(no output)"


def program_status(folder, package, program):
    """The status entry of one installed command-line peer."""
    path = os.path.join(folder, "node_modules", ".bin", program)
    if not os.path.exists(path):
        return {"missing": "npm did not install %s on this machine" % package}
    try:
        result = subprocess.run([path, "--version"], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=VERSION_WAIT_SECONDS)
    except subprocess.TimeoutExpired:
        return {"missing": "%s --version did not end within %d s" % (program, VERSION_WAIT_SECONDS)}
    if result.returncode != 0:
        return {"missing": "%s --version exited %d: %s" % (program, result.returncode,
                                                             first_line(result.stderr))}
    return {"program": os.path.realpath(path), "version": first_line(result.stdout)}


def library_status(folder, package):
    try:
        version = npm_cache.package_version(folder, package)
    except OSError:
        return {"missing": "npm did not install %s" % package}
    return {"folder": os.path.join(folder, "node_modules", *package.split("/")),
            "version": version}


def peer_statuses():
    if not shutil.which("node") or not shutil.which("npm"):
        return {name: {"missing": "node or npm not found (scripts/bootstrap installs them)"}
                for name in PEERS}, None
    unreachable = registry_answers()
    if unreachable:
        return {name: {"missing": unreachable} for name in PEERS}, None
    try:
        folder = npm_cache.install(os.path.join(HERE, "npm"), "interop-peers")
    except RuntimeError as failure:
        return {name: {"missing": str(failure)} for name in PEERS}, None
    statuses = {}
    for name, (package, program) in PEERS.items():
        statuses[name] = (program_status(folder, package, program) if program
                          else library_status(folder, package))
    return statuses, folder


def install(status_file):
    statuses, folder = peer_statuses()
    for name, status in statuses.items():
        if "missing" in status:
            print("%s: not usable here: %s" % (name, status["missing"]))
        else:
            print("%s: %s" % (name, status["version"]))
    with open(status_file + ".tmp", "w") as out:
        json.dump({"node_modules": os.path.join(folder, "node_modules") if folder else "",
                   "peers": statuses}, out, indent=2)
    os.replace(status_file + ".tmp", status_file)


def print_skips(status_file):
    with open(status_file) as status:
        peers = json.load(status)["peers"]
    missing = {name: peer["missing"] for name, peer in peers.items() if "missing" in peer}
    print("interop: %d of %d peers missing, their tests skipped" % (len(missing), len(peers)))
    for name, reason in sorted(missing.items()):
        print("  %s: %s" % (name, reason))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--skips":
        print_skips(sys.argv[2])
    elif len(sys.argv) == 2:
        install(sys.argv[1])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
