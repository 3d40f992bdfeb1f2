#!/usr/bin/env bash
# Installs the package from the checkout with pip into a fresh virtual environment, as the
# README says, and checks that it smooths a volume with the bits of this build's module.
#   pip_install.sh SOURCE_DIR WORK_DIR BUILD_PYTHON_DIR
set -euo pipefail
source_dir="$1"
work="$2"
build_python="$3"
rm -rf "$work"
mkdir -p "$work"
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
# What pip builds in the checkout goes to its ignored build/ folder and egg-info.
(cd "$source_dir" && CMAKE_ARGS="-DTV_BACKEND=cpu" "$work/venv/bin/python" -m pip install -q --no-build-isolation --no-index .)
script='
import sys
import numpy as np
import tvreg
v = np.random.default_rng(11).random((23, 17, 29), dtype=np.float32)
np.save(sys.argv[1], tvreg.pdsmooth(v, 12.0, 9))
print(tvreg.__file__)
'
installed="$(cd "$work" && "$work/venv/bin/python" -c "$script" "$work/installed.npy")"
case "$installed" in
  "$work/venv/"*) ;;
  *) echo "tvreg was imported from $installed, not from the virtual environment"; exit 1 ;;
esac
(cd "$work" && PYTHONPATH="$build_python" /usr/bin/python3 -c "$script" "$work/built.npy" >/dev/null)
/usr/bin/python3 -c "
import sys, numpy as np
a, b = np.load(sys.argv[1]), np.load(sys.argv[2])
sys.exit(0 if a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32)) else 'installed and built tvreg differ')
" "$work/installed.npy" "$work/built.npy"
echo "pip install: the installed package gives the build's bits"
