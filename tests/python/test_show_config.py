"""tvreg.show_config() and backend().reason: what was built and where calls run, with the
reason on each backend (a build without CUDA, the stand-in's devices, and a GPU build on a
machine without a usable GPU)."""
import io
import os

import tvreg

from test_tvreg import GPU_FAILURE

BACKEND = os.environ.get("TV_BACKEND")
LINES = ["tvreg", "backend", "CUDA runtime", "CUDA architectures", "NVIDIA driver", "GPUs", "where calls run",
         "CPU threads", "OpenMP", "MPI", "HDF5"]


def shown():
    text = io.StringIO()
    tvreg.show_config(file=text)
    return text.getvalue()


def test_every_line_is_there_once_and_says_where_calls_run():
    text = shown()
    names = [line.split(":")[0].split(" ")[0] if line.startswith("tvreg ") else line.split(":")[0]
             for line in text.splitlines() if not line.startswith("  ")]
    assert names == LINES, text
    assert text.startswith(f"tvreg {tvreg.__version__}\n")
    assert f"\nwhere calls run: {tvreg.backend().reason}\n" in text
    assert f"\nCPU threads: {tvreg.cpu_threads()}\n" in text
    assert f"\nbackend: {BACKEND}\n" in text if BACKEND else True


def test_the_reason_names_the_backend_and_the_machine():
    backend = tvreg.backend()
    text = shown()
    if BACKEND == "cpu":
        assert backend == "cpu" and backend.reason.startswith("this build has no GPU backend")
        assert "\nCUDA runtime: none (a build without CUDA)\n" in text and "\nGPUs: none\n" in text
    elif GPU_FAILURE is not None:
        # A GPU-only build here, without a usable GPU: why, and that calls fail.
        assert "calls fail" in backend.reason and "(the runtime: " in backend.reason, backend.reason
        assert any(why in backend.reason for why in ("no NVIDIA driver", "no CUDA device", "older than the runtime"))
    elif backend == "gpu":
        assert backend.reason.startswith("calls run on the GPU")
        assert f"\nGPUs: {len(backend.devices)}\n" in text
        for d in backend.devices:
            assert f"\n  {d.index}: {d.name}, " in text
    else:
        assert backend.reason.endswith("calls run on the CPU"), backend.reason
