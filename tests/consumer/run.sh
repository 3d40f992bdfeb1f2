#!/usr/bin/env bash
# Installs the library of build BUILD into a prefix, builds the consumer project against it
# with find_package(tvreg), and checks that it prints what the same program built in the
# tree prints: run.sh SOURCE BUILD IN_TREE_CONSUMER
set -euo pipefail
source_dir="$1"
build="$2"
prefix="$build/consumer-install"
rm -rf "$prefix" "$build/consumer-project"
cmake --install "$build" --prefix "$prefix" --component library >/dev/null
# A consumer of tvreg::tvreg alone does not need MPI: find_package(tvreg) must not look for it.
cmake -S "$source_dir/tests/consumer" -B "$build/consumer-project" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_DISABLE_FIND_PACKAGE_MPI=TRUE >/dev/null
cmake --build "$build/consumer-project" >/dev/null
expected="$("$3")"
got="$("$build/consumer-project/consumer")"
if [ "$got" != "$expected" ]; then
  printf 'the installed library gives\n%s\nthe tree gives\n%s\n' "$got" "$expected"
  exit 1
fi
printf '%s\nthe same bits as the tree\n' "$got"
