#!/usr/bin/env python3
"""A FUSE file system of one file whose size understates its content, read in short pieces.

    short_fuse.py FOLDER NAME SIZE PIECE CONTENT

Mounts, as root, a file system on FOLDER that holds the file NAME: its size says SIZE bytes, it
holds the bytes of the file CONTENT, and each read gives at most PIECE of them (direct I/O, so the
kernel asks for every read and never stops at the size), as some FUSE file systems of generated
or remote files do. Writes "ready" on standard output once mounted, and serves until FOLDER is
unmounted. It speaks the kernel's FUSE protocol over /dev/fuse itself, so it needs no library.
"""

import ctypes
import errno
import os
import stat
import struct
import sys

LOOKUP, FORGET, GETATTR, OPEN, READ, STATFS, RELEASE, FLUSH, INIT = 1, 2, 3, 14, 15, 17, 18, 25, 26
OPENDIR, READDIR, RELEASEDIR, DESTROY, BATCH_FORGET = 27, 28, 29, 38, 42
NO_REPLY = (FORGET, BATCH_FORGET)
ROOT, FILE = 1, 2
FOPEN_DIRECT_IO = 1
IN_HEADER = struct.Struct("<IIQQIIII")  # len, opcode, unique, nodeid, uid, gid, pid, padding
OUT_HEADER = struct.Struct("<IiQ")  # len, error, unique


def attributes(node, size):
    """fuse_attr: ino, size, blocks, three times and their nanoseconds, mode, nlink, uid, gid, rdev,
    blksize, flags."""
    mode = stat.S_IFDIR | 0o755 if node == ROOT else stat.S_IFREG | 0o644
    return struct.pack("<QQQQQQIIIIIIIIII", node, size, (size + 511) // 512, 0, 0, 0, 0, 0, 0, mode,
                       2 if node == ROOT else 1, 0, 0, 0, 4096, 0)


def directory_entries(name, offset, size):
    """fuse_dirent records from offset on, as many as fit in size."""
    entries = [(ROOT, b".", 4), (ROOT, b"..", 4), (FILE, name, 8)]
    out = b""
    for index in range(offset, len(entries)):
        node, entry_name, kind = entries[index]
        record = struct.pack("<QQII", node, index + 1, len(entry_name), kind) + entry_name
        record += b"\0" * (-len(record) % 8)
        if len(out) + len(record) > size:
            break
        out += record
    return out


def answer(opcode, node, body, name, said, content, piece):
    """The reply's error and bytes for one request."""
    if opcode == INIT:
        major, minor = struct.unpack_from("<II", body)
        return 0, struct.pack("<IIIIHHIIHHI", 7, min(minor, 31), 131072, 0, 16, 12, 131072, 1, 32, 0, 0) + b"\0" * 28
    if opcode == LOOKUP:
        if node != ROOT or body.rstrip(b"\0") != name:
            return -errno.ENOENT, b""
        return 0, struct.pack("<QQQQII", FILE, 0, 1, 0, 0, 0) + attributes(FILE, said)
    if opcode == GETATTR:
        return 0, struct.pack("<QII", 0, 0, 0) + attributes(node, 0 if node == ROOT else said)
    if opcode in (OPEN, OPENDIR):
        return 0, struct.pack("<QII", 0, FOPEN_DIRECT_IO if opcode == OPEN else 0, 0)
    if opcode in (READ, READDIR):
        _, offset, size = struct.unpack_from("<QQI", body)
        if opcode == READDIR:
            return 0, directory_entries(name, offset, size)
        return 0, content[offset:offset + min(size, piece)]
    if opcode == STATFS:
        return 0, struct.pack("<QQQQQIIII", 1024, 0, 0, 2, 0, 4096, 255, 4096, 0) + b"\0" * 24
    if opcode in (RELEASE, RELEASEDIR, FLUSH):
        return 0, b""
    return -errno.ENOSYS, b""


def main():
    folder, name, said, piece, content_file = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3]), int(
        sys.argv[4]), sys.argv[5]
    with open(content_file, "rb") as f:
        content = f.read()
    device = os.open("/dev/fuse", os.O_RDWR)
    libc = ctypes.CDLL(None, use_errno=True)
    options = b"fd=%d,rootmode=40000,user_id=0,group_id=0,allow_other" % device
    if libc.mount(b"short_fuse", folder.encode(), b"fuse.short_fuse", 0, options) != 0:
        print("cannot mount: %s" % os.strerror(ctypes.get_errno()), flush=True)
        return 1
    print("ready", flush=True)
    while True:
        try:
            request = os.read(device, 1 << 20)
        except OSError as e:
            if e.errno == errno.EINTR or e.errno == errno.ENOENT:  # ENOENT: an interrupted request
                continue
            return 0  # ENODEV: unmounted
        _, opcode, unique, node, _, _, _, _ = IN_HEADER.unpack_from(request)
        if opcode in NO_REPLY:
            continue
        if opcode == DESTROY:
            os.write(device, OUT_HEADER.pack(OUT_HEADER.size, 0, unique))
            return 0
        error, reply = answer(opcode, node, request[IN_HEADER.size:], name, said, content, piece)
        try:
            os.write(device, OUT_HEADER.pack(OUT_HEADER.size + len(reply), error, unique) + reply)
        except OSError:
            pass  # a request that its caller gave up


if __name__ == "__main__":
    sys.exit(main())
