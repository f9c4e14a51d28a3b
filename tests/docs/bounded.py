"""Runs a command in a process group of its own, so that a run that times out ends every process it started.

The docs runners start the tool through sh, and a block or an example may start more (a reader in the
background, a pipeline): killing sh alone at a timeout would leave those running beside the test suite.
"""

import os
import selectors
import signal
import subprocess
import time


def end_group(group):
    try:
        os.killpg(group, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run(command, timeout, capture_output=False, **options):
    """subprocess.run's result, from a new session (its own process group): at the timeout the whole group is
    killed and subprocess.TimeoutExpired raised; whatever the command left running in it is ended too."""
    if capture_output:
        options.update(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with subprocess.Popen(command, start_new_session=True, **options) as process:
        try:
            out, error = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired as expired:
            end_group(process.pid)
            expired.output, expired.stderr = process.communicate()
            raise
        finally:
            end_group(process.pid)
    return subprocess.CompletedProcess(command, process.returncode, out, error)


class Hung(Exception):
    """A command ended by run_watched: what it printed, and why it was ended."""

    def __init__(self, output, why):
        super().__init__(why)
        self.output = output
        self.why = why


def run_watched(command, quiet, timeout, **options):
    """Runs the command from a new session with standard output and error in one pipe, and returns its
    subprocess.CompletedProcess; when it prints nothing for `quiet` seconds, or runs past `timeout`, its whole
    group is killed and Hung raised. A build prints as it goes, so the silence tells a hang within a minute
    where only a limit of many minutes would let the build itself through."""
    options.update(stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    started = time.monotonic()
    printed = []
    why = None
    with subprocess.Popen(command, start_new_session=True, **options) as process:
        try:
            with selectors.DefaultSelector() as selector:
                selector.register(process.stdout, selectors.EVENT_READ)
                heard = time.monotonic()
                while True:
                    now = time.monotonic()
                    left = min(heard + quiet, started + timeout) - now
                    if left <= 0:
                        why = (f"printed nothing for {quiet} s" if heard + quiet <= started + timeout
                               else f"did not end within {timeout} s")
                        break
                    if not selector.select(left):
                        continue
                    chunk = os.read(process.stdout.fileno(), 65536)
                    if not chunk:
                        break
                    printed.append(chunk)
                    heard = time.monotonic()
        finally:
            end_group(process.pid)
        process.wait()
    if why is not None:
        raise Hung(b"".join(printed), why)
    return subprocess.CompletedProcess(command, process.returncode, b"".join(printed), None)
