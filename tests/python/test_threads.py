"""How many CPU threads the calls start: the cores the process may run on (its affinity
mask and its cgroup's CPU quota) unless OMP_NUM_THREADS or threads= says otherwise, with
the same bits for any count."""
import os
import signal
import subprocess
import sys
import uuid

import numpy as np
import pytest

import tvreg
from test_tvreg import computes

cpu_only = pytest.mark.skipif(tvreg.backend() != "cpu", reason="the CPU backend's threads")


def python(code, prefix=(), env=None):
    environment = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    environment.update(env or {})
    run = subprocess.run([*prefix, sys.executable, "-c", code], capture_output=True, text=True, env=environment,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    return run.stdout.split()


@cpu_only
def test_threads_gives_the_same_bits_for_any_count_and_refuses_what_is_not_a_count():
    v = np.random.default_rng(6).random((40, 48, 56), dtype=np.float32)
    for run in [lambda **t: tvreg.gradstep(v, 0.5, 4, **t), lambda **t: tvreg.edgestep(v, 0.5, 4, 0.3, **t),
                lambda **t: tvreg.pdsmooth(v, 4.0, 5, **t), lambda **t: tvreg.rofsolve(v, 4.0, 0.0, 12, **t)]:
        default = run()
        for threads in (1, 3, 8):
            assert np.array_equal(run(threads=threads).view(np.uint32), default.view(np.uint32)), threads
    for bad in (0, -2, 1.5, True, "4", 2**31):
        with pytest.raises(ValueError, match="^threads must be a whole number of 1 or more"):
            tvreg.pdsmooth(v, threads=bad)


@cpu_only
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two cores")
def test_a_process_restricted_to_two_cores_starts_at_most_two_threads():
    two = ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2])
    code = ("import os, numpy as np, tvreg; before = len(os.listdir('/proc/self/task'));"
            "tvreg.pdsmooth(np.ones((64, 64, 64), np.float32), 15.0, 2);"
            "print(tvreg.cpu_threads(), len(os.listdir('/proc/self/task')) - before)")
    assert python(code, prefix=["taskset", "-c", two]) == ["2", "1"], "the calling thread and one more"
    assert python(code, prefix=["taskset", "-c", two], env={"OMP_NUM_THREADS": "3"}) == ["3", "2"]


def cgroup_with_quota(cores):
    """A new cgroup with a CPU quota of `cores` (v2 or v1), or None where none can be made."""
    name = f"tvreg-test-{uuid.uuid4().hex[:8]}"
    for root, files in [("/sys/fs/cgroup", {"cpu.max": f"{int(cores * 100000)} 100000"}),
                        ("/sys/fs/cgroup/cpu", {"cpu.cfs_period_us": "100000",
                                               "cpu.cfs_quota_us": str(int(cores * 100000))})]:
        # A cgroup file system of its version: v2 has cgroup.controllers at its root.
        if not os.path.exists(os.path.join(root, "cgroup.controllers" if "cpu.max" in files else "tasks")):
            continue
        folder = os.path.join(root, name)
        try:
            os.mkdir(folder)
        except OSError:
            continue
        try:
            for file, text in files.items():
                with open(os.path.join(folder, file), "w") as f:
                    f.write(text)
            return folder
        except OSError:
            os.rmdir(folder)
    return None


@cpu_only
@pytest.mark.parametrize("quota, threads", [(0.5, 1), (2.5, 3)])
def test_a_cgroup_cpu_quota_caps_the_threads(quota, threads):
    if len(os.sched_getaffinity(0)) <= threads:
        pytest.skip("the affinity mask allows no more cores than the quota")
    folder = cgroup_with_quota(quota)
    if folder is None:
        pytest.skip("no cgroup can be made here")
    try:
        tasks = os.path.join(folder, "cgroup.procs" if os.path.exists(os.path.join(folder, "cpu.max")) else "tasks")
        code = "import tvreg; print(tvreg.cpu_threads())"
        assert python(code, prefix=["sh", "-c", f'echo $$ > {tasks}; exec "$@"', "sh"]) == [str(threads)]
        assert python(code, prefix=["sh", "-c", f'echo $$ > {tasks}; exec "$@"', "sh"],
                      env={"OMP_NUM_THREADS": "5"}) == ["5"]
    finally:
        os.rmdir(folder)


@computes
def test_a_call_from_a_callback_gives_the_outer_call_its_threads_back():
    seen = []

    def nested(done, total):
        seen.append(tvreg.cpu_threads())
        tvreg.gradstep(np.ones((4, 4, 4), np.float32), 0.1, 1, threads=3)
        seen.append(tvreg.cpu_threads())

    default = tvreg.cpu_threads()
    tvreg.pdsmooth(np.ones((8, 8, 8), np.float32), 15.0, 3, threads=2, callback=nested)
    assert seen[:2] == [2, 2] and set(seen) == {2}
    assert tvreg.cpu_threads() == default, "the default again after the outer call"


FORKED_CALLS = """
import multiprocessing, os, sys, threading
import numpy as np, tvreg

def smooth(seed):
    v = np.random.default_rng(seed).random((64, 64, 64), dtype=np.float32)
    return [tvreg.gradstep(v, 0.5, 3, threads=4), tvreg.edgestep(v, 0.5, 3, 0.3, threads=4),
            tvreg.pdsmooth(v, 300.0, 10, threads=4), tvreg.rofsolve(v, 40.0, 0.0, 20, threads=4)[0]]

def same(results, expected):
    return all(np.array_equal(a.view(np.uint32), b.view(np.uint32)) for a, b in zip(results, expected))

if __name__ == "__main__":
    default = tvreg.cpu_threads()
    expected = [smooth(seed) for seed in (1, 2)]
    how = sys.argv[1]
    if how == "os.fork":
        pid = os.fork()
        if pid == 0:
            started = []
            thread = threading.Thread(target=lambda: started.extend([tvreg.cpu_threads(), same(smooth(1), expected[0])]))
            thread.start()
            thread.join()
            forked = [tvreg.cpu_threads(), same(smooth(2), expected[1])]
            os._exit(0 if forked == [1, True] and started == [default, True] else 3)
        print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0)
    else:
        with multiprocessing.get_context(how).Pool(2) as pool:
            print(all(same(r, e) for r, e in zip(pool.map(smooth, (1, 2)), expected)))
"""


@pytest.mark.skipif(os.environ.get("TV_BACKEND") not in ("cpu", "sim"), reason="a GPU context does not survive fork")
@pytest.mark.parametrize("how", ["os.fork", "fork", "spawn"])
def test_a_process_forked_after_a_multithreaded_call_can_call_again(tmp_path, how):
    # The parent runs teams of four, then the child calls: on one thread from the thread
    # that forked, on a team of its own from a thread it starts, with the parent's bits.
    script = tmp_path / "forked.py"
    script.write_text(FORKED_CALLS)
    run = subprocess.Popen([sys.executable, str(script), how], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, start_new_session=True)
    try:
        out, err = run.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(run.pid, signal.SIGKILL)  # the hung children too
        run.communicate()
        pytest.fail("a call in the child hung")
    assert run.returncode == 0, err
    assert out.split() == ["True"]


@computes
def test_calls_run_on_threads_with_the_smallest_stacks_openmp_allows():
    # OMP_STACKSIZE=16K is OpenMP's least; the threads' scratch must not live on their stacks.
    code = ("import hashlib, numpy as np, tvreg\n"
            "v = np.random.default_rng(3).random((40, 300, 50), dtype=np.float32)\n"
            "for r in (tvreg.gradstep(v, 0.5, 3, threads=4), tvreg.edgestep(v, 0.5, 3, 0.3, threads=4),\n"
            "          tvreg.pdsmooth(v, 30.0, 3, threads=4), tvreg.rofsolve(v, 30.0, 0.0, 12, threads=4)):\n"
            "    print(hashlib.sha1(r.tobytes()).hexdigest())\n")
    assert python(code, env={"OMP_STACKSIZE": "16K"}) == python(code)


LIMITED_CALL = r"""
import re, resource, sys
import numpy as np, tvreg
v = np.random.default_rng(0).random((40, 40, 40), dtype=np.float32)
size_kb = int(re.search(r"VmSize:\s*(\d+)", open("/proc/self/status").read()).group(1))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, ((size_kb + int(sys.argv[1]) * 1024) * 1024, hard))
try:
    tvreg.rofsolve(v, 30.0, 0.0, 10, threads=8)
    print("ran")
except RuntimeError as e:
    print(e)
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(np.array_equal(tvreg.rofsolve(v, 30.0, 0.0, 10, threads=8), tvreg.rofsolve(v, 30.0, 0.0, 10, threads=1)))
"""


@pytest.mark.skipif(os.environ.get("TV_BACKEND") != "sim", reason="the stand-in's workers")
@pytest.mark.parametrize("headroom_mb", [30, 60])
def test_a_launch_whose_fiber_stacks_cannot_be_had_fails_and_the_next_call_works(tmp_path, headroom_mb):
    # Room for the threads (of 1 MB stacks) and the buffers, not for a block's 1024 fibers
    # on each worker: the launch fails as a device short of resources does, without the
    # worker's first exception, whose thread-local memory cannot be had either (ABORT).
    script = tmp_path / "limited.py"
    script.write_text(LIMITED_CALL)
    run = subprocess.run([sys.executable, str(script), str(headroom_mb)], capture_output=True, text=True,
                         env={**os.environ, "OMP_STACKSIZE": "1M"}, timeout=120)
    assert run.returncode == 0, run.stderr + run.stdout
    assert run.stdout.splitlines() == ["Duality gap: too many resources requested for launch", "True"]
