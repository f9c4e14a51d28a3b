"""The end-to-end cases: one row each, run against the built program on every platform it applies to.

A row gives the files to make (name -> bytes; a name ending in "/" is a directory, a value of
LINK("target") a symbolic link, FIFO a named pipe, SOCKET a listening Unix socket, DEVICE a character
device node), the arguments after the program's name, and what must hold afterwards: the bytes on
standard output and the files (None: must not exist; PREFIX_OF: a prefix of some bytes, at least so
long; LINK, FIFO, SOCKET or DEVICE: still that).
In arguments and names, {root} stands for the case's own directory, as an absolute path.
`only` limits a row to some platforms ("linux", "windows"), with the reason in `why`.
On windows the tool gets one command line: `command_line` when the row gives it, else one made from
`args` by quoting each argument that holds a blank.
The fault columns set up the run's surroundings: where standard output goes, a file-size limit,
a small file system mounted in the case's directory, a current directory removed before the
start, what happens to a source while the program waits on a full standard output pipe, and a
tree whose bytes are out of the page cache when the run starts, a limit on open descriptors,
standard handles closed before the start, and the system calls that the run must make; an output
bind-mounted on itself, the rights of an ordinary user, a small ext4 file system, another program's
range lock on a file, a FUSE file system whose sizes understate, and runs made more than once.
A writer may fill standard input, or a FIFO among the files, while the program runs, and act on a
file between two pieces; a reader may drain a FIFO among the files; and an argument may be a shell's
process substitution. A row may run in a mount namespace with a /dev of its own (as root), on a file
system whose locks all fail, or with a write lease held on a source. Under Wine, standard output may
be a file that a parent holds for appending with delete sharing, and a named pipe's server may store
what it gets.
"""

import itertools
import os
from dataclasses import dataclass, field, replace


@dataclass(frozen=True)
class LINK:
    target: str


FIFO = object()
SOCKET = object()  # a Unix socket that listens at the name while the run lasts


@dataclass(frozen=True)
class DEVICE:
    """A character device node, as major and minor number."""
    major: int
    minor: int


@dataclass(frozen=True)
class SPARSE:
    """A file of this size that holds only zeros, made without writing them."""
    size: int


@dataclass(frozen=True)
class ENDS_WITH:
    """What a big file must be: its size, and the bytes it ends with."""
    size: int
    tail: bytes


@dataclass(frozen=True)
class CAT_OF:
    """What cat gives of a file after the run: for a file whose bytes only reading it makes (/proc)."""
    path: str


@dataclass(frozen=True)
class AFTER_ACTION:
    """What a file must hold that the writer's action changed between two pieces: what the action left
    in it, then whole from the size the file had when the action came, which must not be 0."""
    whole: bytes


@dataclass(frozen=True)
class PREFIX_OF:
    """A prefix of whole, at least minimum bytes long and a whole number of units."""
    whole: bytes
    minimum: int
    unit: int = 1


@dataclass
class case:
    name: str
    args: list
    files: dict = field(default_factory=dict)
    stdout: bytes = b""
    expect: dict = field(default_factory=dict)
    only: tuple = ("linux", "windows")
    why: str = ""
    modes: dict = field(default_factory=dict)  # name -> mode bits, set after the files are made
    read_one_byte: bool = False  # the reader takes one byte of standard output, then closes it
    command_line: str = ""  # windows: the exact command line, the program's name included, instead of args
    stdout_to: str = ""  # "closed", "full" (/dev/full), "broken pipe" or "appending to NAME", not a pipe that is read
    fsize: int = 0  # when not 0, the file-size limit (prlimit --fsize) in bytes
    tmpfs: tuple = ()  # (directory, size): a file system of that size mounted there before the files are made
    gone_cwd: bool = False  # the run's current directory is {root}/gone, removed before it starts
    during: tuple = ()  # (action, name[, added]): "remove", "truncate" or "grow" a source while stdout is full
    cold: bool = False  # every file's bytes are dropped from the page cache before the run
    nofile: int = 0  # when not 0, the limit on open descriptors (RLIMIT_NOFILE) the program starts with
    closed: tuple = ()  # standard descriptors (0, 1, 2) closed before the program starts
    calls: dict = field(default_factory=dict)  # system calls on the case's files and pipes, by strace: name -> count
    kernel_copy_refused: bool = False  # with calls: copy_file_range and splice fail with EXDEV, as across file systems
    dates: dict = field(default_factory=dict)  # name -> modification time in seconds since 1970, set after the files
    # (to, pieces, pause[, action]): a writer fills standard input ("stdin", a pipe) or the FIFO of that name
    # among the files with the pieces (an endless iterator is a writer that never stops), pausing so many
    # seconds between two, and then closes it; a FIFO's writer waits in its open for the program, as a
    # shell's `>fifo &` does. The action, ("grow", name, added) or ("truncate", name), comes between the
    # first piece and the second, once the program has taken the first and waits for more.
    writer: tuple = ()
    substitution: bytes = b""  # the argument "{substitution}" is a process substitution (bash) that gives these bytes
    # (fifo, pause): a reader holds the FIFO of that name open from before the start and takes what comes,
    # 16 KiB at a time, pausing so many seconds between two reads; it must get reader_gets
    reader: tuple = ()
    reader_gets: bytes = b""
    head_lines: int = 0  # the reader of standard output takes so many lines, then closes it, as head does
    time_limit: int = 0  # when not 0, the seconds within which the run must end (a fault that never ends it)
    stdin_from: str = ""  # standard input is this file of the case, opened for reading
    # the nodes and links of a /dev of the run's own, in a private mount namespace (as root; skipped
    # elsewhere): name -> None (a folder), LINK or DEVICE; expect checks them as "/dev/NAME"
    private_dev: dict = field(default_factory=dict)
    locks_fail: str = ""  # every lock request fails with this error (ENOLCK, ...), as on NFS without locks
    # (name, added): a child holds a write lease on that file; when the program's open breaks it, the
    # child waits a little, appends added (its cached writes) and lets the lease go
    leased: tuple = ()
    # windows: standard output is this file of the case, held open by hold_output.exe for appending with
    # every sharing, delete too, as Wine's cmd opens the target of `>>`; nothing of it comes back
    held_output: str = ""
    # windows: (pipe, store): pipe_server.exe serves \\.\pipe\PIPE from before the start and stores what
    # its clients send in the case's file STORE (expect checks it); it ends once a client that sent
    # bytes has gone, and must end within the run's time
    pipe_server: tuple = ()
    # a folder of the case that is an exFAT file system (an image beside the case, mounted through exfat-fuse
    # on a loop device) from before its files are made until after the run; as root, skipped elsewhere
    exfat: str = ""
    # Outputs that cannot be deleted, full disks, other programs' range locks and FUSE (run.py's fixtures of
    # their own): a file of the case bind-mounted on itself while the runs last, so that its name cannot go;
    bind_mounted: str = ""
    as_user: int = 0  # when not 0, the program runs with this user and group id, an ordinary user's rights
    ext4: tuple = ()  # (directory, size): a small ext4 file system in a loop file, mounted there before the files
    # (name, start, length): a helper process holds a write lock on that range of the file while the run lasts
    range_locked: tuple = ()
    # (folder, name, size, piece, bytes): a FUSE file system (short_fuse.py) on that folder of the case, whose one
    # file says size bytes, holds bytes, and gives at most piece of them a read
    short_fuse: tuple = ()
    runs: int = 1  # the run is made so many times, one after another, each checked


TEXT = {"a.txt": b"alpha\n", "b.txt": b"beta\nline two\n", "sub/": None, "sub/c.txt": b"not me\n"}
BINARY = bytes(range(256)) * 3 + b"\r\n\x1a\xff"
DEEP = "q/" * 499
GIB = 1 << 30  # 998 characters of directories
FULL_PIPE = 60000  # bytes waiting in a standard output pipe when the program must be blocked on it
LINES = b"".join(b"line %010d\n" % n for n in range(65536))  # 1 MiB of 16-byte lines, 256 to a read
LINES_TEXT = LINES.replace(b"\n", b"\r\n")
READ_TEXT = 256 * 17  # one 4096-byte read of LINES as CR LF text
BIG = bytes(range(251)) * 400  # 100,400 bytes
MANY = {"many/%06d" % n: b"%d;" % n for n in range(100000)}
SHALLOW = "q/" * 498  # a directory whose path leaves 3 characters and a NUL of room in 1000 bytes
TREE = {"tree/%04d" % n: bytes(range(n % 251, 251)) * 16 + b"%d\n" % n for n in range(400)}
# 400 files of 3,000 bytes, each its own: below the size of a kernel copy, so the copy is all opens and reads.
SMALL_TREE = {"small/%04d.txt" % n: (b"%04d:" % n + bytes(range(256)) * 12)[:3000] for n in range(400)}
FOLDERS = {"d%02d/%03d" % (d, n): bytes(range((d + n) % 251, 251)) * 16 + b"%d %d\n" % (d, n)
           for d in range(20) for n in range(30)}
PROC_VERSION = open("/proc/version", "rb").read() if os.path.exists("/proc/version") else b""
# A name in each script beside an ASCII one, in the order of both platforms' searches: by byte on
# Linux, by upper-cased UTF-16 on Windows, which agree here.
SCRIPTS = {"a.txt": b"ascii\n", "café.txt": b"latin-1\n", "ΑΛΦΑ.txt": b"greek\n",
           "Привет.txt": b"cyrillic\n", "日本.txt": b"cjk\n",
           "😀.txt": b"emoji\n"}
LONG_PATTERNS = [SHALLOW + "??", SHALLOW + "ab?", SHALLOW + "abc?", "q/" * 2499 + "x?", SHALLOW + "ab*"]
DATED = {"log-2026-12-05.txt": b"5\n", "log-2026-12-01.txt": b"1\n", "log-2026-11-30.txt": b"30\n",
         "log-2026-12-10.txt": b"10\n", "log-2027-01-01.txt": b"new year\n"}
FEW = {"few/%02d.txt" % n: b"%d\n" % n for n in range(16)}  # one match for each of 16 patterns
BIGS = {"big/%02d" % n: bytes([n]) + BIG * (11 if n % 2 else 1) for n in range(16)}  # spliced and copied
WHOLE_PIPES = bytes(range(256)) * 8192  # 2 MiB: two pipes of 1 MiB, the size the splices ask for
CLOSED = [((0,), "standard input"), ((1,), "standard output"), ((2,), "standard error"), ((0, 1, 2), "all three")]
TEXT_JOINED = b"alpha\nbeta\nline two\n"
STRACE = "counts the Linux system calls with strace"
# Times that 32 bits do not hold: 2040, the first second of 2106 past 2^32, and 1900. tmpfs keeps them
# all (ext4 keeps 1901 to 2446).
SEQ = b"".join(b"%d\n" % n for n in range(1, 200001))  # seq 1 200000: 1,288,895 bytes
SEQ_PIECES = tuple(SEQ[at:at + 10007] for at in range(0, len(SEQ), 10007))  # a writer slower than the reader
FAR_DATES = {"dated/b.txt": 2208988800, "dated/c.txt": 1 << 32, "dated/d.txt": -2208988800}
BIG_BIN = bytes(range(256)) * 11718 + bytes(range(192))  # 3,000,000 bytes of every value, LF and CR LF among them
X_TXT = {"x.txt": b"one\ntwo\n"}
X_TEXT = b"one\r\ntwo\r\n"
# Three sources of 2,500,000 bytes, each its own, for a 3 MiB file system that holds less than the first.
FULL_DISK_SOURCES = {"p%d" % n: (bytes(range(n, 251)) + bytes(range(n))) * 9961 for n in (1, 2, 3)}
FULL_DISK_SOURCES = {name: data[:2500000] for name, data in FULL_DISK_SOURCES.items()}
SQLITE_LIKE = b"SQLite format 3\0" + bytes(range(256)) * 16  # locked where SQLite locks, far past its bytes
# A /dev as a Linux system has it, for the outputs named through it.
PRIVATE_DEV = {"stdout": LINK("/proc/self/fd/1"), "fd": LINK("/proc/self/fd"), "null": DEVICE(1, 3)}
PRIVATE = "a private mount namespace with a /dev of its own"
LOCK_ERRORS = ("ENOLCK", "EOPNOTSUPP", "ENOSYS", "EINVAL")  # what file systems without locks give
# The output's bytes while another program acts on it: the part before the action is more than the
# buffers hold, so that some of it is in the file.
ACTED = (SEQ[:300000], SEQ[300000:400000])
# Files named as Win32's devices, beside others, as Linux and WSL trees have them, and the order of the
# Windows search (letter case ignored) among those that `*` adds.
DEVICE_NAMED = {"main.c": b"main\n", "aux.c": b"aux\n", "util.c": b"util\n", "nul.txt": b"nul\n", "con.txt": b"con\n",
                "prn": b"prn\n", "lpt1.txt": b"lpt1\n", "com1.log": b"com1\n"}
DEVICE_ORDER = ["aux.c", "com1.log", "con.txt", "lpt1.txt", "main.c", "nul.txt", "prn", "util.c"]


def counted_on_linux(row, calls):
    """A row for both platforms that also counts the system calls where strace can: on Linux."""
    return [replace(row, calls=calls, only=("linux",), why=STRACE),
            replace(row, only=("windows",), why="strace would count Wine's system calls, not the program's")]


CASES = [
    case("no arguments does nothing", [], files={"a.txt": b"a"}, expect={"a.txt": b"a"}),
    case("joins the matches into the output in order, skipping directories and the old output",
         ["/all.txt", "*.txt"], files={**TEXT, "all.txt": b"old\n"},
         expect={"all.txt": b"alpha\nbeta\nline two\n", "sub/c.txt": b"not me\n"}),
    case("without a switch writes the matches as CR LF text", ["*.txt"], files=TEXT,
         stdout=b"alpha\r\nbeta\r\nline two\r\n"),
    case("a lone slash selects standard output and deletes nothing", ["/", "a.txt"], files=TEXT,
         stdout=b"alpha\r\n", expect={"a.txt": b"alpha\n"}),
    case("the switch alone deletes the output and does not make it again", ["/all.txt"],
         files={"all.txt": b"old"}, expect={"all.txt": None}),
    case("a pattern that matches nothing leaves the output deleted", ["/all.txt", "*.none"],
         files={"all.txt": b"old"}, expect={"all.txt": None}),
    case("an absolute output name follows a second slash", ["/{root}/out", "a.txt"], files=TEXT,
         expect={"out": b"alpha\n"}, only=("linux",), why="Windows names an absolute path with a drive"),
    case("only the first argument is the switch", ["/out", "a.txt", "/{root}/b.txt"], files=TEXT,
         expect={"out": b"alpha\nbeta\nline two\n"}, only=("linux",),
         why="a Windows absolute path does not begin with a slash"),
    case("a name with blanks is taken whole", ["/out file.txt", "my dir/*.txt"],
         files={"my dir/": None, "my dir/one.txt": b"1\n", "my dir/two.txt": b"2\n"},
         expect={"out file.txt": b"1\n2\n"}),
    case("a name in double quotes may begin inside an argument", [],
         command_line=r'app /"out file.txt" "my dir\*.txt"',
         files={"my dir/": None, "my dir/one.txt": b"1\n", "my dir/two.txt": b"2\n"},
         expect={"out file.txt": b"1\n2\n"}, only=("windows",), why="Linux hands over the arguments split"),
    case("a backslash does not escape a double quote", [], command_line=r'app /o.txt a\"b c',
         files={"a/": None, "a/b c": b"b c\n", "b": b"no\n", "c": b"no\n"}, expect={"o.txt": b"b c\n"},
         only=("windows",), why="Linux hands over the arguments split"),
    case("tabs separate arguments and a quoted program name with blanks is one", [],
         command_line='"my tools\\app.exe"\t/o.txt \t a.txt\tb.txt\t', files=TEXT,
         expect={"o.txt": b"alpha\nbeta\nline two\n"}, only=("windows",), why="Linux hands over the arguments split"),
    case("a pattern that matches the open output does not append it to itself", ["/all.txt", "a.txt", "*.txt"],
         files=TEXT, expect={"all.txt": b"alpha\nalpha\nbeta\nline two\n"}),
    case("a name beyond ASCII is found as given", ["/o.txt", "\u00e9t\u00e9.txt", "*\u00e9"],
         files={"\u00e9t\u00e9.txt": b"summer\n", "caf\u00e9": b"coffee\n"}, expect={"o.txt": b"summer\ncoffee\n"}),
    case("a pattern that names a directory copies nothing", ["/out", "sub"], files=TEXT,
         expect={"out": None}),
    case("a file matched twice is appended twice, in argument order", ["/out", "b.txt", "a.txt", "?.txt"],
         files=TEXT, expect={"out": b"beta\nline two\nalpha\nalpha\nbeta\nline two\n"}),
    case("hidden and read-only files are copied", ["/out", "*"],
         files={".dot": b"hidden\n", "ro": b"read-only\n"}, modes={"ro": 0o444},
         expect={"out": b"hidden\nread-only\n"}),
    case("bytes are copied unchanged to a file", ["/out", "bin"], files={"bin": BINARY}, expect={"out": BINARY}),
    case("CR LF in a source becomes CR CR LF on standard output", ["crlf"], files={"crlf": b"a\r\nb\n"},
         stdout=b"a\r\r\nb\r\n"),
    case("an output that is a directory sends everything to standard output", ["/sub", "a.txt"], files=TEXT,
         stdout=b"alpha\r\n"),
    case("an output in a missing folder sends everything to standard output", ["/none/out", "a.txt"],
         files=TEXT, stdout=b"alpha\r\n"),
    case("'?' stands for one character and brackets for themselves", ["/out", "?.txt", "[ab].txt"],
         files={"a.txt": b"a", "ab.txt": b"no", "[ab].txt": b"[]"}, expect={"out": b"a[]"}),
    case("matches come in byte order", ["/out", "*.txt"], files={"b.txt": b"b", "a.txt": b"a", "C.txt": b"C"},
         expect={"out": b"Cab"}, only=("linux",), why="Windows sorts without regard to letter case"),
    case("matches come in order regardless of letter case", ["/out", "*.txt"],
         files={"b.txt": b"b", "a.txt": b"a", "C.txt": b"C"}, expect={"out": b"abC"}, only=("windows",),
         why="Linux sorts by byte value"),
    case("letter case matters in patterns", ["/out", "*.TXT"], files={"a.txt": b"a"}, expect={"out": None},
         only=("linux",), why="Windows names ignore letter case"),
    case("letter case does not matter in patterns", ["/out", "*.TXT"], files={"a.txt": b"a"},
         expect={"out": b"a"}, only=("windows",), why="Linux names are case-sensitive"),
    case("a dangling link opens and closes the output with nothing in it", ["/out", "*"],
         files={"dangling": LINK("nowhere")}, expect={"out": b""}, only=("linux",), why="no symbolic links"),
    case("a link to a directory is not entered", ["/out", "*"],
         files={"real/": None, "real/x": b"x", "link": LINK("real"), "f": b"f"}, expect={"out": b"f"},
         only=("linux",), why="no symbolic links"),
    case("a FIFO among the matches does not hang the run", ["/out", "*"], files={"a": b"a", "pipe": FIFO},
         expect={"out": b"a"}, only=("linux",), why="no FIFOs"),
    case("an output name of 999 characters is used", ["/" + DEEP + "q", "a.txt"],
         files={**TEXT, DEEP: None}, expect={DEEP + "q": b"alpha\n"}, only=("linux",),
         why="Windows limits a path to 260 characters"),
    case("an output name of 1000 characters is refused", ["/" + DEEP + "qz", "a.txt"],
         files={**TEXT, DEEP: None, DEEP + "q": b"kept"}, expect={DEEP + "q": b"kept", DEEP + "qz": None},
         only=("linux",), why="Windows limits a path to 260 characters"),
    case("an output past 4 GiB keeps growing", ["/out", "big", "small"],
         files={"big": SPARSE(4 * GIB + 5), "small": b"tail"}, expect={"out": ENDS_WITH(4 * GIB + 9, b"\0tail")},
         only=("linux",), why="writing 4 GiB under Wine takes minutes"),
    case("a reader that closes standard output early does not change the status", ["big"],
         files={"big": b"line\n" * 100000}, read_one_byte=True),
    # Names in every script: on Windows they reach the program whole only through the UTF-8 code page.
    case("names in every script are joined by '*'", ["/out", "*.txt"], files=SCRIPTS,
         expect={"out": b"".join(SCRIPTS.values())}),
    case("names in every script are found as named, in the order given",
         ["/out", "😀.txt", "日本.txt", "a.txt", "Привет.txt",
          "café.txt", "ΑΛΦΑ.txt"], files=SCRIPTS,
         expect={"out": b"emoji\ncjk\nascii\ncyrillic\nlatin-1\ngreek\n"}),
    case("'?' is one character of a CJK, Greek or Latin-1 name", ["/out", "??.txt", "?.txt", "日?.txt", "????.txt"],
         files={"日本.txt": b"cjk\n", "é.txt": b"e\n", "a.txt": b"a\n", "ΑΛΦΑ.txt": b"greek\n",
                "日本語.txt": b"three\n"},
         expect={"out": b"cjk\na\ne\ncjk\ngreek\n"}),
    case("an output named in another script is made afresh and never joined to itself", ["/日本.txt", "*.txt"],
         files={"a.txt": b"ascii\n", "日本.txt": b"old\n", "😀.txt": b"emoji\n"},
         expect={"日本.txt": b"ascii\nemoji\n"}),
    case("folders named in other scripts, one with a blank", ["/out", "Папка данных/*",
                                                               "目录/ΑΛΦΑ.txt"],
         files={"Папка данных/été": b"summer\n",
                "Папка данных/日": b"day\n",
                "目录/ΑΛΦΑ.txt": b"greek\n"},
         expect={"out": b"summer\nday\ngreek\n"}),
    case("a CJK name of 253 bytes in UTF-8 is joined", ["/out", "*.txt"],
         files={"a.txt": b"a\n", "\u6f22" * 83 + ".txt": b"long\n"}, expect={"out": b"a\nlong\n"}),
    case("Greek, Cyrillic and Latin-1 names match without regard to letter case",
         ["/out", "αλφα.txt", "ПРИВЕТ.TXT", "CAFÉ.*"],
         files=SCRIPTS, expect={"out": b"greek\ncyrillic\nlatin-1\n"}, only=("windows",),
         why="Linux names are case-sensitive"),
    case("letter case matters in Greek and Cyrillic names", ["/out", "αλφα.txt", "ПРИВЕТ.txt"],
         files=SCRIPTS, expect={"out": None}, only=("linux",), why="Windows names ignore letter case"),

    # Faults of the surroundings: standard output, a full file system, sources that change.
    case("a closed standard output is a failed write; the output file is still written", ["/out", "a.txt", "zz"],
         files={**TEXT, "zz": b"z\n" * 3000}, stdout_to="closed", expect={"out": b"alpha\n" + b"z\n" * 3000}),
    # After the failed write, the run goes on: the next source is opened and closed (and, since every
    # byte of it would be dropped, not read).
    *counted_on_linux(case("a closed standard output does not stop a run that writes to it", ["zz", "b.txt"],
                           files={**TEXT, "zz": b"z\n" * 3000}, stdout_to="closed", expect={"zz": b"z\n" * 3000}),
                      calls={"read": 1, "write": 1, "close": 2}),
    *counted_on_linux(case("a standard output on a full device does not stop the run", ["a.txt", "b.txt"], files=TEXT,
                           stdout_to="full", expect={"a.txt": b"alpha\n"}),
                      calls={"read": 1, "close": 2}),
    *counted_on_linux(case("a standard output pipe broken before the start does not stop the run",
                           ["b.txt", "/x", "a.txt"], files=TEXT, stdout_to="broken pipe",
                           expect={"b.txt": b"beta\nline two\n"}),
                      calls={"read": 1, "write": 1, "close": 2}),
    # A copy to standard output ends once its reader has gone, as cat's does, however long the source.
    case("a copy of a source that never ends stops once the reader of standard output has gone", ["endless"],
         files={"endless": SPARSE(1 << 40)}, read_one_byte=True, time_limit=20),
    case("a copy from a writer that never stops, as yes, ends once the reader of standard output has gone",
         ["/", "/dev/stdin"], writer=("stdin", itertools.repeat(b"y\n" * 2048), 0), head_lines=1, stdout=b"y\r\n",
         time_limit=10, only=("linux",), why="no /dev/stdin"),
    case("a source that standard output appends to is skipped, not copied into itself", ["g", "h"],
         files={"g": b"abc\n", "h": b"h\n"}, stdout_to="appending to g", fsize=1 << 20,
         expect={"g": b"abc\nh\r\n"}, only=("linux",),
         why="Wine sees no share mode on a standard output that a Linux process opened; Windows refuses the open"),
    case("a source that standard output appends to is not deleted, and goes to it as text", ["/g", "h"],
         files={"g": b"old\n", "h": b"h\n"}, stdout_to="appending to g", expect={"g": b"old\nh\r\n"}, only=("linux",),
         why="Wine sees no share mode on a standard output that a Linux process opened; Windows refuses the delete"),
    # Once a write to the output fails, it keeps an exact prefix of the join and the later sources go to
    # standard output.
    case("an output that reaches the file-size limit keeps what fit, and the later sources go to standard output",
         ["/out", "big", "a.txt"], files={"big": BIG, "a.txt": b"alpha\n"}, fsize=10000, expect={"out": BIG[:10000]},
         stdout=b"alpha\r\n", only=("linux",),
         why="prlimit is a Linux tool"),
    case("an output on a file system that fills up keeps what fit, and the later sources go to standard output",
         ["/small/out", "big", "a.txt"], files={"big": BIG * 2, "a.txt": b"alpha\n"}, tmpfs=("small", 65536),
         stdout=b"alpha\r\n",
         expect={"small/out": PREFIX_OF(BIG * 2, 65536 - 4096)}, only=("linux",), why="mounts a tmpfs"),
    case("a source removed while it is read is copied whole", ["big"], files={"big": LINES},
         during=("remove", "big"), stdout=LINES_TEXT, only=("linux",), why="Windows keeps an open file"),
    case("a source truncated while it is read ends with the reads before", ["big"], files={"big": LINES},
         during=("truncate", "big"), stdout=PREFIX_OF(LINES_TEXT, FULL_PIPE, READ_TEXT), only=("linux",),
         why="Windows refuses to truncate a file open for reading"),
    case("a source growing while it is read is copied with what was added", ["big"], files={"big": LINES},
         during=("grow", "big", b"added\n"), stdout=LINES_TEXT + b"added\r\n", only=("linux",),
         why="Windows refuses to write a file open for reading"),
    # The kernel copy into an output file, and where it leaves the bytes to the copy buffers.
    case("a big file between small ones lands in order", ["/out", "a.txt", "big", "b.txt"],
         files={**TEXT, "big": BIG}, expect={"out": b"alpha\n" + BIG + b"beta\nline two\n"}),
    case("a source on another file system is copied whole", ["/out", "small/big", "a.txt"],
         files={**TEXT, "small/big": BIG}, tmpfs=("small", 1 << 20), expect={"out": BIG + b"alpha\n"},
         only=("linux",), why="mounts a tmpfs"),
    case("a big source on another file system is spliced whole", ["/out", "small/huge", "a.txt"],
         files={**TEXT, "small/huge": BIG * 12}, tmpfs=("small", 4 << 20), expect={"out": BIG * 12 + b"alpha\n"},
         only=("linux",), why="mounts a tmpfs"),
    case("an output that fills its file system in a splice keeps what fit", ["/small/out", "small/huge"],
         files={"small/huge": BIG * 12}, tmpfs=("small", 2 << 20),
         expect={"small/out": PREFIX_OF(BIG * 12, 600000, 4096)}, only=("linux",), why="mounts a tmpfs"),
    case("an output that fills its file system in a kernel copy keeps what fit, later sources go to standard output",
         ["/small/out", "small/big", "small/a"], files={"small/big": BIG[:40000], "small/a": b"a"},
         tmpfs=("small", 65536), stdout=b"a",
         expect={"small/out": PREFIX_OF(BIG[:40000], 16384, 4096)}, only=("linux",), why="mounts a tmpfs"),
    case("a file under /proc whose size says 0 is copied whole", ["/out", "/proc/version"],
         expect={"out": PROC_VERSION}, only=("linux",), why="no /proc"),
    case("a file under /proc that gives less than a read asks for is copied whole", ["/out", "/proc/kallsyms"],
         expect={"out": CAT_OF("/proc/kallsyms")}, only=("linux",), why="no /proc"),
    # Pipes and FIFOs: read until their writers close them, however slow.
    case("standard input from a fast writer is joined whole", ["/out", "/dev/stdin"], writer=("stdin", (SEQ,), 0),
         expect={"out": SEQ}, only=("linux",), why="no /dev/stdin"),
    case("standard input from a writer slower than the reader is joined whole", ["/out", "/dev/stdin"],
         writer=("stdin", SEQ_PIECES, 0.002), expect={"out": SEQ}, only=("linux",), why="no /dev/stdin"),
    case("standard input that pauses between two lines is joined whole", ["/out", "/dev/stdin"],
         writer=("stdin", (b"a\n", b"b\n"), 0.5), expect={"out": b"a\nb\n"}, only=("linux",), why="no /dev/stdin"),
    case("a FIFO whose writer waits for the program is joined whole", ["/out", "p"], files={"p": FIFO},
         writer=("p", SEQ_PIECES, 0), expect={"out": SEQ}, only=("linux",), why="no FIFOs"),
    case("a FIFO among the matches is read until its writer closes it", ["/out", "*"],
         files={"a": b"a\n", "p": FIFO, "z": b"z\n"}, writer=("p", (b"first\n", b"then\n"), 0.3),
         expect={"out": b"a\nfirst\nthen\nz\n"}, only=("linux",), why="no FIFOs"),
    case("a process substitution is joined whole", ["/out", "{substitution}"], substitution=SEQ[:588895],
         expect={"out": SEQ[:588895]}, only=("linux",), why="bash's process substitution"),
    # A tree that is not in the page cache, read ahead in parallel while it is copied.
    case("a cold tree is joined whole and in order", ["/out", "tree/*"], files={"tree/": None, **TREE},
         cold=True, expect={"out": b"".join(TREE[name] for name in sorted(TREE))}, only=("linux",),
         why="drops the files from the Linux page cache"),
    # Under every limit at which a warm tree is joined whole (6 and up), the prefetch takes no descriptor
    # that the copy needs.
    *[case("a cold tree under a limit of %d descriptors is joined whole, nothing on standard output" % limit,
           ["/out", "small/*.txt"], files=SMALL_TREE, cold=True, nofile=limit,
           expect={"out": b"".join(SMALL_TREE[name] for name in sorted(SMALL_TREE))}, only=("linux",),
           why="drops the files from the Linux page cache") for limit in (6, 7, 8, 9, 10, 12, 16)],
    case("a cold tree of folders, one pattern each, is joined whole and in order",
         ["/out"] + ["d%02d/*" % d for d in range(20)], files={**{"d%02d/" % d: None for d in range(20)}, **FOLDERS},
         cold=True, expect={"out": b"".join(FOLDERS[name] for name in sorted(FOLDERS))}, only=("linux",),
         why="drops the files from the Linux page cache"),
    # Entries that are no plain file.
    case("a FIFO without a writer and devices among the matches are skipped", ["/out", "*"],
         files={"a": b"a", "fifo": FIFO, "null": DEVICE(1, 3), "zero": DEVICE(1, 5), "urandom": LINK("/dev/urandom"),
                "z": b"z"}, expect={"out": b"az"}, only=("linux",), why="no FIFOs or device nodes"),
    case("an output named after a device node writes to the device and leaves the node", ["/null", "a.txt"],
         files={**TEXT, "null": DEVICE(1, 3)}, expect={"null": b"", "a.txt": b"alpha\n"}, only=("linux",),
         why="no device nodes"),
    case("a symbolic-link loop opens and closes the output with nothing in it", ["/out", "*"],
         files={"loop": LINK("loop"), "ring1": LINK("ring2"), "ring2": LINK("ring1"), "f": b"f"},
         expect={"out": b"f"}, only=("linux",), why="no symbolic links"),
    case("a link to a file is copied, links to a directory and nowhere are not", ["/out", "*"],
         files={"dir/": None, "dir/x": b"x", "to-dir": LINK("dir"), "to-file": LINK("dir/x"),
                "to-none": LINK("none"), "to-self-dir": LINK(".")}, expect={"out": b"x"}, only=("linux",),
         why="no symbolic links"),
    # Outputs that are not a regular file: the first delete keeps them, and they get the bytes or, when
    # they cannot be opened, the sources go to standard output.
    case("an output FIFO with a slow reader stays a FIFO, and the reader gets every byte untranslated",
         ["/p", "big.bin"], files={"p": FIFO, "big.bin": BIG_BIN}, reader=("p", 0.001), reader_gets=BIG_BIN,
         expect={"p": FIFO, "big.bin": BIG_BIN}, only=("linux",), why="no FIFOs"),
    case("an output FIFO with no reader stays a FIFO, opened without a wait: the source goes to standard output",
         ["/p", "x.txt"], files={"p": FIFO, **X_TXT}, stdout=X_TEXT, expect={"p": FIFO}, time_limit=10,
         only=("linux",), why="no FIFOs"),
    case("an output that is a listening Unix socket stays: the source goes to standard output", ["/sock", "x.txt"],
         files={"sock": SOCKET, **X_TXT}, stdout=X_TEXT, expect={"sock": SOCKET}, only=("linux",),
         why="Windows' Unix sockets are not named outputs"),
    case("an output that is a link to a folder stays: the source goes to standard output", ["/dirlink", "x.txt"],
         files={"dir/": None, "dirlink": LINK("dir"), **X_TXT}, stdout=X_TEXT,
         expect={"dirlink": LINK("dir"), "dir/x.txt": None}, only=("linux",), why="no symbolic links"),
    case("an output that is a link to a device stays, and the device gets the bytes", ["/nul", "x.txt"],
         files={"nul": LINK("/dev/null"), **X_TXT}, expect={"nul": LINK("/dev/null")}, only=("linux",),
         why="no symbolic links"),
    case("//dev/stdout into a pipe gets the exact bytes, and /dev/stdout stays a link", ["//dev/stdout", "big.bin"],
         files={"big.bin": BIG_BIN}, private_dev=PRIVATE_DEV, stdout=BIG_BIN,
         expect={"/dev/stdout": LINK("/proc/self/fd/1"), "big.bin": BIG_BIN}, only=("linux",), why=PRIVATE),
    case("//dev/fd/1 into a pipe gets the exact bytes, and /dev/fd stays a link", ["//dev/fd/1", "big.bin"],
         files={"big.bin": BIG_BIN}, private_dev=PRIVATE_DEV, stdout=BIG_BIN,
         expect={"/dev/fd": LINK("/proc/self/fd"), "/dev/stdout": LINK("/proc/self/fd/1")}, only=("linux",),
         why=PRIVATE),
    case("an output through a udev link to a device gets the bytes, and the link and the node stay",
         ["//dev/char/1:3", "big.bin"], files={"big.bin": BIG_BIN},
         private_dev={**PRIVATE_DEV, "char/": None, "char/1:3": LINK("../null")},
         expect={"/dev/char/1:3": LINK("../null"), "/dev/null": DEVICE(1, 3)}, only=("linux",), why=PRIVATE),
    case("an output device that standard input also holds gets the bytes: nothing goes to standard output",
         ["/null", "big.bin"], files={"null": DEVICE(1, 3), "big.bin": BIG_BIN}, stdin_from="null",
         expect={"null": DEVICE(1, 3)}, only=("linux",), why="no device nodes"),
    # A file system that takes no lock: the run still gets its sources, and its output is still never one.
    *[case("where every lock fails with %s, the output gets its sources and never itself" % error,
           ["/o", "r1", "r2", "*"], files={"o": b"old\n", "r1": b"one\n", "r2": b"two\n"}, fsize=1 << 20,
           locks_fail=error, expect={"o": b"one\ntwo\none\ntwo\n"}, only=("linux",),
           why="a seccomp filter makes the locks fail") for error in LOCK_ERRORS],
    # Every write lands at the output's end at that moment, wherever another program has moved it.
    case("another program's line appended while a run holds the output stays between the bytes around it",
         ["/o", "src.fifo"], files={"o": b"old\n", "src.fifo": FIFO},
         writer=("src.fifo", ACTED, 0, ("grow", "o", b"a line of another program\n")),
         expect={"o": AFTER_ACTION(b"".join(ACTED))}, only=("linux",), why="no FIFOs"),
    case("an output truncated while a run holds it gets no hole: the next write lands at the new end",
         ["/o", "src.fifo"], files={"src.fifo": FIFO}, writer=("src.fifo", ACTED, 0, ("truncate", "o")),
         expect={"o": AFTER_ACTION(b"".join(ACTED))}, only=("linux",), why="no FIFOs"),
    # An open that meets a lease waits for its break, as cat's does.
    case("a source under a write lease is copied once its holder lets the lease go, with what it wrote then",
         ["/out", "leased"], files={"leased": b"written before\n"}, leased=("leased", b"flushed at the break\n"),
         expect={"out": b"written before\nflushed at the break\n"}, only=("linux",), why="Linux's leases"),
    # An output that cannot be deleted is rebuilt by each run all the same; one that cannot be emptied keeps its bytes.
    case("an output bind-mounted on itself, which its delete cannot remove, is rebuilt by each run",
         ["/seen.txt", "p?"], files={"seen.txt": b"STALE ", "p1": b"one ", "p2": b"two"}, bind_mounted="seen.txt",
         runs=2, expect={"seen.txt": b"one two"}, only=("linux",), why="a bind mount"),
    case("an output in a folder that the user may not change is rebuilt by each run", ["/locked/seen.txt", "p?"],
         files={"locked/": None, "locked/seen.txt": b"STALE ", "p1": b"one ", "p2": b"two"},
         modes={".": 0o755, "locked/seen.txt": 0o666}, as_user=65534, runs=2, expect={"locked/seen.txt": b"one two"},
         only=("linux",), why="runs as an ordinary user of Linux"),
    case("an output on a full ext4 keeps an exact prefix of the join, and the later sources go to standard output",
         ["/m/all", "p*"], files=FULL_DISK_SOURCES, ext4=("m", 3 << 20),
         stdout=(FULL_DISK_SOURCES["p2"] + FULL_DISK_SOURCES["p3"]).replace(b"\n", b"\r\n"),
         expect={"m/all": PREFIX_OF(FULL_DISK_SOURCES["p1"], 1 << 20)}, only=("linux",), why="a loop mount"),
    # Another program's lock on a range of a file refuses nothing but the delete.
    case("a source that another program locks at 2^30, as SQLite does in a transaction, is joined",
         ["/out", "db", "x.txt"], files={"db": SQLITE_LIKE, **X_TXT}, range_locked=("db", 1 << 30, 512),
         expect={"out": SQLITE_LIKE + b"one\ntwo\n", "db": SQLITE_LIKE}, only=("linux",), why="fcntl locks"),
    case("//dev/stdout with standard output closed stays a link: it leads into /proc, to nothing now",
         ["//dev/stdout", "x.txt"], files=X_TXT, private_dev=PRIVATE_DEV, closed=(1,),
         expect={"/dev/stdout": LINK("/proc/self/fd/1"), "x.txt": b"one\ntwo\n"}, only=("linux",), why=PRIVATE),
    case("a FUSE file whose size understates its content, read in short pieces, is read to its end",
         ["/out", "fuse/big"], files={"fuse/": None}, short_fuse=("fuse", "big", 4096, 4096, BIG_BIN[:300000]),
         expect={"out": BIG_BIN[:300000]}, only=("linux",), why="a FUSE mount"),
    # Names.
    case("names with a line feed, 255 bytes or bytes that are not UTF-8 are copied", ["/out\n\udcff", "*"],
         files={"a\nb": b"1", "x" * 255: b"2", "\udcff\udcfe": b"3", "\udcc3\udca9": b"4"},
         expect={"out\n\udcff": b"1243"}, only=("linux",), why="Windows names are not bytes"),
    case("'?' is one byte of a name that is not UTF-8 and one character of one that is", ["/out", "?", "??"],
         files={"\udcff": b"1", "\udcff\udcfe": b"2", "\u00e9": b"3", "\u00e9\u00e9": b"4"},
         expect={"out": b"3142"}, only=("linux",), why="Windows names are not bytes"),
    case("a directory of 100,000 entries is joined whole, in order", ["/out", "many/*"],
         files={"many/": None, **MANY}, expect={"out": b"".join(MANY[name] for name in sorted(MANY))},
         only=("linux",), why="100,000 opens take minutes under Wine"),
    case("a removed current directory finds nothing relative; absolute names still work",
         ["/{root}/out", "a.txt", "*", "{root}/a.txt"], files=TEXT, gone_cwd=True, expect={"out": b"alpha\n"},
         only=("linux",), why="Windows refuses to remove a current directory"),
    case("an output relative to a removed current directory sends the matches to standard output",
         ["/out", "{root}/b.txt"], files=TEXT, gone_cwd=True, stdout=b"beta\r\nline two\r\n", only=("linux",),
         why="Windows refuses to remove a current directory"),
    case("patterns of 998, 999, 1000 and 5000 characters: a path and name must fit in 1000 bytes",
         ["/out"] + LONG_PATTERNS,
         files={SHALLOW: None, SHALLOW + "ab": b"2", SHALLOW + "abc": b"3", SHALLOW + "abcd": b"4"},
         expect={"out": b"2323"}, only=("linux",), why="Windows limits a path to 260 characters"),
    case("an output name of 998 characters is used", ["/" + SHALLOW + "zz", "a.txt"], files={**TEXT, SHALLOW: None},
         expect={SHALLOW + "zz": b"alpha\n"}, only=("linux",), why="Windows limits a path to 260 characters"),
    case("an output name of 5000 characters is refused", ["/" + DEEP + "q" + "x" * 4001, "a.txt"],
         files={**TEXT, DEEP: None, DEEP + "q": b"kept"}, expect={DEEP + "q": b"kept"}, only=("linux",),
         why="Windows limits a path to 260 characters"),
    # Names at the edges of UTF-8 and names that share their first 8 bytes, from the search to the output.
    case("'?' matches one character of a CJK name", ["/out", "??.txt", "?"],
         files={"\u4fe1\u606f.txt": b"info\n", "\u65e5\u672c\u8a9e.txt": b"no\n", "\u5b57": b"char\n"},
         expect={"out": b"info\nchar\n"}, only=("linux",), why="Windows names are not UTF-8 bytes"),
    case("'?' matches one byte of a name cut short or holding a surrogate", ["/out", "?", "??", "???"],
         files={"\u65e5": b"sun\n", "\udce6\udc97": b"cut\n", "\udced\udca0\udc80": b"surrogate\n"},
         expect={"out": b"sun\ncut\nsurrogate\n"}, only=("linux",), why="Windows names are not bytes"),
    case("a dated family of names is joined in the order of its dates", ["/out", "log-*.txt"], files=DATED,
         expect={"out": b"".join(DATED[name] for name in sorted(DATED))}),
    case("files dated after 2038, in 2106 and before 1901 are joined", ["/out", "dated/*.txt"],
         files={"dated/a.txt": b"now\n", "dated/b.txt": b"2040\n", "dated/c.txt": b"2106\n", "dated/d.txt": b"1900\n"},
         tmpfs=("dated", 1 << 20), dates=FAR_DATES, expect={"out": b"now\n2040\n2106\n1900\n"}, only=("linux",),
         why="mounts a tmpfs"),
    # Descriptors are never held past their use.
    case("under a limit of 12 descriptors, 16 patterns and then 16 big sources are all joined",
         ["/out"] + ["few/%02d*" % n for n in range(16)] + ["big/*"], files={**FEW, **BIGS}, nofile=12,
         expect={"out": b"".join(FEW[n] for n in sorted(FEW)) + b"".join(BIGS[n] for n in sorted(BIGS))},
         only=("linux",), why="the runner sets RLIMIT_NOFILE on Linux"),
    # Closed standard handles: an open may take descriptor 0, 1 or 2 (on Linux; under Wine the descriptors of
    # the Wine process), and nothing is written through it.
    *[case("with %s closed, the output file holds the whole join" % what, ["/out", "*.txt", "huge"],
           files={**TEXT, "huge": BIG * 12}, closed=descriptors,
           expect={"out": TEXT_JOINED + BIG * 12, "a.txt": b"alpha\n", "huge": BIG * 12})
      for descriptors, what in CLOSED],
    *[case("with %s closed, standard output gets what it can" % what, ["*.txt", "huge"],
           files={**TEXT, "huge": b"h\n" * 9000}, closed=descriptors,
           stdout=b"" if 1 in descriptors else b"alpha\r\nbeta\r\nline two\r\n" + b"h\r\n" * 9000,
           expect={"a.txt": b"alpha\n", "huge": b"h\n" * 9000}) for descriptors, what in CLOSED],
    # Under Win32's name rules a found entry would open something else: each opens as itself.
    case("found entries named aux.c, nul.txt, con.txt, prn, lpt1.txt and com1.log are joined as the files they are",
         ["/all.out", "*.c", "*"], files=DEVICE_NAMED, time_limit=20,
         expect={"all.out": b"aux\nmain\nutil\n" + b"".join(DEVICE_NAMED[n] for n in DEVICE_ORDER)},
         only=("windows",), why="device names are Win32's"),
    case("found entries with a trailing dot or space are each joined once", ["/all.bin", "*.txt*"],
         files={"report.txt": b"report\n", "report.txt.": b"dot\n", "notes.txt ": b"space\n"},
         expect={"all.bin": b"space\nreport\ndot\n"}, only=("windows",),
         why="Win32 trims trailing dots and spaces; Linux names keep them anyway"),
    # An output that another program holds.
    case("an output held for appending with delete sharing, as `>>` holds it, keeps its bytes; the matches follow",
         ["/all.txt", "*.txt"], files={**TEXT, "all.txt": b"old\n"}, held_output="all.txt",
         expect={"all.txt": b"old\n" + TEXT_JOINED.replace(b"\n", b"\r\n")}, only=("windows",),
         why="the Linux program's `>>` row is its own"),
    case("a named pipe as the output: its server gets every byte untranslated", ["/\\\\.\\pipe\\append-e2e", "big.bin"],
         files={"big.bin": BIG_BIN}, pipe_server=("append-e2e", "served"), time_limit=30,
         expect={"served": BIG_BIN, "big.bin": BIG_BIN}, only=("windows",), why="named pipes of Win32"),
    # The system calls, counted: one per 128 KiB read ahead or written behind, one kernel copy per source,
    # and standard output at its flush points.
    case("a file output takes each big source in one kernel copy", ["/out", "bin", "bigger", "huge"],
         files={"bin": BINARY, "bigger": BIG * 3, "huge": BIG * 12}, expect={"out": BINARY + BIG * 15},
         calls={"read": 1, "write": 1, "copy_file_range": 1, "splice": 4}, only=("linux",), why=STRACE),
    case("with the kernel copy refused, a file output is read ahead and written behind in 128 KiB calls",
         ["/out", "bin", "bigger", "huge"], files={"bin": BINARY, "bigger": BIG * 3, "huge": BIG * 12},
         expect={"out": BINARY + BIG * 15}, kernel_copy_refused=True,
         calls={"read": 1 + 3 + 10, "write": 1 + 3 + 10, "copy_file_range": 2, "splice": 1}, only=("linux",),
         why=STRACE),
    case("a source of whole pipes is spliced to its end and not read again", ["/out", "whole"],
         files={"whole": WHOLE_PIPES}, expect={"out": WHOLE_PIPES}, calls={"splice": 2 + 2 + 1}, only=("linux",),
         why=STRACE),
    case("standard output is written at its flush points, its sources read ahead in 128 KiB calls", ["lines", "long"],
         files={"lines": b"a\nbb\n" + b"c" * 300, "long": b"x" * 300000},
         stdout=b"a\r\nbb\r\n" + b"c" * 300 + b"x" * 300000, calls={"read": 1 + 3, "write": 4 + 1172},
         only=("linux",), why=STRACE),
]


def long_names_on_exfat():
    """Names past KERNEL32's 259 bytes, which exFAT holds (255 UTF-16 units, up to 765 bytes of UTF-8) and
    ext4 or tmpfs do not: a name of 301 bytes beside the one of 259 that is its start."""
    cjk = "\u4e00"  # one UTF-16 unit, 3 bytes of UTF-8
    long_name, short_name = "x/a" + cjk * 100, "x/a" + cjk * 86
    both = {long_name: b"long\n", short_name: b"short\n"}
    return [
        case("on exFAT, a name of 301 bytes opens its own file, not the one its first 259 bytes name",
             ["/o", long_name], files=both, exfat="x", expect={"o": b"long\n"}),
        case("on exFAT, names of 259 and 301 bytes that share their first 259 are each joined once",
             ["/o", "x/*"], files=both, exfat="x", expect={"o": b"short\nlong\n"}),
        case("on exFAT, a name of 301 bytes is joined when it is the folder's only match", ["/o", "x/*"],
             files={long_name: b"long\n"}, exfat="x", expect={"o": b"long\n"}),
    ]


CASES += long_names_on_exfat()
