"""The program's files: whatever fails, is stopped or runs beside it, a target is either
replaced whole by a complete result or left byte for byte as it was, nothing is left
behind but what a killed process could not remove (and the next run removes), and every
refusal names its cause once per job."""
import glob
import hashlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import h5py
import numpy as np
import pytest

import tvreg
from cli_helpers import CLI, MPIEXEC, OUT_OF_MEMORY, TIMEOUT, mpirun, read, said, same_bits, write_volume


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def leftovers(folder):
    return sorted(glob.glob(os.path.join(folder, ".tvreg-*")))


def messages(run):
    return said(run.stderr)


@pytest.fixture
def files(tmp_path):
    """in.h5 with a volume, links, groups and an empty volume; an existing target."""
    data = np.random.default_rng(2).random((7, 11, 13), dtype=np.float32)
    with h5py.File(tmp_path / "in.h5", "w") as f:
        f["vol"] = data
        f["soft"] = h5py.SoftLink("/vol")
        f["keep/a"] = np.arange(3)
        f["keep/b/c"] = np.arange(4)
        f["keeplink"] = h5py.SoftLink("/keep")
        f["old"] = np.zeros((2, 2, 2), np.float32)
    with h5py.File(tmp_path / "exist.h5", "w") as f:
        f["keepme"] = np.arange(1000.0)
    return tmp_path, data


@pytest.mark.parametrize("existing", [True, False], ids=["existing target", "new target"])
@pytest.mark.parametrize("sigxfsz", ["delivered", "ignored"])
def test_a_file_size_limit_leaves_the_target_as_it_was(files, existing, sigxfsz):
    folder, _ = files
    big = np.random.default_rng(3).random((96, 256, 256), dtype=np.float32)  # 25 MB; MPI itself needs some
    write_volume(folder / "big.h5", big)
    target = folder / ("exist.h5" if existing else "new.h5")
    before = digest(target) if existing else None
    trap = "trap '' XFSZ; " if sigxfsz == "ignored" else ""
    run = subprocess.run(["bash", "-c", f'{trap}ulimit -f 20000; exec "$@"', "bash", CLI, "gradstep", "--ng", "3",
                          "--quiet", f"{folder}/big.h5:/vol", f"{target}:/r"],
                         capture_output=True, text=True, timeout=TIMEOUT)
    assert run.returncode == 2, run.stderr
    assert len(messages(run)) == 1, run.stderr
    assert re.fullmatch(f"tvreg: cannot write {target}: File too large \\(the result needs 25.2 MB\\)", messages(run)[0])
    assert (digest(target) == before) if existing else not target.exists()
    assert leftovers(folder) == []


# (input, output, expected refusal): every spelling of, or link to, the input; groups and
# the root; a dataset where a group is needed. All with --force, all refused.
IDENTITY = [
    ("in.h5:/vol", "in.h5://vol", "is the input"),
    ("in.h5:/vol", "in.h5:/./vol", "is the input"),
    ("in.h5:/soft", "in.h5:/vol", "is the input"),
    ("in.h5:/vol", "in.h5:/soft", "is the input"),
    ("in.h5:/vol", "alias.h5:/vol", "is the input"),
    ("in.h5:/vol", "hard.h5:/vol", "is the input"),
    ("in.h5:/vol", "in.h5:/keep", "is a group; --force replaces datasets only"),
    ("in.h5:/vol", "in.h5:/keeplink", "is a group; --force replaces datasets only"),
    ("in.h5:/vol", "in.h5:/", "names the root group"),
    ("in.h5:/vol", "in.h5:///", "names the root group"),
    ("in.h5:/vol", "in.h5:/keep/a/x", "/keep/a is not a group"),
]


def test_force_never_replaces_the_input_a_group_or_the_root(files):
    folder, _ = files
    os.symlink(folder / "in.h5", folder / "alias.h5")
    os.link(folder / "in.h5", folder / "hard.h5")
    before = digest(folder / "in.h5")
    for source, target, refusal in IDENTITY:
        run = subprocess.run([CLI, "gradstep", "--ng", "2", "--force", "--quiet", f"{folder}/{source}",
                              f"{folder}/{target}"], capture_output=True, text=True, timeout=TIMEOUT, cwd=folder)
        assert run.returncode == 2, (source, target, run.stderr)
        assert len(messages(run)) == 1 and refusal in messages(run)[0], (source, target, run.stderr)
        assert digest(folder / "in.h5") == before, (source, target)
    assert leftovers(folder) == []


# (input, output, the link on the way out): outputs that leave the target file through an
# external link, at any depth or behind a soft link, and inputs that external links make
# the output. All with --force, all refused, every file left as it was.
LEAVING = [
    ("in.h5:/vol", "t.h5:/ext/r", "/ext goes through an external link to other.h5:/g"),
    ("in.h5:/vol", "t.h5:/extin/vol", "/extin goes through an external link to in.h5:/"),
    ("in.h5:/vol", "t.h5:/self/r", "/self goes through an external link to t.h5:/"),
    ("in.h5:/vol", "t.h5:/soft/r", "/soft goes through an external link to other.h5:/g"),
    ("in.h5:/vol", "t.h5:/deep/e/g/r", "/deep/e goes through an external link to other.h5:/"),
    ("in.h5:/vol", "t.h5:/ext", "/ext goes through an external link to other.h5:/g"),
]
LINKED_INPUTS = [("links.h5:/vol", "in.h5:/vol"), ("links.h5:/deep/vol", "in.h5:/vol"),
                 ("links.h5:/vol", "in.h5:/soft")]


@pytest.fixture
def linked(files):
    """t.h5 with external links out of it (one back to itself); links.h5 with links to in.h5."""
    folder, _ = files
    with h5py.File(folder / "other.h5", "w") as f:
        f["g/keep"] = np.arange(5)
    with h5py.File(folder / "t.h5", "w") as f:
        f["ext"] = h5py.ExternalLink("other.h5", "/g")
        f["extin"] = h5py.ExternalLink("in.h5", "/")
        f["self"] = h5py.ExternalLink("t.h5", "/")
        f["soft"] = h5py.SoftLink("/ext/x")
        f["deep/e"] = h5py.ExternalLink("other.h5", "/")
    with h5py.File(folder / "links.h5", "w") as f:
        f["vol"] = h5py.ExternalLink("in.h5", "/vol")
        f["deep"] = h5py.ExternalLink("in.h5", "/")
    return folder


def test_no_output_leaves_its_file_and_no_link_makes_the_input_the_output(linked):
    folder = linked
    names = ["in.h5", "other.h5", "t.h5", "links.h5"]
    before = {name: digest(folder / name) for name in names}
    cases = [(1, source, target, f"tvreg: the output {target} leads out of t.h5: {link}; write into that file "
              "directly") for source, target, link in LEAVING]
    cases += [(processes, source, target, f"tvreg: the output {target} is the input; write it elsewhere")
              for source, target in LINKED_INPUTS for processes in (1, 3)]
    for processes, source, target, refusal in cases:
        run = subprocess.run(MPIEXEC + ["-n", str(processes), CLI, "pdsmooth", "--ng", "2", "--force", "--quiet",
                                        source, target], capture_output=True, text=True, timeout=TIMEOUT, cwd=folder)
        assert run.returncode == 2, (source, target, run.stderr)
        assert messages(run) == [refusal], run.stderr
        assert {name: digest(folder / name) for name in names} == before, (source, target)
    assert leftovers(folder) == []
    run = mpirun(3, ["pdsmooth", "--ng", "2", "--quiet", f"{folder}/links.h5:/vol", f"{folder}/t.h5:/r"])
    assert run.returncode == 0, "an input through an external link is read"
    assert same_bits(read(folder / "t.h5", "r"), tvreg.pdsmooth(read(folder / "in.h5", "vol"), 15.0, 2))


def test_only_regular_files_are_opened(files):
    folder, _ = files
    os.mkfifo(folder / "fifo")
    (folder / "dir.h5").mkdir()
    cases = [
        ("fifo:/vol", "o.h5:/r", "cannot open fifo: it is a FIFO, not a regular file"),
        ("in.h5:/vol", "fifo:/r", "cannot write fifo: it is a FIFO, not a regular file"),
        ("dir.h5:/vol", "o.h5:/r", "cannot open dir.h5: it is a folder, not a regular file"),
        ("in.h5:/vol", "dir.h5:/r", "cannot write dir.h5: it is a folder, not a regular file"),
        ("in.h5:/vol", "in.h5/:/r", "cannot write in.h5/: in.h5 is not a folder"),
    ]
    for source, target, refusal in cases:
        run = subprocess.run([CLI, "pdsmooth", "--quiet", source, target], capture_output=True, text=True,
                             timeout=30, cwd=folder)
        assert run.returncode == 2 and messages(run) == ["tvreg: " + refusal], (source, target, run.stderr)
    assert sorted(os.listdir(folder)) == ["dir.h5", "exist.h5", "fifo", "in.h5"]


def test_spellings_of_a_dataset_path_write_that_dataset_and_leave_nothing_behind(files):
    folder, data = files
    for target in ["exist.h5:/./r", "exist.h5:///deep//./r"]:
        run = mpirun(2, ["gradstep", "--alpha", "0.5", "--ng", "2", "--quiet", f"{folder}/in.h5:/vol",
                         f"{folder}/{target}"])
        assert run.returncode == 0, run.stderr
    with h5py.File(folder / "exist.h5", "r") as f:
        names = []
        f.visit(names.append)
        assert sorted(names) == ["deep", "deep/r", "keepme", "r"]
        assert same_bits(f["r"][()], tvreg.gradstep(data, 0.5, 2)) and np.array_equal(f["keepme"], np.arange(1000.0))
    run = mpirun(1, ["gradstep", "--ng", "2", "--force", "--quiet", f"{folder}/in.h5:/vol", f"{folder}/in.h5:/old"])
    assert run.returncode == 0, run.stderr
    with h5py.File(folder / "in.h5", "r") as f:
        assert f["old"].shape == data.shape and same_bits(f["vol"][()], data), "--force replaced /old alone"
        assert sorted(f["keep"].keys()) == ["a", "b"] and f["soft"].shape == data.shape
    assert leftovers(folder) == []


@pytest.mark.parametrize("chunked", [False, True])
@pytest.mark.parametrize("module", [["pdsmooth"], ["rofsolve", "--lambda", "3"]], ids=["pdsmooth", "rofsolve"])
def test_a_volume_without_voxels_gives_an_empty_result(tmp_path, chunked, module):
    with h5py.File(tmp_path / "z.h5", "w") as f:
        f.create_dataset("zero", shape=(0, 5, 5), dtype=np.float32, **({"maxshape": (None, 5, 5)} if chunked else {}))
    run = mpirun(3, module + ["--quiet", f"{tmp_path}/z.h5:/zero", f"{tmp_path}/o.h5:/r"])
    assert run.returncode == 0, run.stderr
    assert read(tmp_path / "o.h5", "r").shape == (0, 5, 5)
    assert leftovers(tmp_path) == []


def test_names_as_long_as_the_system_allows_work(files):
    folder, data = files
    long_name = "c" * 251 + ".h5"
    deep = folder / ("d" * 200) / ("e" * 120)
    deep.mkdir(parents=True)
    os.link(folder / "in.h5", folder / long_name)
    for processes in (1, 3):
        for target in [folder / long_name, deep / long_name]:
            run = mpirun(processes, ["pdsmooth", "--lambda", "4", "--ng", "3", "--force", "--quiet",
                                     f"{folder}/{long_name}:/vol", f"{target}:/r"])
            assert run.returncode == 0, run.stderr[-2000:]
            assert same_bits(read(target, "r"), tvreg.pdsmooth(data, 4.0, 3))
    assert leftovers(folder) == [] and leftovers(deep) == []


def start(args, processes=None):
    command = ([CLI] if processes is None else MPIEXEC + ["-n", str(processes), CLI]) + args
    return subprocess.Popen(command, stderr=subprocess.PIPE, text=True)


def wait_for(condition, seconds=60):
    end = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.02)


@pytest.fixture(scope="module")
def slow_input(tmp_path_factory):
    """A volume that pdsmooth takes a few seconds on."""
    path = tmp_path_factory.mktemp("slow") / "slow.h5"
    write_volume(path, np.random.default_rng(4).random((96, 128, 128), dtype=np.float32))
    return path


def test_a_second_run_on_a_target_fails_at_once_and_runs_on_other_files_go_on(files, slow_input):
    folder, data = files
    first = start(["pdsmooth", "--ng", "100000", "--quiet", f"{slow_input}:/vol", f"{folder}/exist.h5:/a"])
    try:
        wait_for(lambda: glob.glob(f"{folder}/.tvreg-*.partial"))
        began = time.monotonic()
        second = mpirun(2, ["gradstep", "--ng", "2", "--quiet", f"{folder}/in.h5:/vol", f"{folder}/./exist.h5:/b"])
        assert time.monotonic() - began < 30
        assert second.returncode == 2
        assert messages(second) == [
            f"tvreg: {folder}/./exist.h5 is being written by another tvreg run (process {first.pid} on "
            f"{os.uname().nodename}, started " + messages(second)[0].split(", started ")[1]]
        (folder / "sub").mkdir()
        os.link(folder / "exist.h5", folder / "sub" / "hard.h5")
        through_a_link = mpirun(2, ["gradstep", "--ng", "2", "--quiet", f"{folder}/in.h5:/vol",
                                    f"{folder}/sub/hard.h5:/b"])
        assert through_a_link.returncode == 2
        assert messages(through_a_link) == [
            f"tvreg: {folder}/sub/hard.h5 is being written by another tvreg run through another name of the same "
            "file (a hard link); wait for it to end, or write elsewhere"], through_a_link.stderr
        other = mpirun(2, ["gradstep", "--ng", "2", "--quiet", f"{folder}/in.h5:/vol", f"{folder}/other.h5:/b"])
        assert other.returncode == 0, other.stderr
        assert same_bits(read(folder / "other.h5", "b"), tvreg.gradstep(data, 15.0, 2))
    finally:
        first.send_signal(signal.SIGINT)
        first.communicate(timeout=TIMEOUT)
    assert first.returncode == 128 + signal.SIGINT
    with h5py.File(folder / "exist.h5", "r") as f:
        assert list(f.keys()) == ["keepme"]
    assert leftovers(folder) == [] and leftovers(folder / "sub") == []


def test_runs_at_once_into_one_file_lose_no_result_they_report(files):
    folder, data = files
    runs = {name: start(["gradstep", "--ng", "30", "--quiet", f"{folder}/in.h5:/vol", f"{folder}/exist.h5:/{name}"])
            for name in "abc"}
    outcomes = {name: (p.wait(timeout=TIMEOUT), p.stderr.read()) for name, p in runs.items()}
    with h5py.File(folder / "exist.h5", "r") as f:
        kept = set(f.keys())
        assert np.array_equal(f["keepme"], np.arange(1000.0))
    for name, (status, stderr) in outcomes.items():
        if status == 0:
            assert name in kept
        else:
            assert status == 2 and "is being written by another tvreg run" in stderr, stderr
    assert any(status == 0 for status, _ in outcomes.values())
    assert leftovers(folder) == []


@pytest.mark.parametrize("delay", [0.05, 0.5, 1.5, 3.0])
def test_ctrl_c_at_any_time_leaves_the_target_as_it_was_or_complete(files, slow_input, delay):
    folder, _ = files
    before = digest(folder / "exist.h5")
    run = start(["pdsmooth", "--ng", "60", "--quiet", f"{slow_input}:/vol", f"{folder}/exist.h5:/r"])
    time.sleep(delay)
    run.send_signal(signal.SIGINT)
    _, stderr = run.communicate(timeout=TIMEOUT)
    if run.returncode == 0:
        assert read(folder / "exist.h5", "r").shape == (96, 128, 128)
    else:
        assert run.returncode == 128 + signal.SIGINT
        assert "tvreg: stopped by SIGINT (Ctrl-C)" in stderr
        assert digest(folder / "exist.h5") == before
    assert leftovers(folder) == []


@pytest.mark.parametrize("delay", [0.3, 1.0, 2.0, 3.5])
def test_sigterm_to_mpirun_stops_every_process_before_the_result_is_renamed(files, slow_input, delay):
    folder, _ = files
    target = folder / "new.h5"
    run = start(["pdsmooth", "--ng", "40", "--quiet", f"{slow_input}:/vol", f"{target}:/r"], processes=2)
    time.sleep(delay)
    run.send_signal(signal.SIGTERM)
    run.communicate(timeout=TIMEOUT)
    time.sleep(0.5)
    still = subprocess.run(["pgrep", "-f", str(target)], capture_output=True, text=True).stdout.split()
    assert still == [], "no process runs on after mpirun has returned"
    assert (run.returncode == 0) == target.exists(), "mpirun's status and the disk agree"
    assert leftovers(folder) == []


def test_a_stopped_runs_partial_file_is_removed_by_the_next_run(files, slow_input):
    folder, data = files
    killed = start(["pdsmooth", "--ng", "100000", "--quiet", f"{slow_input}:/vol", f"{folder}/exist.h5:/r"])
    wait_for(lambda: glob.glob(f"{folder}/.tvreg-*.partial"))
    killed.kill()
    killed.communicate(timeout=TIMEOUT)
    partial = glob.glob(f"{folder}/.tvreg-*-{killed.pid}.partial")
    assert len(partial) == 1, "SIGKILL leaves the partial file"
    run = mpirun(2, ["gradstep", "--ng", "2", "--quiet", f"{folder}/in.h5:/vol", f"{folder}/exist.h5:/r"])
    assert run.returncode == 0, run.stderr
    assert f"tvreg: removed {partial[0]}, left by an earlier run on {folder}/exist.h5 that was stopped" in run.stderr
    assert same_bits(read(folder / "exist.h5", "r"), tvreg.gradstep(data, 15.0, 2))
    assert leftovers(folder) == []


def test_failures_name_their_cause_once_per_job(files, tmp_path):
    folder, data = files
    bad = data.copy()
    bad[6, 10, 12] = np.inf  # in the last process's planes
    bad[5, 0, 3] = np.nan
    write_volume(folder / "bad.h5", bad)
    out = f"{folder}/out.h5:/r"
    cases = [
        (processes, ["pdsmooth", f"{folder}/bad.h5:/vol", out],
         f"tvreg: {folder}/bad.h5:/vol holds 2 NaN or infinite voxels, the first at x = 3, y = 0, z = 5 "
         "(counted from 0)") for processes in (1, 3)
    ] + [
        (2, ["pdsmooth", "--lambda", "3e-39", f"{folder}/in.h5:/vol", out],
         "tvreg: lambda must not be NaN or below 1e-28 in magnitude"),
        (2, ["pdsmooth", f"{folder}/in.h5:/vol", f"{folder}/missing/out.h5:/r"],
         f"tvreg: cannot write {folder}/missing/out.h5: the folder {folder}/missing does not exist"),
        (2, ["pdsmoth", f"{folder}/in.h5:/vol", out],
         "tvreg: unknown module 'pdsmoth'; the modules are gradstep, edgestep, pdsmooth and rofsolve (tvreg --help)"),
    ]
    for processes, args, message in cases:
        run = mpirun(processes, args)
        assert run.returncode != 0, args
        assert messages(run) == [message], run.stderr
    for option in ["--ng", "--lambda"]:
        run = mpirun(1, ["pdsmooth", option, "", f"{folder}/in.h5:/vol", out])
        assert run.returncode != 0 and f"{option}: a number is required" in run.stderr, run.stderr
    assert not os.path.exists(f"{folder}/out.h5") and leftovers(folder) == []


def test_out_of_memory_on_every_process_is_one_message(tmp_path):
    write_volume(tmp_path / "v.h5", np.zeros((30, 1024, 1024), np.float32))  # 40 MB and its fields per process
    run = subprocess.run(MPIEXEC + ["-n", "3", "bash", "-c", 'ulimit -v 400000; exec "$0" "$@"', CLI, "pdsmooth",
                                    "--quiet", f"{tmp_path}/v.h5:/vol", f"{tmp_path}/o.h5:/r"],
                         capture_output=True, text=True, timeout=TIMEOUT)
    assert run.returncode == 1
    assert len(messages(run)) == 1, run.stderr
    assert re.fullmatch("tvreg: 3 of 3 processes, the first 0: " + OUT_OF_MEMORY, messages(run)[0]), run.stderr
    assert not os.path.exists(tmp_path / "o.h5") and leftovers(tmp_path) == []


@pytest.mark.parametrize("locking", ["TRUE", "FALSE"])
def test_a_program_writing_the_target_during_a_run_loses_nothing(files, slow_input, locking):
    """A program that takes HDF5's file lock cannot open the target for writing during a run;
    one that takes none (HDF5_USE_FILE_LOCKING=FALSE) writes, and the run then fails instead
    of discarding that by its rename."""
    folder, _ = files
    target = folder / "exist.h5"
    # The writer waits, h5py imported, for a line on stdin: it writes as soon as it gets it.
    writer = subprocess.Popen(["/usr/bin/python3", "-c", "import sys, h5py\nsys.stdin.readline()\n"
                               "with h5py.File(sys.argv[1], 'a') as f:\n    f['notes'] = [1, 2]\n"
                               "    f.attrs['seen'] = 1", str(target)], stdin=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, env={**os.environ, "HDF5_USE_FILE_LOCKING": locking})
    # Long enough for the writer to write during the run; the stand-in's GPUs are slower.
    iterations = "200" if hasattr(tvreg._tvreg, "_sim_set_devices") else "3000"
    run = start(["pdsmooth", "--ng", iterations, "--quiet", f"{slow_input}:/vol", f"{target}:/result"], processes=3)
    wait_for(lambda: glob.glob(f"{folder}/.tvreg-*.partial"))
    _, written = writer.communicate("go\n", timeout=TIMEOUT)
    assert run.poll() is None, "the writer wrote while the run was still running"
    _, stderr = run.communicate(timeout=TIMEOUT)
    with h5py.File(target, "r") as f:
        names, attributes = sorted(f.keys()), dict(f.attrs)
    if locking == "TRUE":
        assert writer.returncode != 0 and "unable to lock file" in written, written
        assert run.returncode == 0, stderr
        assert names == ["keepme", "result"] and attributes == {}
    else:
        assert writer.returncode == 0, written
        assert run.returncode == 1
        assert f"tvreg: cannot replace {target}: another program changed it during the run; the result was not " \
               "written, so as not to discard that (run again)" in stderr, stderr
        assert names == ["keepme", "notes"] and attributes == {"seen": 1}
    assert leftovers(folder) == []


@pytest.mark.parametrize("replacement", [(12, 14, 16), (6, 7, 8)], ids=["another shape", "other values"])
def test_an_input_replaced_after_its_check_is_refused_before_it_is_read(tmp_path, replacement):
    """The run is stopped while it copies a large target, after it checked the input and
    before it reads it; the input is replaced meanwhile (as another run's --force does)."""
    write_volume(tmp_path / "in.h5", np.ones((6, 7, 8), np.float32))
    write_volume(tmp_path / "t.h5", np.zeros((200, 512, 512), np.float32), name="large")
    before = digest(tmp_path / "t.h5")
    run = start(["pdsmooth", "--ng", "3", "--quiet", f"{tmp_path}/in.h5:/vol", f"{tmp_path}/t.h5:/r"])
    while not glob.glob(f"{tmp_path}/.tvreg-*.partial"):
        assert run.poll() is None
    run.send_signal(signal.SIGSTOP)
    write_volume(tmp_path / "new.h5", np.full(replacement, 5, np.float32))
    os.replace(tmp_path / "new.h5", tmp_path / "in.h5")
    run.send_signal(signal.SIGCONT)
    _, stderr = run.communicate(timeout=TIMEOUT)
    assert run.returncode == 1
    found = re.search(f"tvreg: process 0 of 1: the input {tmp_path}/in.h5:/vol changed after it was checked \\((.*)\\): "
                      "another program replaced or wrote it; run again", stderr)
    assert found, stderr
    assert ("it has 16x14x12 voxels, not 8x7x6" in found[1]) == (replacement != (6, 7, 8)), found[1]
    assert digest(tmp_path / "t.h5") == before and leftovers(tmp_path) == []


def test_processes_that_see_different_inputs_under_one_name_refuse_together(tmp_path):
    """Node-local copies: process 0 reads A/in.h5, processes 1 and 2 B/in.h5."""
    (tmp_path / "A").mkdir()
    (tmp_path / "B").mkdir()
    ones = np.ones((6, 7, 8), np.float32)
    write_volume(tmp_path / "A" / "in.h5", ones)
    out = f"{tmp_path}/o.h5:/r"
    args = ["pdsmooth", "--ng", "3", "--quiet", "in.h5:/vol", out]
    cases = [(np.full((6, 7, 8), 5, np.float32), "its file was modified at another time"),
             (np.full((12, 14, 16), 5, np.float32), "it has 16x14x12 voxels, not 8x7x6; its file has")]
    for data, difference in cases:
        write_volume(tmp_path / "B" / "in.h5", data)
        run = subprocess.run(MPIEXEC + ["-n", "1", "--wdir", str(tmp_path / "A"), CLI] + args + [
            ":", "-n", "2", "--wdir", str(tmp_path / "B"), CLI] + args, capture_output=True, text=True, timeout=120)
        assert run.returncode == 1
        assert len(messages(run)) == 1 and messages(run)[0].startswith(
            "tvreg: 2 of 3 processes, the first 1: the input in.h5:/vol is not the one process 0 checked ("), run.stderr
        assert difference in messages(run)[0] and messages(run)[0].endswith(
            "): every process must read the same file, as on a file system they share"), run.stderr
        assert not os.path.exists(tmp_path / "o.h5") and leftovers(tmp_path) == []
    shutil.copy2(tmp_path / "A" / "in.h5", tmp_path / "B" / "in.h5")
    run = subprocess.run(MPIEXEC + ["-n", "1", "--wdir", str(tmp_path / "A"), CLI] + args + [
        ":", "-n", "2", "--wdir", str(tmp_path / "B"), CLI] + args, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, "copies alike in size, time, shape and type are one input"
    assert same_bits(read(tmp_path / "o.h5", "r"), tvreg.pdsmooth(ones, 15.0, 3))


def test_a_file_open_in_a_writer_is_named_as_such(files):
    folder, _ = files
    cases = [("in.h5", "the input", "exist.h5:/r"), ("exist.h5", "the output file", "exist.h5:/r")]
    before = {name: digest(folder / name) for name in ("in.h5", "exist.h5")}
    for held, what, target in cases:
        with h5py.File(folder / held, "a"):
            run = subprocess.run([CLI, "pdsmooth", "--quiet", f"{folder}/in.h5:/vol", f"{folder}/{target}"],
                                 capture_output=True, text=True, timeout=TIMEOUT)
        assert run.returncode == 2
        assert messages(run) == [f"tvreg: {what} {folder}/{held} is open for writing in another program (it holds "
                                 "the file's HDF5 lock); close it there, or name another file"], run.stderr
    assert {name: digest(folder / name) for name in before} == before and leftovers(folder) == []


def test_replacing_a_file_keeps_its_owner_group_and_mode(files):
    folder, data = files
    target = folder / "exist.h5"
    os.chown(target, 65534, 65534)
    os.chmod(target, 0o640)
    run = mpirun(2, ["gradstep", "--ng", "2", "--quiet", f"{folder}/in.h5:/vol", f"{target}:/r"])
    assert run.returncode == 0, run.stderr
    info = os.stat(target)
    assert (info.st_uid, info.st_gid, info.st_mode & 0o7777) == (65534, 65534, 0o640)
    assert same_bits(read(target, "r"), tvreg.gradstep(data, 15.0, 2))


# The signals whose default is to end a process, sent to the program or to mpirun: the
# status is 128 + the signal's number where the processes get the signal itself (mpirun
# passes SIGUSR1 and SIGALRM on); mpirun ends its job on SIGINT and SIGTERM with SIGTERM
# and its own status 1, and process 0 says who stopped it (mpirun, ending its job, may no
# longer pass that line on).
SIGNALS = [(None, signal.SIGQUIT, 128 + signal.SIGQUIT, "SIGQUIT"),
           (None, signal.SIGUSR1, 128 + signal.SIGUSR1, "SIGUSR1"),
           (None, signal.SIGALRM, 128 + signal.SIGALRM, "SIGALRM"),
           (None, signal.SIGXCPU, 128 + signal.SIGXCPU, "SIGXCPU (the CPU time limit)"),
           (3, signal.SIGUSR1, 128 + signal.SIGUSR1, "SIGUSR1"),
           (3, signal.SIGALRM, 128 + signal.SIGALRM, "SIGALRM"),
           (4, signal.SIGINT, 1, "SIGTERM from mpirun, which ends its processes so when it is interrupted or "
            "stopped, or when one of them fails")]


@pytest.mark.parametrize("processes, sent, status, named", SIGNALS,
                         ids=[f"{p or 'no mpirun'}-{s.name}" for p, s, _, _ in SIGNALS])
def test_every_signal_that_ends_a_run_leaves_the_target_and_nothing_else(files, slow_input, processes, sent,
                                                                         status, named):
    folder, _ = files
    before = digest(folder / "exist.h5")
    run = start(["gradstep", "--ng", "100000", "--quiet", f"{slow_input}:/vol", f"{folder}/exist.h5:/r"], processes)
    wait_for(lambda: glob.glob(f"{folder}/.tvreg-*.partial"))
    run.send_signal(sent)
    _, stderr = run.communicate(timeout=TIMEOUT)
    assert run.returncode == status, stderr
    lines = said(stderr)
    expected = [f"tvreg: stopped by {named}; {folder}/exist.h5 was left as it was"]
    # Under mpirun, a process that ends on the signal before process 0 has taken it makes
    # mpirun end the others with SIGTERM, and process 0 then reports that.
    by_mpirun = [f"tvreg: stopped by {SIGNALS[-1][3]}; {folder}/exist.h5 was left as it was"]
    assert lines == expected or (processes and lines in ([], by_mpirun)), stderr
    assert digest(folder / "exist.h5") == before and leftovers(folder) == []


def test_a_stop_before_a_new_target_is_made_says_it_was_not_created(files, slow_input):
    folder, _ = files
    run = start(["gradstep", "--ng", "100000", "--quiet", f"{slow_input}:/vol", f"{folder}/new.h5:/r"])
    wait_for(lambda: glob.glob(f"{folder}/.tvreg-*.partial"))
    run.send_signal(signal.SIGUSR1)
    _, stderr = run.communicate(timeout=TIMEOUT)
    assert said(stderr) == [f"tvreg: stopped by SIGUSR1; {folder}/new.h5 was not created"], stderr
    assert not (folder / "new.h5").exists() and leftovers(folder) == []


def test_timeout_interrupting_mpirun_leaves_no_lock(files, slow_input):
    folder, _ = files
    # One SIGINT, to mpirun alone, as Ctrl-C gives: without --foreground, timeout signals its
    # process group too, and mpirun takes a second SIGINT as the order to kill its processes
    # at once. mpirun waits odls_base_sigkill_timeout seconds from its SIGCONT to its SIGTERM
    # and as many again to its SIGKILL; 3 leaves a loaded machine time for the cleanup tested.
    run = subprocess.run(["timeout", "--foreground", "-s", "INT", "3"] + MPIEXEC +
                         ["--mca", "odls_base_sigkill_timeout", "3", "-n", "4", CLI, "gradstep", "--ng", "100000",
                          f"{slow_input}:/vol", f"{folder}/new.h5:/r"],
                         capture_output=True, text=True, timeout=TIMEOUT)
    assert run.returncode == 124, run.stderr
    assert all(line.startswith("tvreg: stopped by SIGTERM from mpirun") for line in messages(run)), run.stderr
    assert not (folder / "new.h5").exists() and leftovers(folder) == [], run.stderr


DAMAGED = os.path.join(os.path.dirname(__file__), "data", "damaged_chunks.h5")


@pytest.mark.parametrize("processes", [1, 3])
def test_a_crash_inside_hdf5_leaves_the_target_and_nothing_else(files, processes):
    """A byte-flipped file (a seed file of plain and gzip-chunked datasets, mutated) that HDF5
    crashes on while it gathers the chunks of /gz."""
    folder, _ = files
    before = digest(folder / "exist.h5")
    h5py_read = subprocess.run(["/usr/bin/python3", "-c", "import h5py, sys; h5py.File(sys.argv[1], 'r')['gz'][()]",
                                DAMAGED], capture_output=True, timeout=TIMEOUT)
    run = mpirun(processes, ["pdsmooth", "--ng", "2", "--threads", "1", "--quiet", f"{DAMAGED}:/gz",
                             f"{folder}/exist.h5:/r"])
    if h5py_read.returncode == -signal.SIGSEGV:
        assert run.returncode == 128 + signal.SIGSEGV, run.stderr
        crashed = [line for line in messages(run) if "crashed with SIGSEGV (a fault in the program or in a library "
                                                    "it uses, such as HDF5 reading a damaged file)" in line]
        assert crashed and all(line.startswith("tvreg: process ") for line in crashed) == (processes > 1), run.stderr
    else:
        assert run.returncode in (1, 2) and messages(run), "an HDF5 that reads it without crashing refuses it"
    assert digest(folder / "exist.h5") == before and leftovers(folder) == []
    again = mpirun(processes, ["gradstep", "--ng", "2", "--quiet", f"{folder}/in.h5:/vol", f"{folder}/exist.h5:/r"])
    assert again.returncode == 0 and "removed" not in again.stderr, again.stderr


# (HDF5 dims, refused): chunked datasets never written, so the file is small. Extents whose
# product overflows 64 bits (2^64 + 1 voxels) or whose planes and rows, counting an
# extent of 0 as 1, would; an empty volume whose plane takes 16 GiB, whose result's
# chunks must split the plane to stay below HDF5's 4 GiB.
EXTENTS = [((1, 274177, 67280421310721), True), ((0, 2**31, 2**31), True), ((5, 0, 2**62), True),
           ((0, 65536, 65536), False)]


def test_extents_are_refused_or_written_whatever_their_size(files):
    folder, _ = files
    from h5py import h5d, h5p, h5s, h5t
    with h5py.File(folder / "huge.h5", "w") as f:
        for i, (dims, _) in enumerate(EXTENTS):
            dcpl = h5p.create(h5p.DATASET_CREATE)
            dcpl.set_chunk((1, 1, 1024))
            h5d.create(f.id, f"v{i}".encode(), h5t.IEEE_F32LE, h5s.create_simple(dims), dcpl=dcpl)
    before = digest(folder / "exist.h5")
    for i, (dims, refused) in enumerate(EXTENTS):
        for processes in (1, 3):
            run = mpirun(processes, ["pdsmooth", "--quiet", "--force", f"{folder}/huge.h5:/v{i}",
                                     f"{folder}/exist.h5:/r{i}"])
            if refused:
                assert run.returncode == 2, (dims, run.stderr)
                assert messages(run) == [
                    f"tvreg: {folder}/huge.h5:/v{i} (float32) has {dims[2]}x{dims[1]}x{dims[0]} voxels, more than a "
                    "64-bit process can address (2^56 at most, an extent of 0 counted as 1)"], run.stderr
                assert digest(folder / "exist.h5") == before
            else:
                assert run.returncode == 0, (dims, run.stderr)
                with h5py.File(folder / "exist.h5", "r") as f:
                    assert f[f"r{i}"].shape == dims and f[f"r{i}"].chunks[1:] == (16383, 65536)
            assert leftovers(folder) == []


def test_names_holding_a_colon_are_read_and_written(files):
    """MPI-IO reads what comes before a ':' as a file-system driver's name."""
    folder, data = files
    (folder / "run 10:30").mkdir()
    shutil.copy(folder / "in.h5", folder / "run 10:30" / "in.h5")
    shutil.copy(folder / "in.h5", folder / "a:b.h5")
    cases = [("run 10:30/in.h5:/vol", "o.h5:/r"), ("in.h5:/vol", "run 10:30/out.h5:/r"), ("a:b.h5:/vol", "c:d.h5:/r")]
    for processes in (1, 3):
        for source, target in cases:
            run = subprocess.run(MPIEXEC + ["-n", str(processes), CLI, "gradstep", "--ng", "2", "--force", "--quiet",
                                            source, target], capture_output=True, text=True, timeout=TIMEOUT,
                                 cwd=folder)
            assert run.returncode == 0, (source, target, run.stderr)
            assert same_bits(read(folder / target.rsplit(":/", 1)[0], "r"), tvreg.gradstep(data, 15.0, 2))
    assert leftovers(folder) == [] and leftovers(folder / "run 10:30") == []


@pytest.fixture
def shared_folder():
    """A folder every user may write, with the sticky bit (as /tmp): root's files in it."""
    if not shutil.which("setpriv"):
        pytest.skip("needs setpriv to run the program as another user")
    if os.geteuid() != 0:
        pytest.skip("needs root to run the program as another user")
    folder = tempfile.mkdtemp(dir="/tmp")
    os.chmod(folder, 0o1777)
    yield folder
    shutil.rmtree(folder)


def as_nobody(args):
    return subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", CLI] + args,
                          capture_output=True, text=True, timeout=TIMEOUT)


def test_another_users_files_and_runs_are_named_before_any_work(shared_folder, slow_input):
    folder = shared_folder
    data = np.random.default_rng(6).random((5, 6, 7), dtype=np.float32)
    write_volume(f"{folder}/in.h5", data)
    shutil.copy(slow_input, f"{folder}/slow.h5")
    os.chmod(f"{folder}/in.h5", 0o644)
    os.chmod(f"{folder}/slow.h5", 0o644)
    write_volume(f"{folder}/private.h5", data)
    os.chmod(f"{folder}/private.h5", 0o600)
    write_volume(f"{folder}/shared.h5", data)
    os.chmod(f"{folder}/shared.h5", 0o666)
    before = digest(f"{folder}/shared.h5")
    cases = [
        ([f"{folder}/private.h5:/vol", f"{folder}/mine.h5:/r"],
         f"tvreg: cannot open {folder}/private.h5: Permission denied"),
        ([f"{folder}/in.h5:/vol", f"{folder}/shared.h5:/r"],
         f"tvreg: cannot replace {folder}/shared.h5: it belongs to another user, and the folder {folder} lets only a "
         "file's owner replace it (its sticky bit is set); write elsewhere"),
    ]
    for args, message in cases:
        run = as_nobody(["gradstep", "--ng", "2", "--quiet"] + args)
        assert run.returncode == 2 and messages(run) == [message], run.stderr
    assert digest(f"{folder}/shared.h5") == before and not os.path.exists(f"{folder}/mine.h5")
    # A run of root's on a new target, then killed: its lock file (root's, 0644) blocks
    # nobody's run while it runs and not after.
    first = start(["pdsmooth", "--ng", "100000", "--quiet", f"{folder}/slow.h5:/vol", f"{folder}/new.h5:/r"])
    wait_for(lambda: glob.glob(f"{folder}/.tvreg-*.partial"))
    second = as_nobody(["gradstep", "--ng", "2", "--quiet", f"{folder}/in.h5:/vol", f"{folder}/new.h5:/r"])
    assert second.returncode == 2
    assert messages(second)[0].startswith(f"tvreg: {folder}/new.h5 is being written by another tvreg run (process "
                                          f"{first.pid} on "), second.stderr
    first.kill()
    first.communicate(timeout=TIMEOUT)
    third = as_nobody(["gradstep", "--ng", "2", "--quiet", f"{folder}/in.h5:/vol", f"{folder}/new.h5:/r"])
    assert third.returncode == 0, third.stderr
    assert same_bits(read(f"{folder}/new.h5", "r"), tvreg.gradstep(data, 15.0, 2))
    assert os.stat(f"{folder}/new.h5").st_uid == 65534
