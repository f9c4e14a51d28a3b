#!/usr/bin/env python3
"""Runs the end-to-end cases against the program that the given command starts.

    run.py [--platform linux|windows] [-k WORDS] -- COMMAND...

Each case runs in a fresh temporary directory that is also its current directory.
On linux the arguments of a case are appended to COMMAND. On windows COMMAND is a launcher that
takes a file holding the tool's whole command line: the case's exact command line, or one made
from its arguments, quoted where they hold blanks; the name of that file is appended to COMMAND.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cases import CASES, ENDS_WITH, FIFO, LINK, SPARSE  # noqa: E402

TIME_LIMIT = 60  # seconds; a case that takes longer has hung


def make_files(root, files, modes):
    for name, contents in files.items():
        path = os.path.join(root, name)
        if name.endswith("/"):
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(contents, LINK):
            os.symlink(contents.target, path)
        elif contents is FIFO:
            os.mkfifo(path)
        elif isinstance(contents, SPARSE):
            with open(path, "wb") as f:
                f.truncate(contents.size)
        else:
            with open(path, "wb") as f:
                f.write(contents)
    for name, mode in modes.items():
        os.chmod(os.path.join(root, name), mode)


def command_line(args):
    """The Windows command line that the tool splits into these arguments."""
    words = ["append"]
    for a in args:
        if '"' in a:
            raise ValueError("no Windows command line holds the argument %r" % a)
        words.append('"%s"' % a if a == "" or " " in a or "\t" in a else a)
    return " ".join(words)


def run_case(c, command, root, platform):
    args = [a.replace("{root}", root) for a in c.args]
    if platform == "windows":
        line = c.command_line.replace("{root}", root) if c.command_line else command_line(args)
        line_file = root + ".line"  # beside the case, where no pattern of it can match
        with open(line_file, "wb") as f:
            f.write(line.encode("latin-1"))  # the ANSI code page 1252 agrees with it on the letters used
        args = [line_file]
    elif c.command_line:
        raise ValueError("an exact command line is for windows only")
    process = subprocess.Popen(command + args, cwd=root, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    try:
        if c.read_one_byte:
            out = process.stdout.read(1)
            process.stdout.close()
            status = process.wait(timeout=TIME_LIMIT)
            errors = process.stderr.read()
        else:
            out, errors = process.communicate(timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return ["did not end within %d seconds" % TIME_LIMIT]
    status = process.returncode
    faults = []
    if status != 1:
        faults.append("exit status %d, not 1" % status)
    if errors:
        faults.append("wrote to standard error: %r" % errors[:200])
    if c.read_one_byte:
        if len(out) != 1:
            faults.append("standard output gave %d bytes, not 1" % len(out))
    elif out != c.stdout:
        faults.append("standard output %r, not %r" % (out[:200], c.stdout[:200]))
    for name, wanted in c.expect.items():
        path = os.path.join(root, name)
        if wanted is None:
            if os.path.lexists(path):
                faults.append("%s exists" % name[-40:])
            continue
        try:
            with open(path, "rb") as f:
                if isinstance(wanted, ENDS_WITH):
                    size = f.seek(0, os.SEEK_END)
                    f.seek(max(0, size - len(wanted.tail)))
                    got = ENDS_WITH(size, f.read())
                else:
                    got = f.read()
        except OSError as e:
            faults.append("%s: %s" % (name[-40:], e.strerror))
            continue
        if got != wanted:
            faults.append("%s holds %r, not %r" % (name[-40:], got[:200], wanted[:200]))
    return faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--platform", default="linux", choices=["linux", "windows"])
    parser.add_argument("-k", default="", help="run only the cases whose name holds these words")
    parser.add_argument("command", nargs="+")
    options = parser.parse_args()
    if os.sep in options.command[0]:
        options.command[0] = os.path.abspath(options.command[0])

    failed = 0
    ran = 0
    for c in CASES:
        if options.platform not in c.only or options.k not in c.name:
            continue
        ran += 1
        root = tempfile.mkdtemp(prefix="append-e2e-")
        try:
            make_files(root, c.files, c.modes)
            faults = run_case(c, options.command, root, options.platform)
        finally:
            if os.path.exists(root + ".line"):
                os.remove(root + ".line")
            for dirpath, dirnames, _ in os.walk(root):
                for d in dirnames:
                    os.chmod(os.path.join(dirpath, d), 0o755)
            shutil.rmtree(root, ignore_errors=True)
        print("%s  %s" % ("FAIL" if faults else "ok  ", c.name))
        for fault in faults:
            print("        " + fault)
        failed += bool(faults)
    print("%d of %d cases passed on %s" % (ran - failed, ran, options.platform))
    if ran == 0:
        print("no case ran")
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
