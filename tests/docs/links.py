#!/usr/bin/env python3
"""Checks that every relative link in the Markdown files of the source tree resolves.

    links.py [FILE.md...]

Each link or image `[text](target)` outside code, in every .md file of the tree (without build/
and .git) or in the files named, must name a file or folder that exists, relative to the file
that holds it; a `#part` after it (or alone, for the file itself) must be the anchor of one of
that Markdown file's headings, as GitHub makes them. Links with a scheme (https:, mailto:) are
not followed.
"""

import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LINK = re.compile(r"!?\[(?:[^\]`]|`[^`]*`)*\]\(([^()\s]*)(?:\s+\"[^\"]*\")?\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")


def prose_lines(text):
    """(line number, line) outside fenced blocks, with inline code blanked out."""
    inside = False
    for number, line in enumerate(text.split("\n"), 1):
        if line.lstrip().startswith("```"):
            inside = not inside
            continue
        if not inside:
            yield number, re.sub(r"`[^`]*`", lambda code: " " * len(code.group(0)), line)


def anchors(path):
    """The anchors GitHub gives the headings of a Markdown file."""
    found = set()
    seen = {}
    for _, line in prose_lines(open(path, encoding="utf-8").read()):
        heading = HEADING.match(line)
        if not heading:
            continue
        slug = re.sub(r"[^\w\- ]", "", heading.group(1).replace("`", "").lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else f"{slug}-{count}")
    return found


def markdown_files():
    for folder, folders, files in os.walk(TOP):
        if folder == TOP:
            folders[:] = [f for f in folders if f not in ("build", ".git")]
        folders.sort()
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.join(folder, name)


def check(path):
    broken = []
    count = 0
    text = open(path, encoding="utf-8").read()
    for number, line in prose_lines(text):
        for link in LINK.finditer(line):
            target = link.group(1)
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue
            count += 1
            file_part, _, anchor = target.partition("#")
            resolved = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
            where = f"{os.path.relpath(path, TOP)}:{number}: {target}"
            if not os.path.exists(resolved):
                broken.append(f"{where}: no {os.path.relpath(resolved, TOP)}")
            elif anchor and not resolved.endswith(".md"):
                broken.append(f"{where}: an anchor into a file that is not Markdown")
            elif anchor and anchor not in anchors(resolved):
                broken.append(f"{where}: {os.path.relpath(resolved, TOP)} has no heading #{anchor}")
    return count, broken


def main():
    files = [os.path.abspath(name) for name in sys.argv[1:]] or list(markdown_files())
    total = 0
    broken = []
    for path in files:
        count, found = check(path)
        total += count
        broken += found
    for line in broken:
        print("FAILED:", line)
    if total == 0:
        print("FAILED: no relative link found at all")
        return 1
    print(f"{total} relative links in {len(files)} Markdown files, {len(broken)} broken")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
