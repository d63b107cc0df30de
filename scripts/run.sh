#!/usr/bin/env bash
# Installs what is missing, builds Tandril and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=build/app
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTANDRIL_BUILD_TESTS=OFF -DTANDRIL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target tandril
exec "$build/tandril" "$@"
