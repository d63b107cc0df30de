#!/usr/bin/env bash
# Installs what is missing, checks that every source is formatted as .clang-format says, builds with
# AddressSanitizer and UndefinedBehaviorSanitizer and warnings as errors (the ci preset, in build/test), and runs
# every test with the sanitizer settings of the preset; then builds with ThreadSanitizer and runs the suites whose
# code shares state between threads (scripts/test-threads.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/check-format.sh
# ccache (install-deps.sh installs it) is picked up by the build itself.
cmake --preset ci >/dev/null
cmake --build --preset ci --parallel "$(nproc)"
ctest --preset ci --parallel "$(nproc)"
bash scripts/test-threads.sh
