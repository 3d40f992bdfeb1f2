"""The rules of the modules' parameters are written once (src/core/parameter_rules.md) and
repeated word for word in the C++ header, the MATLAB/Octave help files and the Python
docstrings; the defaults in the table are those the Python functions take. The rows of
"every module" are the options every module takes after its own parameters, those of
"pdsmooth and rofsolve" the options of those two and the rule of their lambda given as an
array ("lambda array")."""
import inspect
import pathlib
import re
import subprocess
import sys

import pytest

import tvreg

ROOT = pathlib.Path(__file__).resolve().parents[2]
PYTHON_NAMES = {"lambda": "lam"}
# The parameters the Python functions take as keyword arguments (sigma besides).
KEYWORDS = {"dual"}
MODULES = ("gradstep", "edgestep", "pdsmooth", "rofsolve")
EVERY_MODULE = "every module"
PRIMAL_DUAL = "pdsmooth and rofsolve"
LAMBDA_ARRAY = "lambda array"


def rules(modules=MODULES):
    rows = []
    for line in (ROOT / "src/core/parameter_rules.md").read_text().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 4 and cells[0] in modules:
            rows.append(tuple(cells))
    return rows


def normalised(text):
    """The words of text without comment leaders, line breaks, backticks or case."""
    lines = (re.sub(r"^\s*(%+|//+)?", "", line) for line in text.splitlines())
    return re.sub(r"\s+", " ", " ".join(lines).replace("`", "")).lower()


RULES = rules()
IDS = [f"{module}-{param}" for module, param, _, _ in RULES]
OPTIONS = rules((EVERY_MODULE,))
PRIMAL_DUAL_OPTIONS = [row for row in rules((PRIMAL_DUAL,)) if row[1] != LAMBDA_ARRAY]
LAMBDA_ARRAY_RULE = [row[3] for row in rules((PRIMAL_DUAL,)) if row[1] == LAMBDA_ARRAY]


def test_the_table_lists_every_parameter_of_every_module():
    assert len(RULES) == 15
    assert [param for _, param, _, _ in OPTIONS] == ["spacing"]
    assert [param for _, param, _, _ in PRIMAL_DUAL_OPTIONS] == ["lower", "upper", "norm"]
    assert len(LAMBDA_ARRAY_RULE) == 1
    for module in MODULES:
        signature = inspect.signature(getattr(tvreg, module))
        positional = [n for n, p in signature.parameters.items() if p.kind == p.POSITIONAL_OR_KEYWORD]
        listed = [PYTHON_NAMES.get(param, param) for m, param, _, _ in RULES if m == module]
        # sigma, which sets the others, and rofsolve's dual field are keyword arguments.
        keywords = [name for name in listed if name in KEYWORDS]
        assert positional + ["sigma"] == ["img"] + [name for name in listed if name not in KEYWORDS]
        for name in ["sigma"] + keywords:
            assert signature.parameters[name].kind == inspect.Parameter.KEYWORD_ONLY
        options = OPTIONS + (PRIMAL_DUAL_OPTIONS if module in ("pdsmooth", "rofsolve") else [])
        for _, option, _, _ in options:
            assert signature.parameters[option].kind == inspect.Parameter.KEYWORD_ONLY
            assert signature.parameters[option].default is None, "None: the table's default"
        if module not in ("pdsmooth", "rofsolve"):
            assert not {"lower", "upper", "norm"} & set(signature.parameters)


@pytest.mark.parametrize("module, param, default, rule", RULES, ids=IDS)
def test_every_copy_states_the_rule(module, param, default, rule):
    header = normalised((ROOT / "include/tvreg/tvreg.h").read_text())
    assert normalised(f"{module} {param}: {rule}") in header
    help_file = normalised((ROOT / f"src/mex/{module}.m").read_text())
    assert normalised(rule) in help_file
    docstring = normalised(getattr(tvreg, module).__doc__)
    assert normalised(rule) in docstring


@pytest.mark.parametrize("module, param, default, rule", RULES, ids=IDS)
def test_the_defaults_are_the_functions_defaults(module, param, default, rule):
    name = PYTHON_NAMES.get(param, param)
    actual = inspect.signature(getattr(tvreg, module)).parameters[name].default
    if default == "none" or name in ("alpha", "ng", "delta", "lam"):
        # None: not given, so that sigma may set it (and without sigma the table's default
        # applies, tests/python/test_sigma_rules.py).
        assert actual is None
    else:
        assert actual == float(default)
    if default != "none":
        docstring = getattr(tvreg, module).__doc__
        assert re.search(rf"^\s*{name} : .*, default {re.escape(default)}$", docstring, re.M)
        help_text = (ROOT / f"src/mex/{module}.m").read_text()
        assert re.search(rf"^%\s+{param.upper()}\s.*\(default {re.escape(default)}\b", help_text, re.M)


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("option, default, rule", [row[1:] for row in OPTIONS], ids=[row[1] for row in OPTIONS])
def test_every_copy_states_the_rule_of_every_modules_options(module, option, default, rule):
    header = normalised((ROOT / "include/tvreg/tvreg.h").read_text())
    assert normalised(f"{option}: {rule}") in header
    assert normalised(rule) in normalised((ROOT / f"src/mex/{module}.m").read_text())
    assert normalised(rule) in normalised(getattr(tvreg, module).__doc__)



# In a process of its own: importing tvreg.mpi starts MPI and adds tvreg.mpi to the package
# that the other tests see.
SAME_PARAMETERS = """
import inspect, sys, tvreg, tvreg.mpi
plain = inspect.signature(getattr(tvreg, sys.argv[1])).parameters
on_slabs = inspect.signature(getattr(tvreg.mpi, sys.argv[1])).parameters
positional = [n for n, p in plain.items() if p.kind == p.POSITIONAL_OR_KEYWORD]
print([n for n, p in on_slabs.items() if p.kind == p.POSITIONAL_OR_KEYWORD] == ["comm", "slab", "z0"] + positional[1:])
for name in positional[1:] + ["sigma", "return_info", "spacing"]:
    print(name, (on_slabs[name].kind, on_slabs[name].default) == (plain[name].kind, plain[name].default))
"""


@pytest.mark.parametrize("module", MODULES)
def test_tvreg_mpi_takes_the_parameters_of_tvreg(module):
    """tvreg.mpi's function takes comm, slab and z0 in place of img, then the module's
    parameters with tvreg's defaults, and sigma, return_info and spacing as tvreg does."""
    pytest.importorskip("mpi4py")
    run = subprocess.run([sys.executable, "-c", SAME_PARAMETERS, module], capture_output=True, text=True,
                         timeout=120)
    if "tvreg.mpi needs tvreg built with MPI" in run.stderr:
        pytest.skip("a build without MPI")
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == "True" and len(lines) > 3 and all(line.endswith(" True") for line in lines[1:]), run.stdout


@pytest.mark.parametrize("module", ("pdsmooth", "rofsolve"))
@pytest.mark.parametrize("option, default, rule", [row[1:] for row in PRIMAL_DUAL_OPTIONS],
                         ids=[row[1] for row in PRIMAL_DUAL_OPTIONS])
def test_every_copy_states_the_rule_of_the_bounds_and_the_norm(module, option, default, rule):
    header = normalised((ROOT / "include/tvreg/tvreg.h").read_text())
    assert normalised(f"{option}: {rule}") in header
    assert normalised(rule) in normalised((ROOT / f"src/mex/{module}.m").read_text())
    docstring = getattr(tvreg, module).__doc__
    assert normalised(rule) in normalised(docstring)
    shown = {"-Inf": "-inf", "Inf": "inf", "isotropic": "'isotropic'"}[default]
    assert re.search(rf"^\s*{option} : .*, default {re.escape(shown)}$", docstring, re.M)


@pytest.mark.parametrize("module", ("pdsmooth", "rofsolve"))
def test_every_copy_states_the_rule_of_lambda_as_an_array(module):
    """The rule of lambda as an array is stated beside the module's own rule of lambda in
    each copy: the header's note on lambda_map, the help file's LAMBDA and the docstring's
    lam."""
    rule = normalised(LAMBDA_ARRAY_RULE[0])
    header = normalised((ROOT / "include/tvreg/tvreg.h").read_text())
    assert normalised(f"{LAMBDA_ARRAY}: ") + rule in header
    help_text = (ROOT / f"src/mex/{module}.m").read_text()
    lambda_entry = re.search(r"^%   LAMBDA .*?(?=^%   [A-Z_]+ )", help_text, re.M | re.S).group(0)
    assert rule in normalised(lambda_entry)
    docstring = getattr(tvreg, module).__doc__
    lam_entry = re.search(r"^\s*lam : .*?(?=^\s*\w+ : )", docstring, re.M | re.S).group(0)
    assert rule in normalised(lam_entry)
