#!/usr/bin/env bash
# Makes the Octave package, installs it with Octave's package manager into a private
# prefix, and checks in a fresh octave-cli that pkg load makes the modules and their help
# available with the bits of this build's modules, and that pkg uninstall removes them.
#   octave_package.sh SOURCE_DIR WORK_DIR BUILD_MEX_DIR
set -euo pipefail
source_dir="$1"
work="$2"
mex_dir="$3"
rm -rf "$work"
mkdir -p "$work/prefix"
tarball="$("$source_dir/scripts/package" "$work" | tail -1)"
octave=(octave-cli --no-gui -q -H --eval)
use_prefix="pkg prefix $work/prefix $work/prefix; pkg local_list $work/prefix/list;"
# The CPU backend, as this build's; with nvcc on PATH the package would add CUDA.
CMAKE_ARGS="-DTV_BACKEND=cpu" "${octave[@]}" "$use_prefix pkg install $tarball" > "$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
call="rand('seed', 5); v = single(rand(23, 19, 17)); r = [pdsmooth(v, 4, 7)(:); gradstep(v, 0.3, 4)(:); edgestep(v, 0.3, 4, 0.4)(:); rofsolve(v, 4, 1e-3, 40)(:)];"
"${octave[@]}" "$use_prefix pkg load tvreg; $call
  f = fopen('$work/package.bin', 'w'); fwrite(f, r, 'single'); fclose(f);
  assert(strfind(which('pdsmooth'), '$work/prefix') == 1, 'pdsmooth is not the package''s');
  assert(!isempty(strfind(help('pdsmooth'), 'Primal-dual')), 'no help for pdsmooth');
  assert(!isempty(strfind(help('rofsolve'), 'duality gap')), 'no help for rofsolve');
  pkg uninstall tvreg;
  assert(exist('pdsmooth') == 0, 'pkg uninstall left pdsmooth')"
"${octave[@]}" "addpath('$mex_dir'); $call f = fopen('$work/build.bin', 'w'); fwrite(f, r, 'single'); fclose(f);"
cmp "$work/package.bin" "$work/build.bin"
echo "Octave package: installed, loaded with help, the build's bits, uninstalled"
