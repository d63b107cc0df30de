#!/usr/bin/env bash
# Runs clang-tidy with .clang-tidy over the sources of the ci build (bash scripts/test.sh builds it first). clang 14
# reads gcc's compile commands except -fcoroutines, which it does not know; the copy it reads leaves that out.
set -euo pipefail
cd "$(dirname "$0")/.."
db=build/test/compile_commands.json
[ -f "$db" ] || { echo "no $db: build the ci preset first (bash scripts/test.sh)" >&2; exit 1; }
mkdir -p build/tidy
sed 's/ -fcoroutines//g' "$db" >build/tidy/compile_commands.json
# Arguments go to run-clang-tidy; a file regex among them (say 'app/SingleInstance|archive/') takes the place of the
# whole tree, which run-clang-tidy would otherwise add to it.
tree='^'"$PWD"'/(app|archive|base|bench|checks|fuzz|http|keychain|model|ocr|records|store|tests|tools|ui)/'
for arg in "$@"; do [[ $arg == -* ]] || tree=; done
run-clang-tidy -p build/tidy -quiet -j "$(nproc)" "$@" ${tree:+"$tree"}
