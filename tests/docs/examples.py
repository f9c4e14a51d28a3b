#!/usr/bin/env python3
"""Runs the README's examples and checks what they print, so that the README stays true.

    examples.py [--readme FILE] [--only WORDS] -- PROGRAM

A fenced block whose info string holds the word `run` is run with sh, each in a scratch copy of
the source tree (without build/ and .git), in the folder named by the word after `run` (the top
when there is none), with PROGRAM on PATH as `append` and LC_ALL=C. Standard output and standard
error together must be the text of the next fenced block, which is marked `output` (exactly that
text) or `output-end` (what the block prints ends with it, after a build's own lines, say).

Then the README's `matches` function, the one that lists what append joins for a pattern, is run
against the program itself over a folder of awkward names (hidden, with brackets, backslashes,
UTF-8 and bytes that are not UTF-8, folders, links, a FIFO), pattern by pattern: the files it
lists, joined, must be the bytes that the program joins.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FENCE = re.compile(r"^```(.*)$")


def blocks(text):
    """Every fenced block: (line number, info words, body)."""
    found = []
    lines = text.split("\n")
    index = 0
    while index < len(lines):
        opening = FENCE.match(lines[index])
        if not opening:
            index += 1
            continue
        start = index
        index += 1
        body = []
        while index < len(lines) and not lines[index].startswith("```"):
            body.append(lines[index])
            index += 1
        if index == len(lines):
            sys.exit(f"examples.py: the block at line {start + 1} has no closing fence")
        found.append((start + 1, opening.group(1).split(), "\n".join(body) + "\n"))
        index += 1
    return found


def examples(text):
    """Each block marked run, with its folder and the output block after it."""
    found = []
    every = blocks(text)
    for position, (line, words, body) in enumerate(every):
        if "run" not in words:
            continue
        after = words[words.index("run") + 1:]
        folder = next((word for word in after if word != "quickstart"), ".")
        following = every[position + 1] if position + 1 < len(every) else None
        if following is None or not {"output", "output-end"} & set(following[1]):
            sys.exit(f"examples.py: the block at line {line} is marked run but no output block follows it")
        found.append((line, folder, body, following[2], "output-end" in following[1]))
    return found


def scratch_copy(destination):
    shutil.copytree(TOP, destination, symlinks=True,
                    ignore=lambda folder, names: [n for n in names if folder == TOP and n in ("build", ".git")])


def run_examples(text, program, only):
    failures = 0
    ran = 0
    for line, folder, body, expected, at_end in examples(text):
        if only and not any(word in body for word in only):
            continue
        ran += 1
        with tempfile.TemporaryDirectory(prefix="append-docs-") as scratch:
            tree = os.path.join(scratch, "tree")
            scratch_copy(tree)
            bin_folder = os.path.join(scratch, "bin")
            os.mkdir(bin_folder)
            os.symlink(program, os.path.join(bin_folder, "append"))
            environment = dict(os.environ, LC_ALL="C", PATH=bin_folder + os.pathsep + os.environ["PATH"])
            environment.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
            result = subprocess.run(["sh", "-c", body], cwd=os.path.join(tree, folder), env=environment,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    timeout=900)
            printed = result.stdout.decode(errors="replace")
            good = printed.endswith(expected) if at_end else printed == expected
            if good:
                print(f"ok: the README's block at line {line} ({folder})")
                continue
            failures += 1
            shown = printed if len(printed) < 4000 else "..." + printed[-4000:]
            print(f"FAILED: the README's block at line {line}, run in {folder}, printed:\n{shown}"
                  f"\ninstead of {'what ends with' if at_end else 'exactly'}:\n{expected}")
    if ran == 0:
        print("FAILED: no block of the README is marked run" + (f" and holds {only}" if only else ""))
        failures += 1
    return failures


# The awkward folder: name -> contents (bytes), None for a folder, ("link", target), or "fifo".
AWKWARD = {
    b"a.txt": b"a|", b"b.txt": b"b|", b"Z.txt": b"Z|", b".hidden.txt": b"hidden|", b"[ab].txt": b"brackets|",
    b"back\\slash.txt": b"backslash|", "é.txt".encode(): b"e-acute|", b"x\xff.txt": b"not-utf8|",
    "日本.txt".encode(): b"nihon|", b"noext": b"noext|", b"a.b.c": b"abc|", b"part1.txt": b"p1|",
    b"part10.txt": b"p10|", b"part2.txt": b"p2|", b"dir.txt": None, b"link.txt": ("link", b"a.txt"),
    b"linkdir.txt": ("link", b"dir.txt"), b"dangling.txt": ("link", b"missing"), b"fifo.txt": "fifo",
}
PATTERNS = ["*.txt", "?.txt", "??.txt", "?.*", "[ab].txt", "*", "*.*", ".*", "back\\slash.txt", "*\\*", "?????",
            "x?.txt", "*.t?t", "part?.txt", "part*.txt", "*日*", "d*", "missing*"]


def check_matches(text, program):
    """The README's matches function lists what the program joins, in its order."""
    definition = re.search(r"^matches\(\) \{\n.*?^\}\n", text, re.M | re.S)
    if not definition:
        print("FAILED: the README defines no matches() { ... } function")
        return 1
    failures = 0
    with tempfile.TemporaryDirectory(prefix="append-matches-") as scratch:
        folder = os.path.join(scratch, "tree")
        os.mkdir(folder)
        for name, contents in AWKWARD.items():
            path = os.path.join(os.fsencode(folder), name)
            if contents is None:
                os.mkdir(path)
            elif contents == "fifo":
                os.mkfifo(path)
            elif isinstance(contents, tuple):
                os.symlink(contents[1], path)
            else:
                with open(path, "wb") as file:
                    file.write(contents)
        for pattern in PATTERNS:
            out = os.path.join(scratch, "joined")
            subprocess.run([program, "/" + out, "tree/" + pattern], cwd=scratch, check=False, timeout=60,
                           stdin=subprocess.DEVNULL)
            joined = open(out, "rb").read() if os.path.exists(out) else b""
            listed = subprocess.run(["sh", "-c", definition.group(0) + 'matches "$1" | xargs -d "\\n" -r cat',
                                     "sh", "tree/" + pattern], cwd=scratch, stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=60)
            if listed.returncode != 0 or listed.stderr:
                print(f"FAILED: matches 'tree/{pattern}' failed: {listed.stderr.decode(errors='replace')}")
                failures += 1
            elif listed.stdout != joined:
                print(f"FAILED: for 'tree/{pattern}' append joins {joined!r}, the README's matches lists {listed.stdout!r}")
                failures += 1
            else:
                print(f"ok: matches 'tree/{pattern}' lists what append joins: {joined!r}")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readme", default=os.path.join(TOP, "README.md"))
    parser.add_argument("--only", nargs="*", default=[], help="run only the blocks that hold one of these words")
    parser.add_argument("program", nargs=1)
    arguments = parser.parse_args()
    program = os.path.abspath(arguments.program[0])
    text = open(arguments.readme, encoding="utf-8").read()
    failures = run_examples(text, program, arguments.only)
    if not arguments.only:
        failures += check_matches(text, program)
    print(f"{failures} failed" if failures else "every example holds")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
