"""Runs a command in a process group of its own, so that a run that times out ends every process it started.

The docs runners start the tool through sh, and a block or an example may start more (a reader in the
background, a pipeline): killing sh alone at a timeout would leave those running beside the test suite.
"""

import os
import signal
import subprocess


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
