#!/usr/bin/env python3
"""Checks that the installed headers show the public contract alone.

Usage: check_header_surface.py INCLUDE_DIR SOURCE_DIR

INCLUDE_DIR holds the installed headers; SOURCE_DIR is the library's source
tree (src), whose `internal/` headers declare what callers must not use. The
code of an installed header (its comments and string literals left out)
fails the check when it
  - names a type or namespace that only an internal header declares
    (`sql::Connection`, the SQL layer's `Usage` codes, `spool_internal`);
  - opens a namespace named `internal`, `*_internal` or `detail`;
  - declares a friend type that no installed header declares (the way a
    class hands its privates to internal code);
  - gives a second name to something of the library: a namespace alias
    (`namespace x = ...;`), a namespace holding nothing but using-declarations
    (an alias namespace, such as an earlier name kept for old callers), a
    using-declaration at namespace scope (`using common::ReadError;`), or a
    type alias that only renames a library type (`using RejectedId =
    id_validate::Rejected;`).
The one exception is the overload set qev::diagnostic of errors.hpp, which
gathers every error's diagnostic() under one name on purpose.

Exit status 0 when every header passes, 1 otherwise (each finding printed on
standard error as FILE:LINE: what), 2 for a usage error.
"""
import pathlib
import re
import sys

MAX_FILE_BYTES = 1 << 20
DECLARED_TYPE = re.compile(
    r"\b(?:class|struct|union|enum(?:\s+class)?)\s+([A-Za-z_]\w*)\s*(?:[{;]|:(?!:)|final\b)")
ALIAS = re.compile(r"\busing\s+([A-Za-z_]\w*)\s*=")
NAMESPACE = re.compile(r"\bnamespace\s+([\w:]+)\s*\{")
WORD = re.compile(r"[A-Za-z_]\w*")
# The gathering of diagnostic() overloads in errors.hpp.
ALLOWED_USING = re.compile(r"^using\s+(?:\w+::)+diagnostic\s*;$")
LITERAL_OR_COMMENT = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"(\w*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def read(path):
    if path.stat().st_size > MAX_FILE_BYTES:
        raise SystemExit(f"{path}: larger than {MAX_FILE_BYTES} bytes")
    return path.read_text(encoding="utf-8")


def code_of(text):
    """The text with comments and literals blanked, its line breaks kept."""
    return LITERAL_OR_COMMENT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def declarations(texts):
    """The type names and the namespace names that `texts` declare."""
    types, namespaces = set(), set()
    for text in texts:
        code = code_of(text)
        types.update(DECLARED_TYPE.findall(code))
        types.update(ALIAS.findall(code))
        for match in NAMESPACE.finditer(code):
            namespaces.update(match.group(1).split("::"))
    return types, namespaces


def statements(code):
    """Each statement and block of `code`, in order, as (line, text, kind,
    index): kind "namespace" for a statement directly in a namespace (or at
    file scope), "other" for one inside a class or function, "open" for the
    opening of a block, and "close" for the end of a namespace, whose index is
    that of its "open" entry. Preprocessor lines are left out."""
    stack = []  # ("namespace", name, line, index of its open entry) or ("other",)
    current, start_line, line = [], 1, 1
    found = []
    for ch in code:
        if ch == "\n":
            line += 1
            if current and "".join(current).lstrip().startswith("#"):
                current = []  # a preprocessor line ends at its line break
                continue
        if not current:
            if ch.isspace():
                continue
            start_line = line
        if ch == ";":
            text = " ".join("".join(current).split()) + ";"
            kind = "namespace" if all(s[0] == "namespace" for s in stack) else "other"
            found.append((start_line, text, kind, len(stack)))
            current = []
        elif ch == "{":
            text = " ".join("".join(current).split())
            match = re.match(r"^namespace\s+([\w:]*)$", text)
            stack.append(("namespace", match.group(1), start_line, len(found)) if match else
                         ("other",))
            found.append((start_line, text + " {", "open", len(stack)))
            current = []
        elif ch == "}":
            if stack:
                opened = stack.pop()
                if opened[0] == "namespace":
                    found.append((opened[2], "namespace " + opened[1], "close", opened[3]))
            current = []
        else:
            current.append(ch)
    return found


def check_header(name, text, internal_types, internal_namespaces, public_types):
    findings = []
    code = code_of(text)
    for number, line in enumerate(code.split("\n"), 1):
        for word in sorted(set(WORD.findall(line))):
            if word in internal_types:
                findings.append(f"{name}:{number}: names the internal type {word}")
            if word in internal_namespaces and re.search(
                    rf"\b{word}\s*::|namespace\s+[\w:]*\b{word}\b", line):
                findings.append(f"{name}:{number}: names the internal namespace {word}")
        for match in NAMESPACE.finditer(line):
            for part in match.group(1).split("::"):
                if part in ("internal", "detail") or part.endswith("_internal"):
                    findings.append(f"{name}:{number}: opens the namespace {part}")
        for match in re.finditer(r"\bnamespace\s+(\w+)\s*=", line):
            findings.append(f"{name}:{number}: namespace alias {match.group(1)}")
        for match in re.finditer(r"\bfriend\s+(?:class|struct|union)\s+([\w:]+)", line):
            if "::" in match.group(1) or match.group(1) not in public_types:
                findings.append(f"{name}:{number}: friend {match.group(1)}, which is not public")

    found = statements(code)
    for index, (number, text, kind, at) in enumerate(found):
        if kind == "close":
            body = [s for s in found[at + 1:index] if s[2] != "close"]
            if body and all(s[1].startswith("using ") for s in body) and not all(
                    ALLOWED_USING.match(s[1]) for s in body):
                findings.append(f"{name}:{number}: {text} holds nothing but other names for "
                                f"things declared elsewhere (an alias namespace)")
            continue
        if kind != "namespace":
            continue
        if text.startswith("using namespace"):
            findings.append(f"{name}:{number}: {text} brings a whole namespace in")
        elif re.match(r"^using\s+[\w:]+\s*;$", text) and "::" in text:
            if not ALLOWED_USING.match(text):
                findings.append(f"{name}:{number}: {text} gives a second name to a library name")
        else:
            match = re.match(r"^using\s+\w+\s*=\s*((?:::)?(?:\w+::)*(\w+))\s*;$", text)
            if match and not match.group(1).startswith(("std::", "::std::")) and (
                    match.group(2) in public_types):
                findings.append(f"{name}:{number}: {text} gives a second name to a library type")
    return findings


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    include_dir, source_dir = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    installed = sorted(p for p in include_dir.rglob("*.hpp") if p.is_file())
    internal = sorted(p for p in source_dir.rglob("*.hpp")
                      if p.is_file() and "internal" in p.relative_to(source_dir).parts)
    if not installed or not internal:
        print(f"no headers under {include_dir}, or no internal ones under {source_dir}",
              file=sys.stderr)
        return 2
    texts = {p: read(p) for p in installed}
    public_types, public_namespaces = declarations(texts.values())
    internal_types, internal_namespaces = declarations(read(p) for p in internal)
    internal_types -= public_types
    internal_namespaces -= public_namespaces
    findings = []
    for path, text in texts.items():
        findings += check_header(path.relative_to(include_dir).as_posix(), text, internal_types,
                                 internal_namespaces, public_types)
    for finding in findings:
        print(finding, file=sys.stderr)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
