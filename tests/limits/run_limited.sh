#!/usr/bin/env bash
# Runs the Octave suite test_limits against the modules in MEX_DIR under an address-space
# limit (ulimit -v) of what Octave holds with the modules loaded plus HEADROOM megabytes,
# as a batch scheduler would set one. The suite's expected results are made first, in a
# process without the limit.
#   run_limited.sh MEX_DIR HEADROOM_MB MODE     (MODE: cpu or sim)
set -euo pipefail
mex_dir="$1"
headroom_mb="$2"
mode="$3"
suites="$(cd "$(dirname "$0")/../octave" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export TV_LIMITS_DIR="$work" TV_LIMITS_MODE="$mode"
run_octave() { octave-cli --no-gui -q -H --eval "addpath('$suites'); $1"; }
base_kb="$(TV_LIMITS_STAGE=expect run_octave "addpath('$mex_dir'); test_limits()" | tail -n 1)"
ulimit -v $((base_kb + headroom_mb * 1024))
TV_LIMITS_STAGE=limited run_octave "tv_run('$mex_dir', 'test_limits')"
