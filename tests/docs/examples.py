#!/usr/bin/env python3
"""Runs the README's commands and examples as a new user would, and checks what they print, so that the
README stays true.

    examples.py [--readme FILE] [--only WORDS] -- PROGRAM

The fenced blocks whose info string holds the word `run` are run with sh, in the order of the README, in
one scratch clone of the source tree (with the changes of its work tree, without build/) and with a new,
empty home directory, as one session: each block starts with the environment that the one before it left
(what it exported: the PATH that an install block sets, say), in the folder named by the first word after
`run` that is no mark (the top when there is none), with LC_ALL=C. `append` is found only as the README's
own blocks install it, but in the block marked `demo`, which comes before them and runs PROGRAM as `append`
(what it exports is not kept). A block marked `needs:PROGRAM` is skipped where PROGRAM is missing, and fails
then under APPEND_REQUIRE_ALL=1. A block that prints nothing for a minute is taken to hang: it fails, and
every process it started is ended; so is one that runs past BLOCK_SECONDS, and the run stops once the
blocks have taken RUN_SECONDS.

A block followed by a fenced block marked `output` must print exactly that text (standard output and
error together), or with `output-end` text that ends with it (after a build's own lines, say). A block
with no output block after it is run under `set -e` and must end with status 0.

The whole session runs twice in the same tree and home: the second time must print the same, so an
example that leaves its output where its pattern finds it fails; and after each time the tree outside
build/ must be as it was, file for file.

Then the README's `matches` function, the one that lists what append joins for a pattern, is run against
PROGRAM itself over a folder of awkward names (hidden, with brackets, backslashes, UTF-8 and bytes that
are not UTF-8, folders, links, a FIFO), pattern by pattern: the files it lists, joined, must be the bytes
that the program joins; and once more with the output in that folder, rebuilt in place, which the program
and `matches PATTERN OUTPUT` both leave out.

With --only, just the blocks that hold one of WORDS are run, once, with PROGRAM on PATH as `append` in
place of the blocks that install it.
"""

import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

import bounded

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FENCE = re.compile(r"^```(.*)$")
MARKS = ("quickstart", "demo")
# A block that prints nothing for a minute hangs; a build prints as it goes, and the longest may take
# BLOCK_SECONDS. Two sessions of every block fit in RUN_SECONDS, which tests/CMakeLists.txt gives ctest
# with a minute to spare, so that a slow run fails here, with its report, before ctest ends it.
QUIET_SECONDS = 60
BLOCK_SECONDS = 600
RUN_SECONDS = 1500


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
    """Each block marked run: its line, folder, programs needed, body, output block (None, or the text and
    whether it is only the end), and whether it is the demo."""
    found = []
    every = blocks(text)
    for position, (line, words, body) in enumerate(every):
        if "run" not in words:
            continue
        after = words[words.index("run") + 1:]
        needs = [word[len("needs:"):] for word in after if word.startswith("needs:")]
        folder = next((word for word in after if word not in MARKS and not word.startswith("needs:")), ".")
        following = every[position + 1] if position + 1 < len(every) else None
        output = None
        if following is not None and {"output", "output-end"} & set(following[1]):
            output = (following[2], "output-end" in following[1])
        found.append((line, folder, needs, body, output, "demo" in after))
    return found


def snapshot(tree):
    """Every file, link and folder of the tree outside build/ and .git, with what it holds."""
    found = {}
    for folder, folders, files in os.walk(tree):
        if folder == tree:
            folders[:] = [name for name in folders if name not in ("build", ".git")]
        for name in folders + files:
            path = os.path.join(folder, name)
            key = os.path.relpath(path, tree)
            if os.path.islink(path):
                found[key] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                found[key] = ("folder",)
            elif not stat.S_ISREG(os.lstat(path).st_mode):  # a FIFO that a block left: opening it would wait
                found[key] = ("special", stat.S_IFMT(os.lstat(path).st_mode))
            else:
                with open(path, "rb") as file:
                    found[key] = ("file", file.read())
    return found


def changes(before, after):
    added = sorted(set(after) - set(before))
    removed = sorted(set(before) - set(after))
    changed = sorted(key for key in set(before) & set(after) if before[key] != after[key])
    return [f"{what} {', '.join(keys)}" for what, keys in (("left", added), ("removed", removed),
                                                             ("changed", changed)) if keys]


def run_block(body, folder, environment, strict, dump, limit):
    """Runs one block; returns what it printed, its status and the environment it leaves."""
    script = (("set -e\n" if strict else "") + body +
              'append_docs_status=$?\nset +e\nenv -0 >"$APPEND_DOCS_ENV"\nexit $append_docs_status\n')
    try:
        result = bounded.run_watched(["sh", "-c", script], QUIET_SECONDS, limit, cwd=folder,
                                     env=dict(environment, APPEND_DOCS_ENV=dump), stdin=subprocess.DEVNULL)
    except bounded.Hung as hung:
        printed = hung.output.decode(errors="replace")
        return printed + f"\n({hung.why}; its processes were ended)", None, environment
    left = environment
    if os.path.exists(dump):
        with open(dump, "rb") as file:
            pairs = [entry.split(b"=", 1) for entry in file.read().split(b"\0") if b"=" in entry]
        os.remove(dump)
        left = {key.decode(): value.decode(errors="surrogateescape") for key, value in pairs}
        for name in ("APPEND_DOCS_ENV", "PWD", "OLDPWD", "_"):
            left.pop(name, None)
    return result.stdout.decode(errors="replace"), result.returncode, left


def run_examples(text, program, only):
    failures = 0
    ran = 0
    require_all = os.environ.get("APPEND_REQUIRE_ALL") == "1"
    chosen = [example for example in examples(text) if not only or any(word in example[3] for word in only)]
    with tempfile.TemporaryDirectory(prefix="append-docs-") as scratch:
        tree = os.path.join(scratch, "tree")
        scratch_copy(tree)
        home = os.path.join(scratch, "home")
        os.mkdir(home)
        dump = os.path.join(scratch, "environment")
        environment = dict(os.environ, LC_ALL="C", HOME=home)
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "MANPATH"):
            environment.pop(name, None)
        environment.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        bin_folder = os.path.join(scratch, "bin")
        os.mkdir(bin_folder)
        os.symlink(program, os.path.join(bin_folder, "append"))
        if only:
            environment["PATH"] = bin_folder + os.pathsep + environment["PATH"]
        deadline = time.monotonic() + RUN_SECONDS
        as_found = snapshot(tree)
        for session in (1, 2) if not only else (1,):
            for line, folder, needs, body, output, demo in chosen:
                if time.monotonic() + QUIET_SECONDS > deadline:
                    print(f"FAILED: the README's blocks did not all run within {RUN_SECONDS} s; stopped before "
                          f"the block at line {line}")
                    return failures + 1
                missing = [need for need in needs if shutil.which(need, path=environment["PATH"]) is None]
                if missing:
                    if require_all:
                        print(f"FAILED: the README's block at line {line} needs {', '.join(missing)}, missing here")
                        failures += 1
                    else:
                        print(f"skipped: the README's block at line {line}: {', '.join(missing)} missing")
                    continue
                ran += 1
                # The demo comes before the install, and so runs the program itself; it leaves the session's
                # environment as it was.
                given = dict(environment, PATH=bin_folder + os.pathsep + environment["PATH"]) if demo else environment
                printed, status, left = run_block(body, os.path.join(tree, folder), given, output is None, dump,
                                                  min(BLOCK_SECONDS, deadline - time.monotonic()))
                if not demo:
                    environment = left
                where = f"the README's block at line {line}, run {'again ' if session == 2 else ''}in {folder}"
                if output is None:
                    good = status == 0
                else:
                    expected, at_end = output
                    good = printed.endswith(expected) if at_end else printed == expected
                if good:
                    print(f"ok: {where}")
                    continue
                failures += 1
                shown = printed if len(printed) < 4000 else "..." + printed[-4000:]
                if output is None:
                    print(f"FAILED: {where}, ended with status {status}, after printing:\n{shown}")
                else:
                    print(f"FAILED: {where}, printed:\n{shown}\ninstead of "
                          f"{'what ends with' if output[1] else 'exactly'}:\n{output[0]}")
            left = changes(as_found, snapshot(tree))
            if left:
                print(f"FAILED: after the README's blocks ran{' again' if session == 2 else ''}, the tree outside "
                      f"build/ is not as it was: {'; '.join(left)}")
                failures += 1
    if ran == 0:
        print("FAILED: no block of the README is marked run" + (f" and holds {only}" if only else ""))
        failures += 1
    return failures


def scratch_copy(destination):
    """A clone of the source tree's repository, with the files of its work tree over it (without build/), so that
    it is a git checkout as a new user's clone is, holding the changes not yet committed; a plain copy where
    the tree is no git checkout."""
    if os.path.exists(os.path.join(TOP, ".git")) and shutil.which("git"):  # a file in a linked worktree
        subprocess.run(["git", "clone", "--quiet", "--no-local", "--no-hardlinks", TOP, destination], check=True,
                       stdin=subprocess.DEVNULL)
    shutil.copytree(TOP, destination, symlinks=True, dirs_exist_ok=True,
                    ignore=lambda folder, names: [n for n in names if folder == TOP and n in ("build", ".git")])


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
        # Beside the tree, then inside it and run twice (the second run's pattern meets the first one's
        # output), as a combined file is rebuilt in the folder it is made from.
        cases = [(pattern, "joined", 1) for pattern in PATTERNS] + [("*.txt", "tree/all.txt", 2)]
        for pattern, out, runs in cases:
            for _ in range(runs):
                bounded.run([program, "/" + out, "tree/" + pattern], cwd=scratch, timeout=60,
                            stdin=subprocess.DEVNULL)
            path = os.path.join(scratch, out)
            joined = open(path, "rb").read() if os.path.exists(path) else b""
            listed = bounded.run(["sh", "-c", definition.group(0) + 'matches "$1" "$2" | xargs -d "\\n" -r cat',
                                  "sh", "tree/" + pattern, out], cwd=scratch, stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=60)
            if os.path.exists(path):
                os.remove(path)
            what = f"'tree/{pattern}' into {out}"
            if listed.returncode != 0 or listed.stderr:
                print(f"FAILED: matches for {what} failed: {listed.stderr.decode(errors='replace')}")
                failures += 1
            elif listed.stdout != joined:
                print(f"FAILED: for {what} append joins {joined!r}, the README's matches lists {listed.stdout!r}")
                failures += 1
            else:
                print(f"ok: matches for {what} lists what append joins: {joined!r}")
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
