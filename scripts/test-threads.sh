#!/usr/bin/env bash
# Builds with ThreadSanitizer (the tsan preset, in build/tsan) and runs the suites whose code shares state between
# threads: the store's read-ahead and saves, the archive worker, the recogniser's worker, the network clients and
# the window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset tsan >/dev/null
# The build preset names the five suites; only they and what they need are built.
cmake --build --preset tsan --parallel "$(nproc)"
# gcc 12's ThreadSanitizer cannot place its shadow memory when the kernel randomises mappings with more than 28
# bits (some distributions raise vm.mmap_rnd_bits to 32); there the suites run without address randomisation.
run=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then run=(setarch "$(uname -m)" -R); fi
${run[@]+"${run[@]}"} ctest --preset tsan --parallel "$(nproc)"
