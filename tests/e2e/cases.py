"""The end-to-end cases: one row each, run against the built program on every platform it applies to.

A row gives the files to make (name -> bytes; a name ending in "/" is a directory, a value of
LINK("target") a symbolic link, FIFO a named pipe), the arguments after the program's name, and
what must hold afterwards: the bytes on standard output and the files (None: must not exist).
In arguments and names, {root} stands for the case's own directory, as an absolute path.
`only` limits a row to some platforms ("linux", "windows"), with the reason in `why`.
On windows the tool gets one command line: `command_line` when the row gives it, else one made from
`args` by quoting each argument that holds a blank.
"""

from dataclasses import dataclass, field


@dataclass(frozen=True)
class LINK:
    target: str


FIFO = object()


@dataclass(frozen=True)
class SPARSE:
    """A file of this size that holds only zeros, made without writing them."""
    size: int


@dataclass(frozen=True)
class ENDS_WITH:
    """What a big file must be: its size, and the bytes it ends with."""
    size: int
    tail: bytes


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


TEXT = {"a.txt": b"alpha\n", "b.txt": b"beta\nline two\n", "sub/": None, "sub/c.txt": b"not me\n"}
BINARY = bytes(range(256)) * 3 + b"\r\n\x1a\xff"
DEEP = "q/" * 499
GIB = 1 << 30  # 998 characters of directories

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
]
