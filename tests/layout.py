#!/usr/bin/env python3
"""Checks the includes of src/ against the map in CONTRIBUTING.md's "Source map", so that the map cannot drift.

Usage: layout.py [SOURCE_DIR]. Prints every fault and exits with 1 if there is any.

The map has two tables. The first gives, per folder of src/ (`core/`, `posix/` ...), the prefixes of the project
headers that its files may include; one followed by "(NAME only)" only the file NAME. The second gives the
POSIX layer's rooms (X.cpp and X.h of src/posix/), the rooms each calls and the file of tests/posix/ that tests
it. An include of another room's header is a call: every call must be in the table, every call in the table
must be made, every source of src/posix/ must belong to a room of the table (posix.h is everyone's), and every
room and test file that the table names must be there.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
CODE = re.compile(r"`([^`]+)`(?:\s*\((\S+) only\))?")
SHARED = "posix.h"


def tables(text):
    """Each Markdown table of the "## Source map" section: a list of rows, each a dict by header."""
    section = re.search(r"^## Source map\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    if not section:
        return []
    found = []
    lines = section.group(1).split("\n")
    for index, line in enumerate(lines):
        if line.startswith("|") and index + 1 < len(lines) and re.fullmatch(r"\|(\s*-+\s*\|)+", lines[index + 1]):
            header = [cell.strip() for cell in line.strip("|").split("|")]
            rows = []
            for row in lines[index + 2:]:
                if not row.startswith("|"):
                    break
                rows.append(dict(zip(header, [cell.strip() for cell in row.strip("|").split("|")])))
            found.append((header, rows))
    return found


def read_map(text):
    """(allowed, rooms): per folder, [(prefix, only-file or None)]; per POSIX room, (calls, tests file)."""
    allowed, rooms = {}, {}
    for header, rows in tables(text):
        if header[:1] == ["room"] and "may include" in header:
            for row in rows:
                folder = CODE.fullmatch(row["room"])
                if folder:
                    allowed[folder.group(1).rstrip("/")] = CODE.findall(row["may include"])
        elif header[:1] == ["room"] and "calls" in header:
            for row in rows:
                room = CODE.fullmatch(row["room"])
                if room:
                    calls = {name for name, _ in CODE.findall(row["calls"])}
                    rooms[room.group(1)] = (calls, row.get("tests", ""))
    return allowed, rooms


def includes(path):
    return INCLUDE.findall(path.read_text(encoding="utf-8"))


def faults(top, text):
    src = top / "src"
    allowed, rooms = read_map(text)
    if not allowed or not rooms:
        yield "CONTRIBUTING.md's Source map has no table of folders (may include) or of the POSIX rooms (calls)"
        return
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".h") or not path.is_file():
            continue
        name = path.relative_to(top).as_posix()
        parts = path.relative_to(src).parts
        if len(parts) == 1:
            continue  # platform.h, the interface
        if parts[0] not in allowed:
            yield f"{name}: a source outside the folders of the map, {sorted(allowed)}"
            continue
        for header in includes(path):
            if not any(header.startswith(prefix) and only in ("", path.name) for prefix, only in allowed[parts[0]]):
                yield f'{name}: includes "{header}", which its folder may not'
            elif not (src / header).is_file():
                yield f'{name}: includes "{header}", which is not under src/'
    posix = src / "posix"
    seen = set()
    for path in sorted(posix.glob("*.cpp")) + sorted(posix.glob("*.h")):
        if path.name == SHARED:
            continue
        room = path.stem
        seen.add(room)
        if room not in rooms:
            yield f"src/posix/{path.name}: a room that the map's table of the POSIX rooms does not name"
    for room, (calls, tests) in sorted(rooms.items()):
        if room not in seen:
            yield f"the map names the room {room}, which src/posix/ has no file of"
            continue
        made = set()
        for path in (posix / f"{room}.cpp", posix / f"{room}.h"):
            if not path.is_file():
                continue
            for header in includes(path):
                other = pathlib.PurePosixPath(header)
                if header.startswith("posix/") and other.name != SHARED and other.stem != room:
                    made.add(other.stem)
                elif header.startswith("wildcard/"):
                    made.add("wildcard")
        for call in sorted(made - calls):
            yield f"src/posix/{room}: calls {call}, which the map does not say"
        for call in sorted(calls - made):
            yield f"the map says that {room} calls {call}, which src/posix/{room} does not include"
        if tests.endswith(".cpp") and not (top / "tests" / "posix" / tests).is_file():
            yield f"the map tests {room} in tests/posix/{tests}, which is not there"


def main():
    top = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent).resolve()
    found = list(faults(top, (top / "CONTRIBUTING.md").read_text(encoding="utf-8")))
    for fault in found:
        print(fault)
    if not found:
        print("every room includes only what CONTRIBUTING.md's map allows, and calls what it says")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
