#!/usr/bin/env python3
"""Compiles every batched source on its own, syntax only.

    compile_alone.py COMPILE_COMMANDS BATCHED_COMMANDS ROOT CACHE_DIR JOBS WORD [SKIP...]

COMPILE_COMMANDS is the database of a build configured with QEV_UNITY=OFF,
where every source is its own translation unit; BATCHED_COMMANDS that of a
batched build (cmake/unity-batches.cmake), whose unity/ folder names the
sources of each batched target (sources.txt) and whose batch files tell
which source opens a batch. A source that compiles only thanks to what another source of
its batch included fails here. The sources that open a batch, and those
never batched, are compiled on their own by every build and are left out.
Given a WORD other than "-", only the sources whose text holds it are
compiled (_WIN32, for the Windows build: the other sources are the same on
both systems and the native run compiles them). The batched targets named
as SKIP (their unity/ folders) are left out. A source found to compile is remembered in CACHE_DIR
under a SHA-256 of its compile command (paths of this clone left out) and
its preprocessed text, so a later run compiles only what changed, in this
clone or another. Prints each failure and exits 1 if there was one.
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys

from lint_keys import without_outputs

COMPILER = re.compile(r"(g\+\+|c\+\+|clang\+\+)(-[0-9A-Za-z.]+)?$")


def command_of(entry):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    # A launcher (ccache through `cmake -E env`) comes before the compiler.
    for index, arg in enumerate(args):
        if COMPILER.search(os.path.basename(arg)):
            args = args[index:]
            break
    return without_outputs(args)


def check(entry, root, cache):
    args = command_of(entry)
    cwd = entry["directory"]
    pre = subprocess.run(args + ["-E", "-P", "-o", "-"], cwd=cwd, capture_output=True, check=False)
    key = None
    if pre.returncode == 0:
        digest = hashlib.sha256()
        for arg in args:
            digest.update(arg.replace(root, "<root>").replace(cwd, "<build>").encode() + b"\0")
        digest.update(pre.stdout)
        key = digest.hexdigest()
        if os.path.exists(os.path.join(cache, key)):
            return entry["file"], True, "", False
    result = subprocess.run(args + ["-fsyntax-only"], cwd=cwd, capture_output=True, text=True,
                            check=False)
    ok = result.returncode == 0
    if ok and key:
        with open(os.path.join(cache, key), "w", encoding="utf-8"):
            pass
    return entry["file"], ok, result.stderr, True


def batched_sources(batched_database, skip=()):
    """For each target that compiles batches, but those whose unity/ folder
    is in `skip`, the sources it compiles in batches but not first in theirs."""
    unity = os.path.join(os.path.dirname(os.path.realpath(batched_database)), "unity") + os.sep
    with open(batched_database, encoding="utf-8") as f:
        entries = json.load(f)
    wanted = {}
    for entry in entries:
        batch = os.path.realpath(entry["file"])
        if not batch.startswith(unity):
            continue
        folder = batch[len(unity):].split(os.sep)[0]
        if folder in skip:
            continue
        with open(os.path.join(unity, folder, "sources.txt"), encoding="utf-8") as f:
            listed = {os.path.realpath(line.strip()) for line in f if line.strip()}
        with open(batch, encoding="utf-8") as f:
            included = re.findall(r'^#include "([^"]+)"', f.read(), re.MULTILINE)
        # The sources of this batch, its first one left out.
        mine = {s for s in listed for inc in included[1:] if s.endswith("/" + inc)}
        wanted.setdefault(target_of(entry), set()).update(mine)
    return wanted


def target_of(entry):
    """The target an entry of the unbatched database compiles for."""
    found = re.search(r"CMakeFiles/([^/]+)\.dir/", entry.get("output", "") or entry.get("command", ""))
    return found.group(1) if found else None


def main():
    database, batched_database = sys.argv[1], sys.argv[2]
    root, cache = os.path.realpath(sys.argv[3]), sys.argv[4]
    jobs = int(sys.argv[5])
    word = sys.argv[6] if sys.argv[6] != "-" else None
    skip = set(sys.argv[7:])
    os.makedirs(cache, exist_ok=True)
    with open(database, encoding="utf-8") as f:
        entries = json.load(f)
    wanted = batched_sources(batched_database, skip)
    chosen = [e for e in entries
              if os.path.realpath(e["file"]) in wanted.get(target_of(e), ())]
    if word:
        chosen = [e for e in chosen if word in open(e["file"], encoding="utf-8").read()]
    failed = 0
    compiled = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for file, ok, errors, fresh in pool.map(lambda e: check(e, root, cache), chosen):
            compiled += fresh
            if not ok:
                failed += 1
                print(f"=== {os.path.relpath(file, root)} does not compile on its own:\n{errors}")
    print(f"compile alone: {len(chosen) - failed} of {len(chosen)} batched sources compile on their "
          f"own ({compiled} compiled, the others unchanged since)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
