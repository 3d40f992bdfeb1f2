"""Ctrl-C during a long call, in octave-cli and in Python: the call stops within about an
iteration (rofsolve: ten), leaves no device buffer behind, and the next call gives the usual bits."""
import os
import re
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

MEX_DIR = os.environ.get("TV_MEX_DIR")
SIM = os.environ.get("TV_BACKEND") == "sim"
# Stopping within about an iteration; the slowest iteration here (the CUDA stand-in on 2
# cores) takes well under a second.
LATENCY_BOUND = 3.0


class Session:
    """A child process whose output is read line by line with a deadline."""

    def __init__(self, argv, env=None):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, env=env)
        self.seen = []
        # Output read from the pipe and not yet split into lines: a buffered reader would
        # hold lines that select() then no longer reports.
        self.unread = b""

    def send(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def wait_for(self, marker, timeout):
        """The first line that contains marker, or a failure after timeout seconds."""
        deadline = time.monotonic() + timeout
        fd = self.process.stdout.fileno()
        while True:
            while b"\n" in self.unread:
                raw, self.unread = self.unread.split(b"\n", 1)
                line = raw.decode(errors="replace") + "\n"
                self.seen.append(line)
                if marker in line:
                    return re.sub(r"^(octave:\d+> )+", "", line.strip())
            left = deadline - time.monotonic()
            ready, _, _ = select.select([fd], [], [], max(0.0, left))
            chunk = os.read(fd, 65536) if ready else b""
            if not chunk:
                break
            self.unread += chunk
        pytest.fail(f"no {marker!r} within {timeout} s; output:\n{''.join(self.seen)}")

    def interrupt_after(self, seconds, marker):
        """Sends SIGINT after seconds and returns (seconds until marker, its line)."""
        time.sleep(seconds)
        sent = time.monotonic()
        self.process.send_signal(signal.SIGINT)
        line = self.wait_for(marker, 60)
        return time.monotonic() - sent, line

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


def octave_interrupt(module_call, size, seconds=1.0):
    """Interrupts module_call(img) in an interactive octave-cli; returns the latency and
    the lines printed after the stop."""
    octave = Session(["octave-cli", "--no-gui", "-q", "-H", "-i"])
    try:
        octave.send(f"addpath('{MEX_DIR}'); img = single(rand({size}, {size}, {size}));"
                    f" expected = {module_call.format(ng=4)}; disp('ready')")
        octave.wait_for("ready", 120)
        octave.send(f"try, out = {module_call.format(ng='1e7')}; disp('finished'),"
                    " catch e, disp(['stopped: ' e.message]), end")
        latency, line = octave.interrupt_after(seconds, "stopped")
        octave.send(f"again = {module_call.format(ng=4)};"
                    " disp(['same bits ' num2str(isequal(typecast(again(:), 'uint32'), typecast(expected(:), 'uint32')))]);"
                    " disp(['result ' num2str(exist('out', 'var'))]);"
                    + (" disp(['live ' num2str(tv_sim('live'))]);" if SIM else ""))
        after = [octave.wait_for("same bits", 120), octave.wait_for("result", 10)]
        if SIM:
            after.append(octave.wait_for("live", 10))
        octave.send("exit")
        octave.close()
        return latency, [line] + after
    finally:
        octave.process.kill()


PYTHON_CHILD = textwrap.dedent("""
    import ctypes, sys
    import numpy as np
    import tvreg
    size = int(sys.argv[1])
    name = sys.argv[2]
    if name == "rofsolve":
        run = lambda img, n: tvreg.rofsolve(img, 15.0, 0.0, n)
    else:
        run = lambda img, n: getattr(tvreg, name)(img, ng=n)
    img = np.random.default_rng(3).random((size, size, size), dtype=np.float32)
    expected = run(img, 4)
    print("ready", flush=True)
    try:
        run(img, 10**7)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("stopped", flush=True)
    again = run(img, 4)
    print("same bits", int(np.array_equal(again.view(np.uint32), expected.view(np.uint32))), flush=True)
    core = ctypes.CDLL(tvreg._tvreg.__file__)
    live = getattr(core, "_Z19tv_sim_live_buffersv", None)
    if live is not None:
        live.restype = ctypes.c_int64
        print("live", live(), flush=True)
        print("devices", sum(tvreg._tvreg._sim_counters(d)["launches"] > 0 for d in range(16)), flush=True)
""")


def python_interrupt(module, size, seconds=1.0, env=None):
    """Interrupts tvreg.<module>(img) in a Python process (with the environment env); returns
    the latency and the lines printed after the stop."""
    child = Session([sys.executable, "-c", PYTHON_CHILD, str(size), module], env=env)
    try:
        child.wait_for("ready", 120)
        latency, line = child.interrupt_after(seconds, "stopped")
        after = [child.wait_for("same bits", 120)]
        if SIM:
            after += [child.wait_for("live", 10), child.wait_for("devices", 10)]
        child.close()
        return latency, [line] + after
    finally:
        child.process.kill()


@pytest.mark.skipif(MEX_DIR is None, reason="no Octave modules in this build")
@pytest.mark.parametrize("call", ["pdsmooth(img, 15, {ng})", "gradstep(img, 0.01, {ng})",
                                  "edgestep(img, 0.01, {ng}, 0.1)", "rofsolve(img, 15, 0, {ng})"])
def test_ctrl_c_stops_an_octave_call_and_the_session_goes_on(call):
    latency, lines = octave_interrupt(call, 48 if SIM else 96)
    assert latency < LATENCY_BOUND, lines
    assert lines[0].startswith("stopped: ") and "Interrupted by the user" in lines[0]
    assert lines[1] == "same bits 1"
    assert lines[2] == "result 0"  # no output was assigned
    if SIM:
        assert lines[3] == "live 0"


@pytest.mark.parametrize("module", ["pdsmooth", "gradstep", "edgestep", "rofsolve"])
def test_ctrl_c_raises_keyboard_interrupt_in_python(module):
    import tvreg
    try:
        tvreg.gradstep(__import__("numpy").zeros((2, 2, 2), "float32"), 1.0, 1)
    except RuntimeError:
        pytest.skip("no usable GPU for this GPU-only build")
    latency, lines = python_interrupt(module, 48 if SIM else 96)
    assert latency < LATENCY_BOUND, lines
    assert lines[1] == "same bits 1"
    if SIM:
        assert lines[2] == "live 0"


@pytest.mark.skipif(not SIM, reason="needs the stand-in's devices (sim build)")
@pytest.mark.parametrize("module", ["gradstep", "rofsolve"])
def test_ctrl_c_stops_a_call_split_over_three_gpus(module):
    latency, lines = python_interrupt(module, 48, env=dict(os.environ, TV_SIM_DEVICES="3"))
    assert latency < LATENCY_BOUND, lines
    assert lines[1] == "same bits 1"
    assert lines[2] == "live 0"
    assert lines[3] == "devices 3", "the calls were split over the three devices"
