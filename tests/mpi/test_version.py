"""tvreg --version: the configuration of the build, with the MPI and HDF5 libraries the
program runs with."""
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
