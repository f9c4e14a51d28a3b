#!/usr/bin/env python3
"""Runs the Windows side's test programs under Wine, each in a fresh folder of its own.

    side_tests.py --platform windows --program EXE [--program EXE...] -- WINE LAUNCHER PROGRAM

tests/e2e/under-wine starts it in a fresh Wine prefix (as ../windows/side_tests.py), as it starts the
end-to-end table; only WINE of the command is used.
"""

import argparse
import shutil
import subprocess
import sys
import tempfile

TIME_LIMIT = 120  # seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--platform", default="windows", choices=["windows"])
    parser.add_argument("--program", action="append", required=True)
    parser.add_argument("command", nargs="+")
    options = parser.parse_args()
    failed = 0
    for program in options.program:
        folder = tempfile.mkdtemp(prefix="append-windows-side-")
        try:
            run = subprocess.run([options.command[0], program], cwd=folder, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIME_LIMIT)
            sys.stdout.write(run.stdout.decode(errors="replace"))
            failed += run.returncode != 0
        except subprocess.TimeoutExpired:
            print("FAIL  %s did not end within %d seconds" % (program, TIME_LIMIT))
            failed += 1
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
