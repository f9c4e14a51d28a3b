#!/usr/bin/env python3
"""Kills runs of the program at chosen moments and checks that each left a prefix of the whole join.

    killed.py [--rounds N] -- COMMAND...

Every round makes a fresh tree of small and big files (the big ones copied inside the kernel),
in one folder or, every other round, in ten joined by one pattern each, drops it from the page
cache (so that the prefetch of a cold tree is at work too), starts COMMAND /out 'tree0/*' ...,
kills it with SIGKILL after a delay that grows from round to round, and then requires the output, when there is one, to be a prefix of all the files joined in order:
never a hole, a torn piece or a byte out of place. A run that ended before its kill must have
written the whole join.
"""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TIME_LIMIT = 60  # seconds for one run left to end on its own


def make_tree(root, rng, folders):
    """The tree in one folder, or in folders of their own joined by one pattern each; its patterns and join."""
    files = {}
    for folder in range(folders):
        os.mkdir(os.path.join(root, "tree%d" % folder))
    for number in range(300):
        # Mostly small files, with every tenth a big one that goes through the kernel copy.
        size = rng.randrange(1 << 20, 4 << 20) if number % 10 == 0 else rng.randrange(0, 6000)
        name = "tree%d/%04d" % (number * folders // 300, number)
        files[name] = rng.randbytes(size)
        with open(os.path.join(root, name), "wb") as f:
            f.write(files[name])
    for name in files:
        descriptor = os.open(os.path.join(root, name), os.O_RDONLY)
        try:
            os.fdatasync(descriptor)
            os.posix_fadvise(descriptor, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(descriptor)
    return ["tree%d/*" % folder for folder in range(folders)], b"".join(files[name] for name in sorted(files))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=12)
    parser.add_argument("command", nargs="+")
    options = parser.parse_args()
    if os.sep in options.command[0]:
        options.command[0] = os.path.abspath(options.command[0])

    rng = random.Random(10)
    failed = 0
    for round_number in range(options.rounds):
        root = tempfile.mkdtemp(prefix="append-killed-")
        try:
            patterns, whole = make_tree(root, rng, 1 if round_number % 2 == 0 else 10)
            delay = 0.002 * (1.6 ** round_number)  # from 2 ms to past the end of a run
            # A process group of its own, for a run that has hung to be ended with all that it started.
            process = subprocess.Popen(options.command + ["/out"] + patterns, cwd=root, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
            time.sleep(delay)
            killed = process.poll() is None
            if killed:
                process.send_signal(signal.SIGKILL)
            try:
                _, errors = process.communicate(timeout=TIME_LIMIT)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                errors = b""
                print("FAIL  round %d: did not end" % round_number)
                failed += 1
                continue
            output = os.path.join(root, "out")
            got = b""
            if os.path.exists(output):
                with open(output, "rb") as f:
                    got = f.read()
            faults = []
            if errors:
                faults.append("wrote to standard error: %r" % errors[:200])
            if not whole.startswith(got):
                faults.append("the output of %d bytes is not a prefix of the join" % len(got))
            if not killed and (got != whole or process.returncode != 1):
                faults.append("a run that ended by itself left %d of %d bytes, status %d" %
                              (len(got), len(whole), process.returncode))
            state = "killed after %.0f ms" % (delay * 1000) if killed else "ended before its kill"
            print("%s  round %d: %s, %d of %d bytes" % ("FAIL" if faults else "ok  ", round_number, state,
                                                       len(got), len(whole)))
            for fault in faults:
                print("        " + fault)
            failed += bool(faults)
        finally:
            shutil.rmtree(root, ignore_errors=True)
    print("%d of %d rounds held" % (options.rounds - failed, options.rounds))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
