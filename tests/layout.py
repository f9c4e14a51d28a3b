#!/usr/bin/env python3
"""Checks that each room of src/ includes only what CONTRIBUTING.md's map allows it.

Usage: layout.py [SOURCE_DIR]. Prints every include that breaks the map and exits with 1 if any does.
"""
import pathlib
import re
import sys

# Per room, the prefixes of the project headers that its files may include ("platform.h" is the
# interface itself); the entries may include the core too.
ALLOWED = {
    "core": ("platform.h", "core/"),
    "wildcard": ("wildcard/",),
    "windows": ("platform.h", "windows/"),
    "posix": ("platform.h", "posix/", "wildcard/"),
}
ENTRIES = {"src/posix/main.cpp", "src/windows/entry.cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def faults(top):
    src = top / "src"
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".h") or not path.is_file():
            continue
        name = path.relative_to(top).as_posix()
        parts = path.relative_to(src).parts
        allowed = () if len(parts) == 1 else ALLOWED.get(parts[0])
        if allowed is None:
            yield f"{name}: a source outside the rooms {sorted(ALLOWED)}"
            continue
        if name in ENTRIES:
            allowed += ("core/",)
        for header in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if not header.startswith(allowed):
                yield f'{name}: includes "{header}", which its room may not'
            elif not (src / header).is_file():
                yield f'{name}: includes "{header}", which is not under src/'


def main():
    top = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    found = list(faults(top.resolve()))
    for fault in found:
        print(fault)
    if not found:
        print("every room includes only what the map allows")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
