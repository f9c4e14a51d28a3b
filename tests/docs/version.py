#!/usr/bin/env python3
"""Checks that the manual page's header carries the version of the project() line of CMakeLists.txt.

    version.py

The version is set in project(); docs/append.1 is installed as it is, so its .TH line repeats the
version, and this check keeps the two the same.
"""

import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main():
    project = re.search(r"^project\(append VERSION ([0-9.]+)\b", open(os.path.join(TOP, "CMakeLists.txt")).read(), re.M)
    header = re.search(r'^\.TH APPEND 1 \S+ "append ([^"]*)"', open(os.path.join(TOP, "docs", "append.1")).read(), re.M)
    if not project or not header:
        print("FAILED: no version in " + ("the project() line of CMakeLists.txt" if not project else
                                         'the .TH line of docs/append.1 (.TH APPEND 1 DATE "append VERSION" ...)'))
        return 1
    if project.group(1) != header.group(1):
        print(f"FAILED: docs/append.1 says version {header.group(1)}, CMakeLists.txt {project.group(1)}")
        return 1
    print(f"docs/append.1 carries version {header.group(1)}, as CMakeLists.txt does")
    return 0


if __name__ == "__main__":
    sys.exit(main())
