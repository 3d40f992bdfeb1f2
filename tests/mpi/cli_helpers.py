"""What the program's test modules share: how they start it and read what it wrote."""
import os
import shlex
import subprocess

import h5py
import numpy as np

CLI = os.environ["TV_CLI"]
MPIEXEC = shlex.split(os.environ["TV_MPIEXEC"])
TIMEOUT = 300


def mpirun(processes, args, timeout=TIMEOUT):
    return subprocess.run(MPIEXEC + ["-n", str(processes), CLI] + args, capture_output=True, text=True,
                          timeout=timeout)


def said(stderr):
    """The program's messages in stderr, without the warning of processes that take turns
    on cores, which a machine with fewer cores than a test's processes gives."""
    return [line for line in stderr.splitlines()
            if line.startswith("tvreg:") and not line.startswith("tvreg: warning:")]


def write_volume(path, data, name="vol", **file_options):
    with h5py.File(path, "w", **file_options) as f:
        f[name] = data


def read(path, name):
    with h5py.File(path, "r") as f:
        return f[name][()]


def same_bits(a, b):
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


# A lack of memory as the program reports it: on the stand-in's GPUs, whose memory is host
# memory, a limit on the host's may first stop a device allocation, named by its check.
OUT_OF_MEMORY = r"(Memory Malloc and Memset: \w+: )?out of memory"
