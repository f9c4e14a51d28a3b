#!/usr/bin/env python3
"""Checks that the manual page's header carries the project's version, as CMake gives it, and the date of its
release.

    version.py VERSION

The version is set in project() and handed over by CMake (PROJECT_VERSION); docs/append.1 is installed as it
is, so its .TH line repeats the version, and this check keeps the two the same. The .TH date is a full date,
YYYY-MM-DD, written in the page so that every build of it is the same: once CHANGELOG.md dates the version's
entry (the release), that date; while the entry says (unreleased), the date of the page's last change, which
is no earlier than the newest release that CHANGELOG.md dates. And each entry of CHANGELOG.md lists its items
as `- Added:`, `- Changed:` and `- Fixed:`, in that order, in lines of 76 columns at most.
"""

import datetime
import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main():
    if len(sys.argv) != 2:
        print("usage: version.py VERSION")
        return 2
    version = sys.argv[1]
    page = open(os.path.join(TOP, "docs", "append.1"), encoding="utf-8").read()
    header = re.search(r'^\.TH APPEND 1 (\S+) "append ([^"]*)"', page, re.M)
    if not header:
        print('FAILED: no version in the .TH line of docs/append.1 (.TH APPEND 1 DATE "append VERSION" ...)')
        return 1
    date, said = header.groups()
    if said != version:
        print(f"FAILED: docs/append.1 says version {said}, the project {version}")
        return 1
    try:
        datetime.date.fromisoformat(date)
    except ValueError:
        print(f"FAILED: the .TH date of docs/append.1 is {date!r}, not a full date YYYY-MM-DD")
        return 1
    changelog = open(os.path.join(TOP, "CHANGELOG.md"), encoding="utf-8").read()
    entries = dict(re.findall(r"^## (\S+) \(([^)]*)\)$", changelog, re.M))
    if version not in entries:
        print(f"FAILED: CHANGELOG.md has no entry '## {version} (...)'")
        return 1
    released = entries[version]
    if released != "unreleased" and date != released:
        print(f"FAILED: docs/append.1 is dated {date}, but CHANGELOG.md releases {version} on {released}")
        return 1
    kinds = ["Added", "Changed", "Fixed"]
    for heading, body in re.findall(r"^## (\S+) \([^)]*\)\n(.*?)(?=^## |\Z)", changelog, re.M | re.S):
        said = re.findall(r"^- (\w+):", body, re.M)
        if len(said) != len(re.findall(r"^- ", body, re.M)) or any(kind not in kinds for kind in said):
            print(f"FAILED: an item of CHANGELOG.md's {heading} begins with none of {', '.join(kinds)}")
            return 1
        if said != sorted(said, key=kinds.index):
            print(f"FAILED: CHANGELOG.md's {heading} lists its items out of the order {', '.join(kinds)}")
            return 1
        long = [line for line in body.split("\n") if len(line) > 76]
        if long:
            print(f"FAILED: CHANGELOG.md's {heading} has a line longer than 76 columns: {long[0]}")
            return 1
    dated = sorted(when for when in entries.values() if when != "unreleased")
    if released == "unreleased" and dated and date < dated[-1]:
        print(f"FAILED: docs/append.1 is dated {date}, before the newest release, of {dated[-1]}")
        return 1
    print(f"docs/append.1 carries version {version}, the project's, dated {date}"
          f"{' as its release' if released != 'unreleased' else ', the version not yet released'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
