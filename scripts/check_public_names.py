#!/usr/bin/env python3
"""Checks that the installed headers and the documentation name only what is installed.

Usage: check_public_names.py INCLUDE_DIR FILE...

A name such as `platform::duration_text` or `qev::common::json_record::write_pretty`
in a header's comment or in a documentation page is a promise to the reader
that they can use it. Every qualified name whose leading parts are namespaces
of the installed headers must therefore end in a name that the installed
headers declare (a function, type, constant, enumerator or namespace). Names
under other namespaces (std::, the self-check's harness::, case names such
as demo::passes) are not the library's and are left alone.
"""
import pathlib
import re
import sys

MAX_FILE_BYTES = 1 << 20
QUALIFIED = re.compile(r"\b(?:[A-Za-z_]\w*::)+[A-Za-z_]\w*")
NAMESPACE = re.compile(r"^\s*namespace\s+([\w:]+)\s*(?:\{|=)", re.M)
WORD = re.compile(r"[A-Za-z_]\w*")


def read(path):
    if path.stat().st_size > MAX_FILE_BYTES:
        raise SystemExit(f"{path}: larger than {MAX_FILE_BYTES} bytes")
    return path.read_text(encoding="utf-8")


def code_of(text):
    """The text without its comments, so that a name only mentioned does not count."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def main():
    include_dir = pathlib.Path(sys.argv[1])
    headers = sorted(p for p in include_dir.rglob("*.hpp") if p.is_file())
    namespaces, declared = set(), set()
    texts = {}
    for header in headers:
        text = read(header)
        texts[header] = text
        code = code_of(text)
        for match in NAMESPACE.finditer(code):
            namespaces.update(match.group(1).split("::"))
        declared.update(WORD.findall(code))
    declared |= namespaces
    # The package's CMake targets (qev::qev, qev::sqlite3) are installed names too.
    for targets in include_dir.parent.rglob("*Targets.cmake"):
        declared.update(re.findall(r"add_library\(qev::(\w+) ", read(targets)))

    def comment_lines(path, text):
        if path.suffix == ".hpp":
            for number, line in enumerate(text.splitlines(), 1):
                at = line.find("//")
                if at >= 0:
                    yield number, line[at:]
        else:
            yield from enumerate(text.splitlines(), 1)

    failures = []
    sources = [(h, texts[h]) for h in headers]
    sources += [(pathlib.Path(p), read(pathlib.Path(p))) for p in sys.argv[2:]]
    for path, text in sources:
        for number, line in comment_lines(path, text):
            for match in QUALIFIED.finditer(line):
                parts = match.group(0).split("::")
                if not all(part in namespaces for part in parts[:-1]):
                    continue
                if parts[-1] not in declared:
                    failures.append(f"{path}:{number}: names {match.group(0)}, which is not installed")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
