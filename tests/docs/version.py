#!/usr/bin/env python3
"""Checks that the manual page's header carries the project's version, as CMake gives it.

    version.py VERSION

The version is set in project() and handed over by CMake (PROJECT_VERSION); docs/append.1 is
installed as it is, so its .TH line repeats the version, and this check keeps the two the same.
"""

import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main():
    if len(sys.argv) != 2:
        print("usage: version.py VERSION")
        return 2
    version = sys.argv[1]
    header = re.search(r'^\.TH APPEND 1 \S+ "append ([^"]*)"', open(os.path.join(TOP, "docs", "append.1")).read(), re.M)
    if not header:
        print('FAILED: no version in the .TH line of docs/append.1 (.TH APPEND 1 DATE "append VERSION" ...)')
        return 1
    if header.group(1) != version:
        print(f"FAILED: docs/append.1 says version {header.group(1)}, the project {version}")
        return 1
    print(f"docs/append.1 carries version {version}, the project's")
    return 0


if __name__ == "__main__":
    sys.exit(main())
