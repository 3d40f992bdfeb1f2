"""The few-view example across processes prints the single-process example's RMSE figures
and FISTA-TV's inner iterations."""
import os
import shlex
import subprocess
import sys

MPIEXEC = shlex.split(os.environ["TV_MPIEXEC"])
EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
ARGS = ["--size", "24", "--views", "12", "--iterations", "4"]


def rmse_column(output):
    """The reconstructions' names and RMSE as printed."""
    rows = output.splitlines()[2:]
    return [(row[:26].strip(), row[26:40].strip()) for row in rows if row.strip()]


def test_the_mpi_example_matches_the_single_process_example():
    single = subprocess.run([sys.executable, os.path.join(EXAMPLES, "fewview_recon.py")] + ARGS, capture_output=True,
                            text=True, timeout=600)
    assert single.returncode == 0, single.stderr
    across = subprocess.run(MPIEXEC + ["-n", "3", sys.executable, os.path.join(EXAMPLES, "fewview_recon_mpi.py")] +
                            ARGS, capture_output=True, text=True, timeout=600)
    assert across.returncode == 0, across.stderr
    assert "tvreg.mpi on 3 processes" in across.stdout.splitlines()[0]
    table = slice(0, 6)
    expected = rmse_column(single.stdout)[table]
    assert [name for name, _ in expected] == ["filtered back-projection", "SART alone", "SART + gradstep",
                                              "SART + edgestep", "FISTA-TV (rofsolve)", "FISTA-TV, warm starts"]
    assert rmse_column(across.stdout)[table] == expected
    # FISTA-TV's inner iterations of each outer iteration, cold / warm, and their sums: the
    # warm starts from each process's planes of the dual field run as the workspace's.
    inner = [line for line in single.stdout.splitlines() if "/" in line and "s per outer" not in line][1:3]
    assert inner and all(line in across.stdout.splitlines() for line in inner), (inner, across.stdout)
