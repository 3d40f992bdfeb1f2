"""tvreg --version (the configuration of the build, with the MPI and HDF5 libraries the
program runs with) and the program's progress where stderr is not a terminal."""
import subprocess

from cli_helpers import CLI


def test_version_names_the_build_and_where_calls_run():
    run = subprocess.run([CLI, "--version"], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    lines = dict(line.split(": ", 1) for line in run.stdout.splitlines()[1:] if not line.startswith("  "))
    assert run.stdout.startswith("tvreg 0.") and lines["backend"] in ("cpu", "cuda", "auto", "sim")
    assert lines["where calls run"] and int(lines["CPU threads"]) >= 1
    assert "(MPI " in lines["MPI"] and not lines["MPI"].startswith("not built")
    assert lines["HDF5"].count(".") == 2


def test_progress_in_a_pipe_is_lines_unless_forced(tmp_path):
    import numpy as np

    from cli_helpers import write_volume

    path = str(tmp_path / "in.h5")
    write_volume(path, np.random.default_rng(0).random((6, 20, 20), dtype=np.float32))
    out = f"{tmp_path}/o.h5:/r"
    # A short run in a pipe: no line before 30 s, only the summary line, and no bar.
    run = subprocess.run([CLI, "pdsmooth", "--lambda", "4", "--ng", "300", f"{path}:/vol", out], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "pdsmooth [" not in run.stderr and run.stderr.count("\n") == 1 and "ns per voxel" in run.stderr, run.stderr
    run = subprocess.run([CLI, "pdsmooth", "--lambda", "4", "--ng", "300", "--progress", "--force", f"{path}:/vol", out],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0 and "pdsmooth [" in run.stderr and "] 300/300" in run.stderr, run.stderr
    run = subprocess.run([CLI, "pdsmooth", "--lambda", "4", "--ng", "300", "--progress", "--quiet", "--force",
                          f"{path}:/vol", out], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0 and run.stderr == "", run.stderr
