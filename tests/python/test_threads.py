"""How many CPU threads the calls start: the cores the process may run on (its affinity
mask and its cgroup's CPU quota) unless OMP_NUM_THREADS or threads= says otherwise, with
the same bits for any count."""
import os
import subprocess
import sys
import uuid

import numpy as np
import pytest

import tvreg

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
