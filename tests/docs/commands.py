#!/usr/bin/env python3
"""Checks that the commands the Markdown files show name what is there: presets, scripts, fuzz targets, labels.

    commands.py [FILE.md...]

The README's own commands are run by examples.py; most of CONTRIBUTING's build everything or run for many
minutes (scripts/test runs them, and CI), so here each command line of a fenced sh block, and each command in
inline code, of the files named (default: the Markdown files of the top and of docs/) is read for what it
names, and each name must exist:
- `cmake --preset P`, `cmake --build --preset P`, `ctest --preset P`, `cmake --workflow --preset P`: a preset
  P of that kind in CMakePresets.json that is not hidden;
- `ctest --test-dir build/P` and `cmake --install build/P`: the build folder of a configure preset;
- `ctest ... -L LABEL`: a label that tests/ gives to a test;
- a command that is a path of the tree (scripts/test, bench/run, tests/e2e/run.py ...): an executable file (a
  path alone in inline code: a file or folder);
- `scripts/fuzz SECONDS TARGET...`: fuzz targets of fuzz/;
- `scripts/install-deps WORD`: a word that the script takes.
And CONTRIBUTING.md's "## Build" section names every configure preset that is not hidden, and the README's
count of the packages that `scripts/install-deps` installs is the script's.
"""

import json
import os
import re
import shlex
import sys

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def presets():
    data = json.load(open(os.path.join(TOP, "CMakePresets.json")))
    kinds = {}
    for kind in ("configurePresets", "buildPresets", "testPresets", "workflowPresets"):
        kinds[kind] = {preset["name"] for preset in data.get(kind, []) if not preset.get("hidden")}
    return kinds


def labels():
    found = set()
    for folder, _, files in os.walk(os.path.join(TOP, "tests")):
        for name in files:
            if name == "CMakeLists.txt":
                found |= set(re.findall(r"\bLABELS\s+(\w+)", open(os.path.join(folder, name)).read()))
    return found


def fuzz_targets():
    return {name[:-len(".cpp")] for name in os.listdir(os.path.join(TOP, "fuzz")) if name.endswith("_fuzz.cpp")}


def install_words():
    text = open(os.path.join(TOP, "scripts", "install-deps")).read()
    cases = re.search(r'case "\$\{1:-all\}" in\n(.*?)\nesac', text, re.S)
    if not cases:
        return set()
    return {word.strip() for words in re.findall(r"^([\w |]+)\)", cases.group(1), re.M) for word in words.split("|")}


def install_count():
    """How many packages scripts/install-deps installs with no argument: the rows of scripts/packages."""
    rows = open(os.path.join(TOP, "scripts", "packages")).read().splitlines()
    return len({row.split()[0] for row in rows if row.strip() and not row.startswith("#")})


def commands(text):
    """(line number, command words, whether in a fenced block) of every simple command in fenced sh blocks and in
    inline code."""
    found = []
    inside = None
    for number, line in enumerate(text.split("\n"), 1):
        fence = re.match(r"^\s*```(\S*)", line)
        if fence:
            inside = None if inside is not None else fence.group(1)
            continue
        if inside == "sh":
            pieces = [line.split(" #")[0]]
        elif inside is None:
            pieces = re.findall(r"`([^`]+)`", line)
        else:
            continue
        for piece in pieces:
            for command in re.split(r"&&|\|\||;|\||\(|\)|\{|\}", piece):
                try:
                    words = shlex.split(command)
                except ValueError:
                    continue
                while words and re.fullmatch(r"[A-Z_]+=\S*", words[0]):
                    words = words[1:]
                if words:
                    found.append((number, words, inside == "sh"))
    return found


def option(words, name):
    return words[words.index(name) + 1] if name in words and words.index(name) + 1 < len(words) else None


def check_command(words, fenced, kinds, known_labels, targets, install):
    """What the command names that is not there."""
    wrong = []
    head = words[0]
    preset = option(words, "--preset")
    if head == "cmake" and preset is not None:
        kind = ("workflowPresets" if "--workflow" in words else "buildPresets" if "--build" in words
                else "configurePresets")
        if preset not in kinds[kind]:
            wrong.append(f"no {kind[:-7]} preset {preset}")
    if head == "ctest" and preset is not None and preset not in kinds["testPresets"]:
        wrong.append(f"no test preset {preset}")
    folders = [option(words, "--test-dir")] if head == "ctest" else []
    if head == "cmake" and "--install" in words:
        folders.append(option(words, "--install"))
    for folder in folders:
        match = re.fullmatch(r"build/([\w-]+)", folder or "")
        if match and match.group(1) not in kinds["configurePresets"]:
            wrong.append(f"{folder} is the folder of no configure preset")
    label = option(words, "-L")
    if head == "ctest" and label is not None and label not in known_labels:
        wrong.append(f"no test has the label {label}")
    if re.fullmatch(r"(scripts|bench|tests|\.ci)/[\w./-]+", head):
        # A path alone in inline code may name a file; one that is run must be a program.
        path = os.path.join(TOP, head)
        if not os.path.exists(path):
            wrong.append(f"the tree has no {head}")
        elif (fenced or len(words) > 1) and not (os.path.isfile(path) and os.access(path, os.X_OK)):
            wrong.append(f"{head} is no executable file of the tree")
    if head == "scripts/fuzz":
        for target in words[2:]:
            if re.fullmatch(r"\w+", target) and target not in targets:
                wrong.append(f"no fuzz target {target} in fuzz/")
    if head == "scripts/install-deps" and len(words) > 1 and words[1] not in install:
        wrong.append(f"scripts/install-deps takes no {words[1]}")
    return wrong


def main():
    files = sys.argv[1:] or [os.path.join(TOP, name) for name in ("README.md", "CONTRIBUTING.md")] + \
        sorted(os.path.join(TOP, "docs", name) for name in os.listdir(os.path.join(TOP, "docs")) if name.endswith(".md"))
    kinds, known_labels, targets, install = presets(), labels(), fuzz_targets(), install_words()
    failures = []
    count = 0
    for path in files:
        for number, words, fenced in commands(open(path, encoding="utf-8").read()):
            count += 1
            for wrong in check_command(words, fenced, kinds, known_labels, targets, install):
                failures.append(f"{os.path.relpath(path, TOP)}:{number}: {' '.join(words)}: {wrong}")
    contributing = open(os.path.join(TOP, "CONTRIBUTING.md"), encoding="utf-8").read()
    build = re.search(r"^## Build\n(.*?)^## ", contributing, re.M | re.S)
    named = set(re.findall(r"`([\w-]+)`", build.group(1))) if build else set()
    for preset in sorted(kinds["configurePresets"] - named):
        failures.append(f"CONTRIBUTING.md's Build section does not name the preset {preset}")
    readme = open(os.path.join(TOP, "README.md"), encoding="utf-8").read()
    said = re.search(r"`scripts/install-deps` installs (\d+) Debian packages", readme)
    if not said:
        failures.append("the README does not say how many Debian packages `scripts/install-deps` installs")
    elif int(said.group(1)) != install_count():
        failures.append(f"the README says that scripts/install-deps installs {said.group(1)} Debian packages, "
                        f"it installs {install_count()}")
    for failure in failures:
        print("FAILED:", failure)
    if count == 0:
        print("FAILED: no command found")
        return 1
    print(f"{count} commands read, {len(failures)} naming what is not there")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
