#!/usr/bin/env python3
"""Runs a command with a /dev of its own, inside the mount namespace that `unshare -m` made for it.

    unshare -m --propagation private private_dev.py OUTSIDE NODES REPORT -- COMMAND...

OUTSIDE is the mount namespace of the caller (/proc/self/ns/mnt): nothing is mounted unless this
process is in another one, so the machine's own /dev is never touched. NODES, in JSON, names what the
tmpfs on /dev holds: name -> ["folder"], ["link", target] or ["device", major, minor]. COMMAND runs
with this process's standard handles; then REPORT gets, in JSON, what each of those names is now, and
this process ends with COMMAND's status. Where /dev cannot be set up, REPORT gets {"unready": why} and
the status is 125, COMMAND not started.
"""

import json
import os
import stat
import subprocess
import sys


def kind_of(path):
    """What a name is, in the terms of NODES, or ["file", size] or ["missing"]."""
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        return ["missing"]
    if stat.S_ISLNK(status.st_mode):
        return ["link", os.readlink(path)]
    if stat.S_ISCHR(status.st_mode):
        return ["device", os.major(status.st_rdev), os.minor(status.st_rdev)]
    if stat.S_ISDIR(status.st_mode):
        return ["folder"]
    if stat.S_ISFIFO(status.st_mode):
        return ["fifo"]
    return ["file", status.st_size]


def set_up(outside, nodes):
    """Mounts the tmpfs on /dev and makes the nodes; the reason when it cannot."""
    if os.readlink("/proc/self/ns/mnt") == outside:
        return "not in a mount namespace of its own"
    # 16 MiB: room for a program that makes a regular file in a link's place, for the row to see.
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,mode=755", "tmpfs", "/dev"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if mounted.returncode != 0:
        return "cannot mount a tmpfs on /dev: %s" % mounted.stdout.decode(errors="replace").strip()
    for name, node in sorted(nodes.items()):
        path = os.path.join("/dev", name)
        if node[0] == "folder":
            os.makedirs(path)
        elif node[0] == "link":
            os.symlink(node[1], path)
        else:
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(node[1], node[2]))
            os.chmod(path, 0o666)
    return None


def main():
    outside, nodes, report = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
    command = sys.argv[5:] if sys.argv[4:5] == ["--"] else []
    if not command:
        return 125
    unready = set_up(outside, nodes)
    if unready:
        with open(report, "w") as f:
            json.dump({"unready": unready}, f)
        return 125
    status = subprocess.run(command).returncode
    with open(report, "w") as f:
        json.dump({name: kind_of(os.path.join("/dev", name)) for name in nodes}, f)
    return status


if __name__ == "__main__":
    sys.exit(main())
