#!/usr/bin/env python3
"""Writes one C++ source holding the `Example:` block of every public header.

Usage: header_examples.py INCLUDE_DIR OUTPUT.cpp

Every header below INCLUDE_DIR/qev must open with a comment holding a line
`// Example:` followed by the example's lines, each indented by three spaces
after the `//`. Each example becomes the body of a function of its own, with
`base` (a directory) in scope, so that compiling the output checks every
example against the headers as installed. A header without an example is an
error.
"""
import pathlib
import sys

MAX_HEADER_BYTES = 1 << 20


def example_of(text):
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("#"):
            return None  # the opening comment ended without an example
        if line.rstrip() == "// Example:":
            body = []
            for more in lines[i + 1:]:
                if more.startswith("//   "):
                    body.append(more[5:])
                else:
                    break
            return body or None
    return None


def main():
    include_dir, output = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    headers = sorted(p for p in (include_dir / "qev").rglob("*.hpp") if p.is_file())
    missing, functions, includes = [], [], []
    for index, header in enumerate(headers):
        name = header.relative_to(include_dir).as_posix()
        if header.stat().st_size > MAX_HEADER_BYTES:
            missing.append(name)
            continue
        body = example_of(header.read_text(encoding="utf-8"))
        if body is None:
            missing.append(name)
            continue
        includes.append(f"#include <{name}>")
        functions.append(
            f"// {name}\n"
            f"[[maybe_unused]] void example_{index}([[maybe_unused]] const std::filesystem::path& base) {{\n"
            + "".join(f"  {line}\n" if line else "\n" for line in body)
            + "}\n")
    if missing:
        for name in missing:
            print(f"{name}: no `// Example:` block in its opening comment", file=sys.stderr)
        return 1
    standard = ["chrono", "cstdint", "filesystem", "iostream", "optional", "string",
                "system_error", "vector"]
    output.write_text(
        "// Written by scripts/header_examples.py: the public headers' examples.\n"
        + "".join(f"#include <{h}>\n" for h in standard) + "\n"
        + "\n".join(includes) + "\n\nnamespace {\n\n" + "\n".join(functions)
        + "\n}  // namespace\n",
        encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
