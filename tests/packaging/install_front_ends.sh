#!/usr/bin/env bash
# Installs the front ends of build BUILD (components python, octave and program) into a
# prefix and checks that each runs from there with the build's bits:
#   install_front_ends.sh BUILD
set -euo pipefail
build="$1"
prefix="$build/front-ends-install"
rm -rf "$prefix"
for component in python octave program; do
  cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done
site="$(cmake -L -N "$build" | sed -n 's/^TV_INSTALL_PYTHONDIR:STRING=//p')"
mexdir="$(cmake -L -N "$build" | sed -n 's/^TV_INSTALL_MEXDIR:STRING=//p')"
[ "$("$prefix/bin/tvreg" --version)" = "$("$build/bin/tvreg" --version)" ]

script='
import sys
import numpy as np
import tvreg
assert tvreg.__file__.startswith(sys.argv[2]), tvreg.__file__
v = np.random.default_rng(3).random((9, 11, 13), dtype=np.float32)
np.save(sys.argv[1], tvreg.rofsolve(v, 5.0, 1e-3, 30))
'
(cd "$prefix" && PYTHONPATH="$prefix/$site" /usr/bin/python3 -c "$script" "$prefix/installed.npy" "$prefix/$site")
(cd "$prefix" && PYTHONPATH="$build/python" /usr/bin/python3 -c "$script" "$prefix/built.npy" "$build/python")
cmp <(tail -c +129 "$prefix/installed.npy") <(tail -c +129 "$prefix/built.npy")

call="rand('seed', 2); v = single(rand(9, 11, 13)); r = edgestep(v, 0.3, 4, 0.4);"
octave-cli --no-gui -q -H --eval "addpath('$prefix/$mexdir'); $call
  assert(strfind(which('edgestep'), '$prefix') == 1, 'edgestep is not the installed one');
  assert(!isempty(strfind(help('edgestep'), 'edge-weighted')), 'no help for edgestep');
  f = fopen('$prefix/installed.bin', 'w'); fwrite(f, r, 'single'); fclose(f);"
octave-cli --no-gui -q -H --eval "addpath('$build/mex'); $call
  f = fopen('$prefix/built.bin', 'w'); fwrite(f, r, 'single'); fclose(f);"
cmp "$prefix/installed.bin" "$prefix/built.bin"
echo "installed front ends: the program, the Python package and the Octave modules give the build's bits"
