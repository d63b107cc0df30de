#!/usr/bin/env bash
# Builds with ThreadSanitizer (the tsan preset, in build/tsan) and runs the suites whose code shares state between
# threads: the store's read-ahead and saves, the archive worker, the recogniser's worker, the network clients and
# the window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset tsan >/dev/null
cmake --build --preset tsan --parallel "$(nproc)"
ctest --preset tsan --parallel "$(nproc)"
