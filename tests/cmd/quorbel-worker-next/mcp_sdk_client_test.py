#!/usr/bin/env python3
"""Drives the real `mcp-serve` with the official MCP TypeScript SDK client.

Usage: mcp_sdk_client_test.py WORKER FAKE_BACKEND

The SDK is installed from the npm registry into a cache folder (scripts/npm_cache.py) the
first time; scripts/bootstrap installs Debian's nodejs and npm where node is missing. The
worker runs with a config.json fixture that points at a fake backend program started here.
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import fake_backend  # noqa: E402
import npm_cache  # noqa: E402


def main():
    worker, fake_backend_program = sys.argv[1], sys.argv[2]
    folder = npm_cache.install(os.path.join(HERE, "mcp_sdk_client"), "mcp-sdk-client")
    backend, url = fake_backend.start(fake_backend_program, "tok")
    try:
        with tempfile.TemporaryDirectory() as home:
            with open(os.path.join(home, "config.json"), "w") as config:
                json.dump({"api_url": url, "token": "tok"}, config)
            env = dict(os.environ, QUORBEL_HOME=home)
            for name in ("QUORBEL_API_URL", "QUORBEL_TOKEN", "QUORBEL_RUNTIME_SESSION_ID"):
                env.pop(name, None)
            print("MCP TypeScript SDK %s" % npm_cache.package_version(
                folder, "@modelcontextprotocol/sdk"), flush=True)
            result = subprocess.run(["node", os.path.join(folder, "client.mjs"), worker], env=env,
                                    timeout=120)
            return result.returncode
    finally:
        backend.terminate()
        backend.wait()


if __name__ == "__main__":
    sys.exit(main())
