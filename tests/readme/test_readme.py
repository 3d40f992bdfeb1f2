"""The README's examples run as written against this build: its Python block, its
MATLAB/Octave lines in Octave and its command lines of the program, with build/demo's
paths replaced by this build's."""
import os
import pathlib
import re
import shlex
import subprocess
import sys

import h5py
import numpy as np

README = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()


def section(title):
    """The text under the README's heading `## title`, up to the next heading."""
    return re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## )", README, re.M | re.S).group(1)


def indented_lines(text):
    """The lines of the first indented (code) block of text."""
    block = re.search(r"((?:^    .*\n)+)", text, re.M).group(1)
    return [line[4:] for line in block.splitlines()]


def _run_python(code):
    # In a process of its own: the MPI block makes it an MPI process, whose environment
    # the program's mpirun below must not inherit.
    run = subprocess.run([sys.executable, "-c", code + '\nprint("readme ok")'], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "readme ok"


def test_the_python_blocks_run_each_as_given():
    single, across = re.findall(r"```python\n(.*?)```", section("Python"), re.S)
    _run_python(single + """
assert out.shape == (64, 64, 64) and out.dtype == np.float32
assert info.gap <= 1e-4 and info.iterations > 0
assert abs(sigma / 0.002 - 1) < 0.1 and info.parameters["lam"] == 1.6 / sigma
assert smooth.std() < img.std() and used["sigma"] == sigma and fast.std() < img.std()
""")
    _run_python(across + """
assert np.array_equal(whole, tvreg.pdsmooth(img, lam=300, ng=50))  # one MPI process holds every plane
""")


def test_the_octave_lines_run():
    lines = indented_lines(section("MATLAB and Octave"))
    assert lines[0].startswith("addpath('build/demo/mex')")
    script = [f"addpath('{os.environ['TV_MEX_DIR']}');"] + lines[1:]
    script += ["assert(isequal(size(out), size(img)) && isa(out, 'single'));",
               "assert(info.gap <= 1e-4 && info.iterations > 0 && abs(info.lambda - 1.6 / sigma) < 1e-9);",
               "assert(abs(sigma / 0.002 - 1) < 0.1 && isequal(size(fast), size(img)));", "disp('readme ok')"]
    run = subprocess.run([os.environ["TV_OCTAVE"], "--no-gui", "-q", "-H", "--eval", "\n".join(script)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert "readme ok" in run.stdout and "EDGESTEP" in run.stdout


def test_the_program_lines_run(tmp_path):
    lines = indented_lines(section("The program, on one machine or many"))
    rng = np.random.default_rng(0)
    with h5py.File(tmp_path / "in.h5", "w") as f:
        f["volume"] = rng.normal(0.02, 0.002, (8, 16, 16)).astype(np.float32)
    for line in lines:
        words = shlex.split(line.replace("build/demo/bin/tvreg", os.environ["TV_CLI"]))
        if words[0] == "mpirun":
            words = shlex.split(os.environ["TV_MPIEXEC"]) + words[1:]
        (tmp_path / "out.h5").unlink(missing_ok=True)
        run = subprocess.run(words, cwd=tmp_path, capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stderr
        with h5py.File(tmp_path / "out.h5", "r") as f:
            assert f["volume"].shape == (8, 16, 16)
    assert len(lines) == 2


def test_the_docs_command_uses_the_demo_build_and_fails_without_the_package(tmp_path):
    lines = indented_lines(section("Documentation"))
    assert len(lines) == 1 and lines[0].startswith("PYTHONPATH=build/demo/python ") and " -W " in lines[0]
    words = shlex.split(lines[0])
    root = pathlib.Path(__file__).resolve().parents[2]
    # Without the package on the path: the build stops, naming what is missing.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(tmp_path / "no_package_here")
    run = subprocess.run([sys.executable, *words[2:-2], str(root / "docs"), str(tmp_path / "docs")], env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode != 0, run.stdout
    assert "the docs need the built package tvreg on PYTHONPATH" in run.stderr + run.stdout


def test_each_page_lists_its_sections_and_functions_once(tmp_path):
    """Every "On this page" entry of the built docs is there once: the functions of tvreg
    and tvreg.mpi, which share their names, are listed with their module."""
    root = pathlib.Path(__file__).resolve().parents[2]
    run = subprocess.run([sys.executable, "-m", "sphinx", "-W", "--keep-going", "-q", "-b", "html",
                          str(root / "docs"), str(tmp_path / "docs")], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    pages = sorted((tmp_path / "docs").glob("*.html"))
    entries = {}
    for page in pages:
        text = page.read_text()
        toc = re.search(r'<div class="toc-tree">(.*?)</div>', text, re.S)
        if toc:
            entries[page.name] = [re.sub(r"<[^>]+>", "", link) for link in re.findall(r"<a [^>]*>(.*?)</a>", toc[1])]
    assert "tvreg.mpi.gradstep()" in entries["python.html"] and "tvreg.gradstep()" in entries["python.html"]
    repeated = {name: sorted({e for e in listed if listed.count(e) > 1}) for name, listed in entries.items()}
    assert all(not r for r in repeated.values()), repeated


# Types local to a function or private to a class, which callers never name.
NOT_PUBLIC = {"ToTheEnd", "Kept"}


def test_the_cpp_reference_names_every_declaration_of_the_headers():
    root = pathlib.Path(__file__).resolve().parents[2]
    page = set(re.findall(r"\w+", (root / "docs/cpp_api.md").read_text()))
    declared = set()
    for header in sorted((root / "include/tvreg").glob("*.h")):
        code = re.sub(r"//.*", "", header.read_text())
        declared |= set(re.findall(r"^\s*(?:struct|class|enum class)\s+(\w+)", code, re.M))
        declared |= set(re.findall(r"^\s*(?:[\w:<>]+[\s&*]+)+(\w+)\(", code, re.M))
        declared |= set(re.findall(r"^\s*(?:constexpr \w+|using) (\w+)", code, re.M))
    assert {"gradstep", "estimate_sigma", "Workspace", "kDefaultDelta", "SlabView", "gpu_device"} <= declared
    assert sorted(declared - NOT_PUBLIC - page) == []
