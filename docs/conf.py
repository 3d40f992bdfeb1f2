"""Sphinx configuration of the toolkit's documentation. The Python pages read the
docstrings of the built package (PYTHONPATH pointing at a build's python folder)."""
import pathlib
import re

root = pathlib.Path(__file__).resolve().parent.parent

# The reference pages are the package's docstrings: without the package they would be
# empty and the build would only warn, so a missing package stops it.
try:
    import tvreg  # noqa: F401
except ImportError as e:
    raise RuntimeError(f"the docs need the built package tvreg on PYTHONPATH (build/demo/python after scripts/demo, "
                       f"build/cpu/python after a cpu build): {e}") from e

project = "tvreg"
author = "the tvreg developers"
copyright = "2026, the tvreg developers"
release = re.search(r"project\(tvreg VERSION (\S+)", (root / "CMakeLists.txt").read_text()).group(1)
version = release

extensions = ["myst_parser", "sphinx.ext.autodoc", "numpydoc"]
source_suffix = {".md": "markdown"}
myst_enable_extensions = ["dollarmath"]
myst_heading_anchors = 3
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
html_theme = "furo"
html_title = f"tvreg {release}"
html_static_path = ["_static"]
html_css_files = ["tvreg.css"]
# "On this page" names each function with its module: tvreg.gradstep() and
# tvreg.mpi.gradstep() are two entries, not gradstep() twice.
toc_object_entries_show_parents = "all"
exclude_patterns = ["_build"]
