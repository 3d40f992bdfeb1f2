"""Sphinx configuration of the toolkit's documentation. The Python pages read the
docstrings of the built package (PYTHONPATH pointing at a build's python folder)."""
import pathlib
import re

root = pathlib.Path(__file__).resolve().parent.parent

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
exclude_patterns = ["_build"]
