#!/usr/bin/env python3
"""Runs the end-to-end cases against the program that the given command starts.

    run.py [--platform linux|windows] [--emulated] [--refuse-locks LAUNCHER] [-k WORDS] -- COMMAND...

Each case runs in a fresh temporary directory that is also its current directory.
On linux the arguments of a case are appended to COMMAND. On windows COMMAND is a launcher that
takes a file holding the tool's whole command line in UTF-8: the case's exact command line, or one
made from its arguments, quoted where they hold blanks; the name of that file is appended to COMMAND.
With --emulated, COMMAND runs the program under qemu-user, and the cases that cannot hold there are
passed over with the reason; those that count system calls run without the count.
The rows on a file system without locks run COMMAND through LAUNCHER (refuse_locks), itself under
the emulator that COMMAND starts with (all its words but the last); without one they are skipped.
A run that has not ended within its time is ended with its whole process group.
"""

import argparse
import array
import ctypes
import errno
import fcntl
import json
import mmap
import os
import re
import resource
import select
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import termios
import threading
import time
from dataclasses import replace

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from cases import (AFTER_ACTION, CASES, CAT_OF, DEVICE, ENDS_WITH, FIFO, FULL_PIPE, LINK, PREFIX_OF,  # noqa: E402
                   SOCKET, SPARSE)

TIME_LIMIT = 60  # seconds; a case that takes longer has hung


class Skip(Exception):
    """The machine cannot set up this case; the reason is printed, never passed over silently."""


def make_files(root, files, modes, dates):
    """Makes the files; gives the sockets that listen among them, to be closed after the run."""
    listening = []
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
        elif contents is SOCKET:
            listening.append(socket.socket(socket.AF_UNIX, socket.SOCK_STREAM))
            listening[-1].bind(path)
            listening[-1].listen()
        elif isinstance(contents, DEVICE):
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(contents.major, contents.minor))
        elif isinstance(contents, SPARSE):
            with open(path, "wb") as f:
                try:
                    f.truncate(contents.size)
                except OSError as e:
                    if e.errno != errno.EFBIG:
                        raise
                    raise Skip("the file system here holds no file of %d bytes" % contents.size)
        else:
            with open(path, "wb") as f:
                f.write(contents)
    for name, mode in modes.items():
        os.chmod(os.path.join(root, name), mode)
    for name, seconds in dates.items():
        os.utime(os.path.join(root, name), ns=(seconds * 10**9, seconds * 10**9))
    return listening


def kind_of(path):
    """A name as the fixture that makes it (LINK, FIFO, SOCKET, DEVICE), or what else it is, in words."""
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        return "missing"
    if stat.S_ISLNK(status.st_mode):
        return LINK(os.readlink(path))
    if stat.S_ISFIFO(status.st_mode):
        return FIFO
    if stat.S_ISSOCK(status.st_mode):
        return SOCKET
    if stat.S_ISCHR(status.st_mode):
        return DEVICE(os.major(status.st_rdev), os.minor(status.st_rdev))
    if stat.S_ISDIR(status.st_mode):
        return "a folder"
    return "a file of %d bytes" % status.st_size


def kind_in_report(kind):
    """kind_of's answer for what private_dev.py reports of a name."""
    if kind[0] == "link":
        return LINK(kind[1])
    if kind[0] == "device":
        return DEVICE(kind[1], kind[2])
    if kind[0] == "fifo":
        return FIFO
    return {"folder": "a folder", "missing": "missing"}.get(kind[0]) or "a file of %d bytes" % kind[1]


def is_kind(wanted):
    return wanted is FIFO or wanted is SOCKET or isinstance(wanted, (LINK, DEVICE))


def shown_kind(kind):
    return {id(FIFO): "a FIFO", id(SOCKET): "a socket"}.get(id(kind)) or str(kind)


def first_page_cached(descriptor):
    """Whether a file's first page is in the page cache, asked with mincore, which reads nothing in (a
    read that must not wait would start the read-ahead that warms it)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
    page = mmap.PAGESIZE
    address = libc.mmap(None, page, mmap.PROT_READ, mmap.MAP_SHARED, descriptor, 0)
    if address in (None, ctypes.c_void_p(-1).value):
        return False
    try:
        resident = (ctypes.c_ubyte * 1)()
        return libc.mincore(ctypes.c_void_p(address), ctypes.c_size_t(page), resident) == 0 and resident[0] & 1 == 1
    finally:
        libc.munmap(ctypes.c_void_p(address), ctypes.c_size_t(page))


def drop_from_cache(root):
    """Writes every file out and drops its bytes from the page cache, as a tree not read since the start."""
    files = cold = 0
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            path = os.path.join(dirpath, name)
            if not stat.S_ISREG(os.lstat(path).st_mode) or os.path.getsize(path) == 0:
                continue
            files += 1
            descriptor = os.open(path, os.O_RDONLY)
            try:
                os.fdatasync(descriptor)
                os.posix_fadvise(descriptor, 0, 0, os.POSIX_FADV_DONTNEED)
                cold += not first_page_cached(descriptor)
            finally:
                os.close(descriptor)
    if files and not cold:
        raise Skip("the file system here keeps its files in the page cache (tmpfs?)")


def blocked_in_open(thread):
    """True once a thread waits in the open of a FIFO for its other end, where the kernel says so."""
    try:
        with open("/proc/self/task/%d/wchan" % thread.native_id) as f:
            return f.read().strip() == "wait_for_partner"
    except OSError:
        return False


class Writer:
    """Fills standard input (a pipe) or a FIFO of the case with pieces, pausing between two, in a thread."""

    def __init__(self, c, root):
        self.to, self.pieces, self.pause = c.writer[:3]
        self.action = c.writer[3] if len(c.writer) > 3 else ()
        self.root = root
        self.at = None  # the size of the action's file when it came
        self.held = b""  # what the action left in it
        self.fifo = None if self.to == "stdin" else os.path.join(root, self.to)
        self.stdin = None
        self.descriptor = None
        if self.fifo is None:
            self.stdin, self.descriptor = os.pipe()
        self.thread = threading.Thread(target=self.write, daemon=True)
        self.thread.start()
        if self.fifo is not None:
            # As a shell's `>fifo &`: the writer already waits in its open when the program starts.
            deadline = time.monotonic() + 2
            while not blocked_in_open(self.thread) and time.monotonic() < deadline:
                time.sleep(0.005)

    def write(self):
        try:
            if self.fifo is not None:
                self.descriptor = os.open(self.fifo, os.O_WRONLY)
            for number, piece in enumerate(self.pieces):
                if number > 0 and self.pause:
                    time.sleep(self.pause)
                if number == 1 and self.action:
                    self.act()
                view = memoryview(piece)
                while view:
                    view = view[os.write(self.descriptor, view):]
        except BrokenPipeError:
            pass  # the program stopped reading: what it joined shows it
        finally:
            if self.descriptor is not None:
                os.close(self.descriptor)

    def act(self):
        """Acts on the file once the program has taken the first piece and what it wrote of it has
        settled (bounded in time), noting the size the file had and what the action left in it."""
        path = os.path.join(self.root, self.action[1])
        deadline = time.monotonic() + 5
        sizes = []
        while time.monotonic() < deadline:
            sizes.append(os.path.getsize(path) if os.path.exists(path) else 0)
            if pipe_fill(self.descriptor) == 0 and sizes[-1] > 0 and sizes[-3:] == sizes[-1:] * 3:
                break
            time.sleep(0.02)
        self.at = sizes[-1]
        if self.action[0] == "grow":
            with open(path, "ab") as f:
                f.write(self.action[2])
        else:
            os.truncate(path, 0)
        with open(path, "rb") as f:
            self.held = f.read()

    def finish(self):
        """After the run: a FIFO that the program never opened lets its writer go, which then ends."""
        if self.fifo is not None and self.thread.is_alive():
            try:
                os.close(os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK))
            except OSError:
                pass
        self.thread.join(TIME_LIMIT)


class Reader:
    """Drains a FIFO of the case slowly, from before the start until its last writer has closed it and
    the run has ended."""

    def __init__(self, c, root):
        name, self.pause = c.reader
        # Open already (a reader that waits in its open counts as one too), without waiting for a writer.
        self.descriptor = os.open(os.path.join(root, name), os.O_RDONLY | os.O_NONBLOCK)
        self.got = bytearray()
        self.ended = threading.Event()
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        poller = select.poll()
        poller.register(self.descriptor, select.POLLIN)
        while True:
            # Before a writer first comes, the FIFO is neither readable nor hung up.
            if not poller.poll(50):
                if self.ended.is_set():
                    return
                continue
            try:
                piece = os.read(self.descriptor, 16384)
            except BlockingIOError:
                continue
            if piece:
                self.got += piece
                time.sleep(self.pause)
            elif self.ended.is_set():
                return
            else:
                time.sleep(0.01)  # its writers have closed it, but the run may open it again

    def finish(self):
        self.ended.set()
        self.thread.join(TIME_LIMIT)
        os.close(self.descriptor)


# A write lease's holder: it takes the lease, says so, and when an open breaks it (SIGIO), waits a
# little, writes what it has cached and lets the lease go, as Samba does on an oplock break.
LEASE_HOLDER = r"""
import fcntl, os, signal, sys, time
path, added, ready = sys.argv[1], bytes.fromhex(sys.argv[2]), int(sys.argv[3])
F_SETLEASE = 1024
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGIO})
descriptor = os.open(path, os.O_WRONLY | os.O_APPEND)
try:
    fcntl.fcntl(descriptor, F_SETLEASE, fcntl.F_WRLCK)
except OSError as e:
    os.write(ready, b"cannot take a write lease here: " + e.strerror.encode())
    sys.exit(0)
os.write(ready, b"held")
os.close(ready)
if signal.sigtimedwait({signal.SIGIO}, 30) is not None:
    time.sleep(0.2)
    os.write(descriptor, added)
fcntl.fcntl(descriptor, F_SETLEASE, fcntl.F_UNLCK)
"""


class LeaseHolder:
    """A child that holds a write lease on a file of the case until the program's open breaks it."""

    def __init__(self, c, root):
        name, added = c.leased
        ready, told = os.pipe()
        self.process = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, os.path.join(root, name), added.hex(),
                                         str(told)], pass_fds=(told,), stdin=subprocess.DEVNULL)
        os.close(told)
        said = b""
        if select.select([ready], [], [], 10)[0]:
            said = os.read(ready, 200)
        os.close(ready)
        if said != b"held":
            self.finish()
            raise Skip(said.decode(errors="replace") or "no write lease taken within 10 seconds")

    def finish(self):
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


RANGE_LOCK_HOLDER = """
import fcntl, os, sys
descriptor = os.open(sys.argv[1], os.O_RDWR)
fcntl.lockf(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB, int(sys.argv[3]), int(sys.argv[2]))
os.write(int(sys.argv[4]), b"held")
sys.stdin.read()
"""


class RangeLockHolder:
    """A child that holds a write lock on a range of a file of the case until its standard input closes."""

    def __init__(self, c, root):
        name, start, length = c.range_locked
        ready, told = os.pipe()
        self.process = subprocess.Popen([sys.executable, "-c", RANGE_LOCK_HOLDER, os.path.join(root, name), str(start),
                                         str(length), str(told)], pass_fds=(told,), stdin=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        os.close(told)
        said = os.read(ready, 200) if select.select([ready], [], [], 10)[0] else b""
        os.close(ready)
        if said != b"held":
            self.finish()
            raise Skip("no range lock taken within 10 seconds")

    def finish(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stderr.close()


def set_up_or_skip(command, what, env=None):
    """Runs one command of a row's set-up; a failure skips the row, with what the command said."""
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    if done.returncode != 0:
        raise Skip("cannot %s here: %s" % (what, done.stdout.decode(errors="replace").strip()))


def mount_ext4(c, root, cleanups):
    """A small ext4 file system in a loop file beside the case, mounted on its directory before the files."""
    if not c.ext4:
        return
    if os.geteuid() != 0:
        raise Skip("a loop mount needs root")
    if shutil.which("mkfs.ext4") is None:
        raise Skip("no mkfs.ext4 (e2fsprogs)")
    directory, size = c.ext4
    image = root + ".ext4"
    with open(image, "wb") as f:
        f.truncate(size)
    cleanups.append(lambda: os.remove(image))
    set_up_or_skip(["mkfs.ext4", "-q", "-F", image], "make an ext4 file system")
    path = os.path.join(root, directory)
    os.makedirs(path)
    set_up_or_skip(["mount", "-o", "loop", image, path], "mount a loop file")
    cleanups.append(lambda: subprocess.run(["umount", path]))


def bind_mount(c, root, cleanups):
    """The case's file bind-mounted on itself, so that its name cannot be removed (EBUSY)."""
    if not c.bind_mounted:
        return
    if os.geteuid() != 0:
        raise Skip("a bind mount needs root")
    path = os.path.join(root, c.bind_mounted)
    set_up_or_skip(["mount", "--bind", path, path], "bind-mount")
    cleanups.append(lambda: subprocess.run(["umount", path]))


def mount_short_fuse(c, root, cleanups):
    """short_fuse.py's file system on the case's folder, served while the runs last."""
    if not c.short_fuse:
        return
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        raise Skip("a FUSE mount needs root and /dev/fuse")
    folder, name, size, piece, content = c.short_fuse
    content_file = root + ".fuse"
    with open(content_file, "wb") as f:
        f.write(content)
    cleanups.append(lambda: os.remove(content_file))
    path = os.path.join(root, folder)
    server = subprocess.Popen([sys.executable, os.path.join(HERE, "short_fuse.py"), path, name, str(size), str(piece),
                               content_file], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)

    def stop():
        subprocess.run(["umount", path], stderr=subprocess.DEVNULL)
        try:
            server.wait(timeout=5)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        server.stdout.close()
    cleanups.append(stop)
    said = server.stdout.readline() if select.select([server.stdout], [], [], 10)[0] else b""
    if said != b"ready\n":
        raise Skip("short_fuse.py did not mount: %s" % said.decode(errors="replace").strip())


def as_user(c, command, root):
    """The command, and the steps run in the child just before the program starts, that give it an ordinary
    user's rights. The program is run as a copy beside the case, which that user may run: the build's own
    may lie in a folder that only root may enter (/root on a fresh machine)."""
    if not c.as_user:
        return command, []
    if os.geteuid() != 0:
        raise Skip("taking another user's rights needs root")
    shutil.copyfile(command[-1], root + ".user")
    os.chmod(root + ".user", 0o755)
    return command[:-1] + [root + ".user"], [lambda: (os.setgroups([]), os.setgid(c.as_user), os.setuid(c.as_user))]


def run_times(c, command, root, platform, refuse_locks, helpers):
    """The faults of the case's runs, made one after another, each checked."""
    faults = []
    for run in range(c.runs):
        faults += [("run %d: " % (run + 1) if c.runs > 1 else "") + fault
                   for fault in run_case(c, command, root, platform, refuse_locks, helpers)]
    return faults


def mount_tmpfs(c, root, cleanups):
    """A tmpfs of the row's size on the case's folder, before the files."""
    if not c.tmpfs:
        return
    directory, size = c.tmpfs
    path = os.path.join(root, directory)
    os.makedirs(path)
    set_up_or_skip(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", path], "mount a tmpfs")
    cleanups.append(lambda: subprocess.run(["umount", path]))


def mount_exfat(c, root, cleanups):
    """Makes an exFAT image beside the case and mounts it at the case's folder c.exfat, through exfat-fuse
    on a loop device that the unmount lets go."""
    if not c.exfat:
        return
    if os.geteuid() != 0:
        raise Skip("an exFAT loop mount needs root")
    tools = os.environ.get("PATH", os.defpath) + ":/sbin:/usr/sbin"  # where mount finds its helpers
    for tool, package in (("mkfs.exfat", "exfatprogs"), ("mount.exfat-fuse", "exfat-fuse")):
        if shutil.which(tool, path=tools) is None:
            raise Skip("no %s (%s; scripts/install-deps)" % (tool, package))
    image = root + ".exfat"  # beside the case, where no pattern of it can match
    with open(image, "wb") as f:
        f.truncate(8 << 20)
    path = os.path.join(root, c.exfat)
    os.makedirs(path)
    set_up_or_skip(["mkfs.exfat", image], "make an exFAT file system", env=dict(os.environ, PATH=tools))
    set_up_or_skip(["mount", "-o", "loop", "-t", "exfat-fuse", image, path], "mount exFAT through exfat-fuse",
                   env=dict(os.environ, PATH=tools))

    def unmount():
        # Lazily when something still holds it, so that the case's removal never reaches into it.
        if subprocess.run(["umount", path]).returncode != 0:
            subprocess.run(["umount", "-l", path])
    cleanups.append(unmount)


def pipe_fill(pipe):
    waiting = array.array("i", [0])
    fcntl.ioctl(pipe, termios.FIONREAD, waiting)
    return waiting[0]


def act_during(c, process, root):
    """Waits, bounded, until the program is held up by a full standard output, then changes the source."""
    action, name = c.during[:2]
    deadline = time.monotonic() + TIME_LIMIT
    while pipe_fill(process.stdout) < FULL_PIPE:
        if process.poll() is not None or time.monotonic() > deadline:
            return "standard output never filled up"
        time.sleep(0.01)
    path = os.path.join(root, name)
    if action == "remove":
        os.unlink(path)
    elif action == "truncate":
        os.truncate(path, 0)
    else:
        with open(path, "ab") as f:
            f.write(c.during[2])
    return None


# The system calls that move bytes, counted for a case that gives `calls`.
TRACED = ["read", "pread64", "readv", "preadv", "write", "pwrite64", "writev", "pwritev", "copy_file_range",
          "splice", "sendfile"]
# One traced call, as strace -f -y writes it: the process, the call, its first descriptor and what that is.
TRACED_CALL = re.compile(r"^(?:\d+\s+)?(\w+)\(\d+<([^>]*)>")


def traced(c):
    """The calls counted for a row: those that move bytes, and any other that it counts (close, say)."""
    return TRACED + [name for name in c.calls if name not in TRACED]


def tracing(c, root):
    """The strace command that counts the program's calls into root.strace, with the kernel copy refused if asked."""
    if not c.calls:
        return []
    if shutil.which("strace") is None:
        raise Skip("strace is not installed (scripts/install-deps)")
    prefix = ["strace", "-f", "-qq", "-y", "-o", root + ".strace", "-e", "trace=" + ",".join(traced(c))]
    if c.kernel_copy_refused:
        prefix += ["-e", "inject=copy_file_range,splice:error=EXDEV"]
    return prefix


def counted_calls(c, root):
    """The traced calls on the case's own files and on pipes, by name: the loader's reads of libraries,
    and a sanitizer's or coverage build's own files, do not count."""
    counts = dict.fromkeys(traced(c), 0)
    home = os.path.realpath(root) + os.sep
    with open(root + ".strace", errors="replace") as log:
        for line in log:
            call = TRACED_CALL.match(line)
            if call and call.group(1) in counts and (call.group(2).startswith(home) or
                                                     call.group(2).startswith("pipe:")):
                counts[call.group(1)] += 1
    return counts


def substituted(c, command, root, args):
    """The command through bash, with the argument {substitution} a process substitution of c.substitution."""
    if shutil.which("bash") is None:
        raise Skip("no bash for a process substitution")
    source = root + ".substitution"  # beside the case, where no pattern of it can match
    with open(source, "wb") as f:
        f.write(c.substitution)
    words = ["<(cat %s)" % shlex.quote(source) if a == "{substitution}" else shlex.quote(a) for a in command + args]
    return ["bash", "-c", "exec " + " ".join(words)]


def in_private_dev(c, root):
    """The prefix that runs the program with a /dev of its own, in a private mount namespace."""
    if not c.private_dev:
        return []
    if os.geteuid() != 0:
        raise Skip("a /dev of its own needs root, for a mount namespace")
    if shutil.which("unshare") is None:
        raise Skip("no unshare (util-linux) to make a mount namespace")
    nodes = {}
    for name, node in c.private_dev.items():
        if node is None:
            nodes[name.rstrip("/")] = ["folder"]
        elif isinstance(node, LINK):
            nodes[name] = ["link", node.target]
        else:
            nodes[name] = ["device", node.major, node.minor]
    return ["unshare", "--mount", "--propagation", "private", sys.executable, os.path.join(HERE, "private_dev.py"),
            os.readlink("/proc/self/ns/mnt"), json.dumps(nodes), root + ".dev", "--"]


def with_locks_failing(c, command, refuse_locks):
    """The prefix that makes every lock of the run fail with the row's error, run as the program is."""
    if not c.locks_fail:
        return []
    if not refuse_locks:
        raise Skip("no launcher that makes locks fail was given (--refuse-locks)")
    return command[:-1] + [refuse_locks, c.locks_fail]


def start(c, command, root, args, stdin=subprocess.DEVNULL, refuse_locks=""):
    if c.substitution:
        command, args = substituted(c, command, root, args), []
    prefix = ["prlimit", "--fsize=%d" % c.fsize] if c.fsize else []
    prefix += tracing(c, root)
    prefix += in_private_dev(c, root)
    prefix += with_locks_failing(c, command, refuse_locks)
    environment = None
    if c.calls:
        # LeakSanitizer cannot stop the threads of a process that strace traces.
        environment = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    cwd = root
    stdout = subprocess.PIPE
    steps = []  # run in the child, in its current directory, just before the program starts
    if c.gone_cwd:
        cwd = os.path.join(root, "gone")
        os.mkdir(cwd)
        steps.append(lambda: os.rmdir(cwd))
    if c.stdout_to == "closed":
        stdout = None
        steps.append(lambda: os.close(1))
    elif c.stdout_to == "full":
        stdout = os.open("/dev/full", os.O_WRONLY)
    elif c.stdout_to == "broken pipe":
        reader, stdout = os.pipe()
        os.close(reader)
    elif c.stdout_to.startswith("appending to "):
        stdout = os.open(os.path.join(root, c.stdout_to[len("appending to "):]), os.O_WRONLY | os.O_APPEND)
    if c.stdin_from:
        stdin = os.open(os.path.join(root, c.stdin_from), os.O_RDONLY)
    if c.nofile:
        steps.append(lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (c.nofile, c.nofile)))
    if c.closed:
        steps.append(lambda: [os.close(descriptor) for descriptor in c.closed])
    command, user_steps = as_user(c, command, root)
    steps += user_steps
    try:
        # A process group of its own, for a run that has hung to be ended with all that it started.
        return subprocess.Popen(prefix + command + args, cwd=cwd, stdin=stdin, stdout=stdout,
                                stderr=subprocess.PIPE, env=environment, start_new_session=True,
                                preexec_fn=lambda: [step() for step in steps])
    finally:
        for descriptor in (stdout, stdin):
            if isinstance(descriptor, int) and descriptor >= 0:
                os.close(descriptor)


def shown(value):
    """The start of some bytes, or a whole ENDS_WITH or PREFIX_OF, for a fault's message."""
    return repr(value[:200]) if isinstance(value, bytes) else repr(value)[:300]


def differing(got, wanted):
    """got, not wanted, for a fault's message: from where long bytes first differ."""
    if not isinstance(got, bytes) or not isinstance(wanted, bytes) or len(got) + len(wanted) < 400:
        return "%s, not %s" % (shown(got), shown(wanted))
    at = next((n for n, (a, b) in enumerate(zip(got, wanted)) if a != b), min(len(got), len(wanted)))
    start = max(0, at - 20)
    return "%d bytes, not %d: from byte %d, %s, not %s" % (len(got), len(wanted), start, shown(got[start:]),
                                                            shown(wanted[start:]))


def take_then_close(process, c, deadline):
    """Standard output as a reader that wants only its start takes it: one byte, or c.head_lines lines
    (what comes after the last of them is not taken); then it closes the pipe."""
    descriptor = process.stdout.fileno()
    got = b""
    while len(got) < 1 if c.read_one_byte else got.count(b"\n") < c.head_lines:
        if not select.select([descriptor], [], [], max(0, deadline - time.monotonic()))[0]:
            raise subprocess.TimeoutExpired(process.args, deadline)
        piece = os.read(descriptor, 1 if c.read_one_byte else 4096)
        if not piece:
            break
        got += piece
    process.stdout.close()
    lines = got.split(b"\n")
    if c.head_lines and len(lines) > c.head_lines:
        got = b"\n".join(lines[:c.head_lines]) + b"\n"
    return got


def end_group(process):
    """Ends a run that has hung and everything it started (its process group)."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()
    for pipe in (process.stdout, process.stderr):
        if pipe:
            pipe.close()


def holds(got, wanted):
    if isinstance(wanted, PREFIX_OF):
        return (len(got) >= wanted.minimum and len(got) % wanted.unit == 0 and wanted.whole.startswith(got))
    return got == wanted


def command_line(args):
    """The Windows command line that the tool splits into these arguments."""
    words = ["append"]
    for a in args:
        if '"' in a:
            raise ValueError("no Windows command line holds the argument %r" % a)
        words.append('"%s"' % a if a == "" or " " in a or "\t" in a else a)
    return " ".join(words)


def through_windows_helpers(c, command, root, helpers):
    """The command that starts the program under a parent that holds its standard output (held_output)."""
    if not c.held_output:
        return command
    if not helpers.get("hold_output"):
        raise Skip("no program that holds the output was given (--hold-output)")
    # COMMAND is wine, the launcher and the program: the holder starts the launcher with the held file.
    return command[:-2] + [helpers["hold_output"], os.path.join(root, c.held_output)] + command[-2:]


class PipeServer:
    """pipe_server.exe under Wine, serving a named pipe of the case from before the start."""

    def __init__(self, c, command, root, helpers):
        if not helpers.get("pipe_server"):
            raise Skip("no named-pipe server was given (--pipe-server)")
        pipe, store = c.pipe_server
        # COMMAND begins with wine: the server runs in the same prefix, beside the program.
        self.process = subprocess.Popen(command[:-2] + [helpers["pipe_server"], pipe, os.path.join(root, store)],
                                        cwd=root, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        said = b""
        if select.select([self.process.stdout], [], [], TIME_LIMIT)[0]:
            said = self.process.stdout.readline()
        if said != b"ready\n":
            self.finish(0)
            raise Skip("the named-pipe server did not start (status %s)" % self.process.poll())

    def finish(self, limit):
        """Gives the server until limit seconds to end; a fault when it has not (it got no byte)."""
        try:
            self.process.wait(timeout=limit)
            return None
        except subprocess.TimeoutExpired:
            end_group(self.process)
            return "the named-pipe server got no client that sent bytes"
        finally:
            self.process.stdout.close()


def run_case(c, command, root, platform, refuse_locks="", helpers=None):
    args = [a.replace("{root}", root) for a in c.args]
    if platform == "windows":
        line = c.command_line.replace("{root}", root) if c.command_line else command_line(args)
        line_file = root + ".line"  # beside the case, where no pattern of it can match
        with open(line_file, "wb") as f:
            f.write(line.encode("utf-8"))  # the launcher hands it over as UTF-16
        args = [line_file]
        server = PipeServer(c, command, root, helpers or {}) if c.pipe_server else None
        command = through_windows_helpers(c, command, root, helpers or {})
    elif c.command_line or c.held_output or c.pipe_server:
        raise ValueError("an exact command line, a held output and a named pipe are for windows only")
    limit = c.time_limit or TIME_LIMIT
    holder = LeaseHolder(c, root) if c.leased else None
    locker = RangeLockHolder(c, root) if c.range_locked else None
    reader = Reader(c, root) if c.reader else None
    writer = Writer(c, root) if c.writer else None
    try:
        process = start(c, command, root, args, stdin=writer.stdin if writer and writer.stdin is not None else
                        subprocess.DEVNULL, refuse_locks=refuse_locks)
    except BaseException:
        for helper in (writer, reader, holder, locker):
            if helper:
                helper.finish()
        if platform == "windows" and server:
            server.finish(0)
        raise
    faults = []
    deadline = time.monotonic() + limit
    try:
        if c.read_one_byte or c.head_lines:
            out = take_then_close(process, c, deadline)
            process.wait(timeout=max(0, deadline - time.monotonic()))
            errors = process.stderr.read()
        else:
            if c.during:
                fault = act_during(c, process, root)
                if fault:
                    faults.append(fault)
            out, errors = process.communicate(timeout=max(0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        end_group(process)
        return ["did not end within %d seconds" % limit]
    finally:
        for helper in (writer, reader, holder, locker):
            if helper:
                helper.finish()
        if platform == "windows" and server:
            fault = server.finish(max(1, deadline - time.monotonic()))
            if fault:
                faults.append(fault)
    status = process.returncode
    if c.locks_fail and status == 126 and errors.startswith(b"refuse_locks: "):
        raise Skip(errors.decode(errors="replace").strip())
    dev = {}
    if c.private_dev:
        if not os.path.exists(root + ".dev"):
            if errors.startswith(b"unshare: "):
                raise Skip("cannot make a mount namespace here: %s" % errors.decode(errors="replace").strip())
            return faults + ["private_dev.py reported nothing of its /dev (status %d): %r" % (status, errors[:200])]
        with open(root + ".dev") as f:
            dev = json.load(f)
        if "unready" in dev:
            raise Skip(dev["unready"])
    if status != 1:
        faults.append("exit status %d, not 1" % status)
    if errors:
        faults.append("wrote to standard error: %r" % errors[:200])
    if c.read_one_byte:
        if len(out) != 1:
            faults.append("standard output gave %d bytes, not 1" % len(out))
    elif c.head_lines and out != c.stdout:
        faults.append("the first %d lines of standard output are %s" % (c.head_lines, differing(out, c.stdout)))
    elif c.stdout_to or c.held_output:
        pass  # nothing of standard output comes back
    elif not c.head_lines and not holds(out, c.stdout):
        faults.append("standard output %s" % differing(out, c.stdout))
    if reader and reader.got != c.reader_gets:
        faults.append("the reader of %s got %s" % (c.reader[0], differing(bytes(reader.got), c.reader_gets)))
    if c.calls:
        counts = counted_calls(c, root)
        wanted_calls = dict(dict.fromkeys(traced(c), 0), **c.calls)
        if counts != wanted_calls:
            faults.append("system calls %s, not %s" % (
                {n: k for n, k in counts.items() if k}, {n: k for n, k in wanted_calls.items() if k}))
    for name, wanted in c.expect.items():
        path = os.path.join(root, name)
        if is_kind(wanted):
            if name.startswith("/dev/"):
                got = kind_in_report(dev[name[len("/dev/"):]])
            else:
                got = kind_of(path)
            if got != wanted:
                faults.append("%s is %s, not %s" % (name[-40:], shown_kind(got), shown_kind(wanted)))
            continue
        if wanted is None:
            if os.path.lexists(path):
                faults.append("%s exists" % name[-40:])
            continue
        try:
            with open(path, "rb") as f:
                if isinstance(wanted, CAT_OF):
                    wanted = subprocess.run(["cat", wanted.path], stdout=subprocess.PIPE, check=True).stdout
                if isinstance(wanted, AFTER_ACTION):
                    if not writer.at:
                        faults.append("%s: the run had written nothing of it when the writer acted" % name[-40:])
                    wanted = writer.held + wanted.whole[writer.at or 0:]
                if isinstance(wanted, ENDS_WITH):
                    size = f.seek(0, os.SEEK_END)
                    f.seek(max(0, size - len(wanted.tail)))
                    got = ENDS_WITH(size, f.read())
                else:
                    got = f.read()
        except OSError as e:
            faults.append("%s: %s" % (name[-40:], e.strerror))
            continue
        if not holds(got, wanted):
            faults.append("%s holds %s" % (name[-40:], differing(got, wanted)))
    return faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--platform", default="linux", choices=["linux", "windows"])
    parser.add_argument("--emulated", action="store_true", help="COMMAND runs the program under qemu-user")
    parser.add_argument("-k", default="", help="run only the cases whose name holds these words")
    parser.add_argument("--refuse-locks", default="", help="the launcher that makes every lock fail (refuse_locks)")
    parser.add_argument("--hold-output", default="", help="windows: hold_output.exe, for the rows of a held output")
    parser.add_argument("--pipe-server", default="", help="windows: pipe_server.exe, for the rows of a named pipe")
    parser.add_argument("command", nargs="+")
    options = parser.parse_args()
    if os.sep in options.command[0]:
        options.command[0] = os.path.abspath(options.command[0])
    if options.refuse_locks:
        options.refuse_locks = os.path.abspath(options.refuse_locks)
    for helper in ("hold_output", "pipe_server"):
        if getattr(options, helper):
            setattr(options, helper, os.path.abspath(getattr(options, helper)))

    failed = 0
    ran = 0
    skipped = 0
    for c in CASES:
        if options.platform not in c.only or options.k not in c.name:
            continue
        if options.emulated and c.calls:
            # The rest of the row holds without strace, and its refusal of the kernel copy.
            print("NOTE  %s: its system calls are not counted: under qemu-user strace counts the emulator's" % c.name)
            c = replace(c, calls={}, kernel_copy_refused=False)
        if options.emulated and c.locks_fail:
            print("SKIP  %s: qemu-user refuses the seccomp filter that makes the locks fail" % c.name)
            continue
        ran += 1
        root = tempfile.mkdtemp(prefix="append-e2e-")
        listening = []
        cleanups = []  # undone in the reverse order, whatever happens
        try:
            mount_tmpfs(c, root, cleanups)
            mount_exfat(c, root, cleanups)
            mount_ext4(c, root, cleanups)
            listening = make_files(root, c.files, c.modes, c.dates)
            bind_mount(c, root, cleanups)
            mount_short_fuse(c, root, cleanups)
            if c.cold:
                drop_from_cache(root)
            faults = run_times(c, options.command, root, options.platform, options.refuse_locks,
                               {"hold_output": options.hold_output, "pipe_server": options.pipe_server})
        except Skip as reason:
            print("SKIP  %s: %s" % (c.name, reason))
            skipped += 1
            continue
        finally:
            for s in listening:
                s.close()
            for cleanup in reversed(cleanups):
                cleanup()
            for beside in (root + ".line", root + ".strace", root + ".substitution", root + ".dev", root + ".exfat",
                           root + ".user"):
                if os.path.exists(beside):
                    os.remove(beside)
            for dirpath, dirnames, _ in os.walk(root):
                for d in dirnames:
                    os.chmod(os.path.join(dirpath, d), 0o755)
            shutil.rmtree(root, ignore_errors=True)
        print("%s  %s" % ("FAIL" if faults else "ok  ", c.name))
        for fault in faults:
            print("        " + fault)
        failed += bool(faults)
    print("%d of %d cases passed on %s" % (ran - failed - skipped, ran, options.platform))
    if skipped:
        print("%d cases skipped: this machine cannot set them up" % skipped)
        if os.environ.get("APPEND_REQUIRE_ALL") == "1":
            return 1
    if ran == 0:
        print("no case ran")
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
