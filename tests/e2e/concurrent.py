#!/usr/bin/env python3
"""Starts several runs of the program at once, each joining its own sources into the same output name.

    concurrent.py [--platform linux|windows] [--runs N] [--sources N] [--rounds N] -- COMMAND...

Every round starts the runs together in one fresh directory and waits, bounded in time, for all of
them. Afterwards each must have ended with status 1 and written nothing to standard error, and the
output file and every run's standard output must be a sequence of whole sources: a source is there
completely or not at all, never cut short or mixed with another, and at most once.
On windows COMMAND is the launcher that run.py uses, given a file that holds each run's command line.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TIME_LIMIT = 60  # seconds for a whole round; longer means a run has hung
HEADER = re.compile(rb"<(\d+) (\d+)>")


def source(run, number):
    """A source's bytes: a header that names it, then lines of a length that crosses buffer sizes."""
    size = (run * 7919 + number * 4099) % 12000
    body = (b"%d.%d:abcdefghijklmnopqrstuvwxyz\n" % (run, number)) * (size // 20 + 1)
    return b"<%d %d>" % (run, number) + body[:size]


def whole_sources(data, text, sources, seen):
    """Faults in data, which must be whole sources back to back (as CR LF text when text is set).
    Adds every source found to seen."""
    seen = seen if seen is not None else set()
    at = 0
    while at < len(data):
        header = HEADER.match(data, at)
        if not header:
            return ["bytes at %d do not begin a source: %r" % (at, data[at:at + 40])]
        key = (int(header.group(1)), int(header.group(2)))
        if key not in sources:
            return ["unknown source %r at %d" % (key, at)]
        if key in seen:
            return ["source %r appears twice" % (key,)]
        seen.add(key)
        wanted = sources[key].replace(b"\n", b"\r\n") if text else sources[key]
        if data[at:at + len(wanted)] != wanted:
            return ["source %r at %d is torn or mixed with another" % (key, at)]
        at += len(wanted)
    return []


def arguments_of(run, root, platform):
    if platform == "linux":
        return ["/out", "r%d/*" % run]
    line_file = "%s.%d.line" % (root, run)  # beside the round's directory, where no pattern matches it
    with open(line_file, "wb") as f:
        f.write(b"append /out r%d\\*" % run)
    return [line_file]


def round_of(command, runs, count, root, platform):
    sources = {}
    for run in range(runs):
        os.mkdir(os.path.join(root, "r%d" % run))
        for number in range(count):
            sources[run, number] = source(run, number)
            with open(os.path.join(root, "r%d" % run, "s%02d" % number), "wb") as f:
                f.write(sources[run, number])
    # Every run waits at this gate until all have been started, so that they really run at once:
    # the read ends when the last writer, this script, closes its end.
    gate, opener = os.pipe()
    wait_at_gate = ["sh", "-c", 'read -r _ <&%d; exec "$@"' % gate, "sh"]
    # Each run in a process group of its own, for one that has hung to be ended with all that it started.
    processes = [
        subprocess.Popen(wait_at_gate + command + arguments_of(run, root, platform), cwd=root,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=(gate,),
                         start_new_session=True)
        for run in range(runs)
    ]
    os.close(opener)
    os.close(gate)
    deadline = time.monotonic() + TIME_LIMIT
    faults = []
    on_standard_output = set()
    in_output = set()
    for run, process in enumerate(processes):
        try:
            out, errors = process.communicate(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            for p in processes:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
            return ["run %d did not end within %d seconds" % (run, TIME_LIMIT)], ""
        if process.returncode != 1:
            faults.append("run %d: exit status %d, not 1" % (run, process.returncode))
        if errors:
            faults.append("run %d wrote to standard error: %r" % (run, errors[:200]))
        faults += ["run %d standard output: %s" % (run, fault)
                   for fault in whole_sources(out, True, sources, on_standard_output)]
    try:
        with open(os.path.join(root, "out"), "rb") as f:
            faults += ["output: " + f for f in whole_sources(f.read(), False, sources, in_output)]
    except FileNotFoundError:
        pass  # the last delete may come after the last append
    return faults, "%d sources in the output, %d on standard output" % (len(in_output), len(on_standard_output))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--platform", default="linux", choices=["linux", "windows"])
    parser.add_argument("--runs", type=int, default=8)
    parser.add_argument("--sources", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("command", nargs="+")
    options = parser.parse_args()
    if os.sep in options.command[0]:
        options.command[0] = os.path.abspath(options.command[0])

    failed = 0
    for number in range(options.rounds):
        root = tempfile.mkdtemp(prefix="append-concurrent-")
        try:
            faults, found = round_of(options.command, options.runs, options.sources, root, options.platform)
        finally:
            shutil.rmtree(root, ignore_errors=True)
            for run in range(options.runs):
                if os.path.exists("%s.%d.line" % (root, run)):
                    os.remove("%s.%d.line" % (root, run))
        print("%s  round %d: %d runs of %d sources; %s" % ("FAIL" if faults else "ok  ", number, options.runs,
                                                          options.sources, found))
        for fault in faults:
            print("        " + fault)
        failed += bool(faults)
    print("%d of %d rounds held" % (options.rounds - failed, options.rounds))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
