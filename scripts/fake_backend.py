"""Starts the fake backend program (tests/support/fake_backend) for a script that drives the
real executable: the SDK client test and the mcp-serve benchmark."""
import subprocess

LISTENING = "fake-backend listening on "


def start(program, token):
    """The started program and the URL it serves on; exits the script when it does not
    start. The caller terminates and waits for it."""
    backend = subprocess.Popen([program, "--token", token], stdout=subprocess.PIPE, text=True)
    line = backend.stdout.readline()
    if not line.startswith(LISTENING):
        backend.kill()
        backend.wait()
        raise SystemExit("fake-backend did not start: %r" % line)
    return backend, line[len(LISTENING):].strip()
