"""Starts the fake backend program (tests/support/fake_backend) for a script that drives the
real executable: the SDK client test and the mcp-serve benchmark."""
import subprocess

LISTENING = "fake-backend listening on "


def start(program, token, keep_alive=None, keep_alive_requests=None, threads=None):
    """The started program and the URL it serves on; exits the script when it does not
    start. The caller terminates and waits for it. keep_alive: how many seconds an idle
    connection stays open (the program's default, 1 s, when None); keep_alive_requests: how
    many requests one connection serves (the program's default, 5, when None); threads: how
    many requests it serves at once (the HTTP library's default, eight here, when None)."""
    argv = [program, "--token", token]
    if keep_alive is not None:
        argv += ["--keep-alive", str(keep_alive)]
    if keep_alive_requests is not None:
        argv += ["--keep-alive-requests", str(keep_alive_requests)]
    if threads is not None:
        argv += ["--threads", str(threads)]
    backend = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    line = backend.stdout.readline()
    if not line.startswith(LISTENING):
        backend.kill()
        backend.wait()
        raise SystemExit("fake-backend did not start: %r" % line)
    return backend, line[len(LISTENING):].strip()
