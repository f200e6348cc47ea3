#!/usr/bin/env python3
"""Prints "KEY FILE" for every source under ROOT/src/ and ROOT/tests/support/
(the test-only platform pieces and fault injection) in a compile database,
and for every batch of such sources the build compiles in its unity/
folder (cmake/unity-batches.cmake; the test executables' batches are not
linted, as the tests themselves are not).

    lint_keys.py COMPILE_COMMANDS ROOT TOOL_TEXT

KEY is a SHA-256 over TOOL_TEXT (the linter's version and arguments),
ROOT/.clang-tidy, the file's path relative to ROOT, and the file preprocessed
by its own compile command, comments kept (a NOLINT is one) and line markers
left out (so the clone's path does not count, but every included header's
text does). scripts/lint.sh uses it to
skip files already found clean. A file that does not preprocess gets a key of
its own every time, so it is always checked.
"""
import concurrent.futures
import hashlib
import json
import os
import shlex
import subprocess
import sys


def without_outputs(args):
    """A compile command's arguments less its object and dependency outputs."""
    out = []
    skip = False
    for arg in args:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in ("-c", "-MD", "-MMD"):
            continue
        out.append(arg)
    return out


def preprocess(entry):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out = without_outputs(args)
    result = subprocess.run(out + ["-E", "-P", "-C", "-o", "-"], cwd=entry["directory"],
                            capture_output=True, check=False)
    if result.returncode != 0:
        return os.urandom(32)
    return result.stdout


def main():
    database, root, tool = sys.argv[1], os.path.realpath(sys.argv[2]), sys.argv[3]
    with open(database, encoding="utf-8") as f:
        entries = json.load(f)
    try:
        with open(os.path.join(root, ".clang-tidy"), "rb") as f:
            config = f.read()
    except OSError:
        config = b""
    tops = tuple(os.path.join(root, top) + os.sep for top in ("src", os.path.join("tests", "support")))
    unity = os.path.join(os.path.dirname(os.path.realpath(database)), "unity") + os.sep
    test_batches = tuple(unity + name + os.sep for name in ("qev_tests", "qev_fault_tests"))
    chosen = {}
    for entry in entries:
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        if path.startswith(tops) or (path.startswith(unity) and not path.startswith(test_batches)):
            chosen[path] = entry

    def key(item):
        path, entry = item
        digest = hashlib.sha256()
        for part in (tool.encode(), config, os.path.relpath(path, root).encode(), preprocess(entry)):
            digest.update(len(part).to_bytes(8, "little"))
            digest.update(part)
        return digest.hexdigest(), path

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for digest, path in pool.map(key, sorted(chosen.items())):
            print(digest, path)


if __name__ == "__main__":
    main()
