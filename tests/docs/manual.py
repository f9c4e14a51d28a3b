#!/usr/bin/env python3
"""Checks the manual page as a reader gets it from man, and runs its examples.

    manual.py [--page FILE] [--readme FILE] -- PROGRAM

- groff -man -ww -z reads docs/append.1 without a warning;
- its sections are those that man-pages(7) names, in the order it gives them, and it has those a Debian reader
  looks for (OPTIONS, EXIT STATUS, NOTES, CAVEATS, EXAMPLES, REPORTING BUGS, COPYRIGHT, SEE ALSO), each of
  them at most two screens of 24 lines long;
- its SYNOPSIS is the README's usage line;
- every example, as groff lays it out (a line `$ COMMAND`, then the lines that it prints), runs as it stands
  with PROGRAM on PATH as `append`, one after another in the page's order in one empty folder with one empty
  home directory, as a reader who tries them in turn runs them, and prints what the page shows, with nothing
  on standard error; after each one the folder and the home directory are empty again, so that an example
  cleans up after itself and writes only there. Each runs in a process group of its own, all of which is
  ended at its time limit.
Exits 77 (skipped) where groff is missing; under APPEND_REQUIRE_ALL=1 that is a failure.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

import bounded

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# man-pages(7), "Sections within a manual page", in its order.
ORDER = ["NAME", "LIBRARY", "SYNOPSIS", "CONFIGURATION", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "RETURN VALUE",
         "ERRORS", "ENVIRONMENT", "FILES", "ATTRIBUTES", "VERSIONS", "STANDARDS", "HISTORY", "NOTES", "CAVEATS",
         "BUGS", "EXAMPLES", "AUTHORS", "REPORTING BUGS", "COPYRIGHT", "SEE ALSO"]
REQUIRED = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "NOTES", "CAVEATS", "EXAMPLES",
            "REPORTING BUGS", "COPYRIGHT", "SEE ALSO"]
# groff's layout: section text at 7 columns, an example (.in +4n) at 11.
EXAMPLE_INDENT = " " * 11
# A section reads in two screens of a terminal of 24 lines, as man lays it out at 80 columns.
SCREEN_LINES = 24
# An example takes a second; one that hangs fails within a minute.
EXAMPLE_SECONDS = 60


def cannot(reason):
    if os.environ.get("APPEND_REQUIRE_ALL") == "1":
        print(f"FAILED: {reason}")
        sys.exit(1)
    print(f"skipped: {reason}")
    sys.exit(77)


def sections(rendered):
    """The page as groff lays it out: (heading, lines) for each section."""
    found = []
    for line in rendered.split("\n"):
        if re.fullmatch(r"[A-Z][A-Z ]*[A-Z]", line):
            found.append((line, []))
        elif found:
            found[-1][1].append(line)
    return found


def check_sections(found):
    failures = []
    names = [name for name, _ in found]
    unknown = [name for name in names if name not in ORDER]
    if unknown:
        failures.append(f"sections that man-pages(7) does not name: {', '.join(unknown)}")
    known = [name for name in names if name in ORDER]
    if known != sorted(known, key=ORDER.index):
        failures.append(f"the sections are not in man-pages(7)'s order: {', '.join(known)}")
    missing = [name for name in REQUIRED if name not in names]
    if missing:
        failures.append(f"no section {', '.join(missing)}")
    if len(set(names)) != len(names):
        failures.append(f"a section twice: {', '.join(names)}")
    for name, lines in found:
        if len(lines) > 2 * SCREEN_LINES:
            failures.append(f"the section {name} takes {len(lines)} lines, more than two screens of "
                            f"{SCREEN_LINES}")
    return failures


def check_synopsis(found, readme):
    synopsis = " ".join(" ".join(lines) for name, lines in found if name == "SYNOPSIS").split()
    usage = re.search(r"^## Usage\n+```\n(.*?)\n```", readme, re.M | re.S)
    if not usage:
        return ["the README has no usage line in a block after '## Usage'"]
    squeeze = lambda words: "".join(words).lower()
    if squeeze(synopsis) != squeeze(usage.group(1).split()):
        return [f"the SYNOPSIS reads {' '.join(synopsis)!r}, the README's usage {usage.group(1)!r}"]
    return []


def examples(found):
    """Each example of the EXAMPLES section: its commands, and what they print."""
    lines = next((lines for name, lines in found if name == "EXAMPLES"), [])
    every = []
    current = None
    for line in lines + [""]:
        if line.startswith(EXAMPLE_INDENT):
            text = line[len(EXAMPLE_INDENT):]
            if current is None:
                current = ([], [])
                every.append(current)
            if text.startswith("$ "):
                current[0].append(text[2:])
            else:
                current[1].append(text)
        else:
            current = None
    return every


def run_examples(found, program):
    failures = []
    every = examples(found)
    if not every:
        return ["the EXAMPLES section holds no example (lines '$ COMMAND' in .EX)"]
    with tempfile.TemporaryDirectory(prefix="append-manual-") as scratch:
        bin_folder = os.path.join(scratch, "bin")
        os.mkdir(bin_folder)
        os.symlink(program, os.path.join(bin_folder, "append"))
        work, home = os.path.join(scratch, "work"), os.path.join(scratch, "home")
        os.mkdir(work)
        os.mkdir(home)
        environment = dict(os.environ, LC_ALL="C", HOME=home, PATH=bin_folder + os.pathsep + os.environ["PATH"])
        for number, (commands, printed) in enumerate(every, 1):
            if not commands:
                failures.append(f"example {number} has no command: {printed}")
                continue
            try:
                result = bounded.run(["sh", "-c", "\n".join(commands) + "\n"], cwd=work, env=environment,
                                     stdin=subprocess.DEVNULL, capture_output=True, timeout=EXAMPLE_SECONDS)
            except subprocess.TimeoutExpired:
                failures.append(f"example {number} ({commands[-1]}) did not end within {EXAMPLE_SECONDS} s; its "
                                "processes were ended")
                continue
            left = sorted(os.listdir(work)) + sorted("~/" + name for name in os.listdir(home))
            if left:
                failures.append(f"example {number} ({commands[-1]}) leaves {', '.join(left)} for the next one")
                for folder in (work, home):
                    for name in os.listdir(folder):
                        path = os.path.join(folder, name)
                        shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)
            expected = "".join(line + "\n" for line in printed)
            out = result.stdout.decode(errors="replace")
            error = result.stderr.decode(errors="replace")
            if out != expected or error:
                failures.append(f"example {number} ({commands[-1]}) printed:\n{out}"
                                f"{'and on standard error:' + chr(10) + error if error else ''}"
                                f"instead of what the page shows:\n{expected}")
            else:
                print(f"ok: example {number}: {' ; '.join(commands)}")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--page", default=os.path.join(TOP, "docs", "append.1"))
    parser.add_argument("--readme", default=os.path.join(TOP, "README.md"))
    parser.add_argument("program", nargs=1)
    arguments = parser.parse_args()
    program = os.path.abspath(arguments.program[0])
    if not shutil.which("groff"):
        cannot("no groff (groff-base)")
    failures = []
    lint = subprocess.run(["groff", "-man", "-ww", "-z", arguments.page], capture_output=True, text=True)
    if lint.returncode != 0 or lint.stderr:
        failures.append(f"groff -man -ww -z warns:\n{lint.stderr}")
    rendered = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", arguments.page], capture_output=True,
                              text=True, check=True, env=dict(os.environ, LC_ALL="C")).stdout
    found = sections(rendered)
    failures += check_sections(found)
    failures += check_synopsis(found, open(arguments.readme, encoding="utf-8").read())
    failures += run_examples(found, program)
    for failure in failures:
        print("FAILED:", failure)
    if failures:
        return 1
    print("the manual page reads without a warning, in man-pages(7)'s order, and its examples print what it shows")
    return 0


if __name__ == "__main__":
    sys.exit(main())
