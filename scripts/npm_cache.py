"""Installs a small npm package folder of this repository (a package.json and its scripts)
into a cache folder outside the repository, once, and again whenever its package.json
changes. Used by the benchmarks and tests that run beside the official MCP SDK."""
import os
import shutil
import subprocess


def cache_root():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "quorbel")


def install(source, name):
    """Copies the files of `source` into the cache folder `name` and runs npm install there
    when its package.json changed or nothing is installed yet. Returns the folder; raises
    RuntimeError when node or npm is missing or the install fails."""
    if not shutil.which("node") or not shutil.which("npm"):
        raise RuntimeError("node or npm not found (scripts/bootstrap installs them)")
    folder = os.path.join(cache_root(), name)
    os.makedirs(folder, exist_ok=True)
    stale = not os.path.isdir(os.path.join(folder, "node_modules"))
    for entry in sorted(os.listdir(source)):
        with open(os.path.join(source, entry), "rb") as src:
            wanted = src.read()
        target = os.path.join(folder, entry)
        current = open(target, "rb").read() if os.path.exists(target) else None
        if current == wanted:
            continue
        stale = stale or entry == "package.json"
        with open(target, "wb") as out:
            out.write(wanted)
    if stale:
        print("installing %s with npm into %s ..." % (name, folder), flush=True)
        result = subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--loglevel=error"],
                                cwd=folder)
        if result.returncode != 0:
            raise RuntimeError("npm install failed in %s" % folder)
    return folder


def package_version(folder, package):
    import json
    path = os.path.join(folder, "node_modules", *package.split("/"), "package.json")
    with open(path) as manifest:
        return json.load(manifest)["version"]
