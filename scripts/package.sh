#!/usr/bin/env bash
# Builds the Debian package: the program's targets alone, optimised, in build/package (no tests, no benchmarks),
# installed under /usr with the neural OCR models from the folder the set-up fills. Prints the package's path, alone
# on standard output (the build's progress goes to standard error).
set -euo pipefail
cd "$(dirname "$0")/.."
# dpkg-dev finds the libraries the package depends on; the set-up also fills the models' folder.
bash scripts/install-deps.sh >&2
build="$PWD/build/package"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DTANDRIL_BUILD_TESTS=OFF -DTANDRIL_BUILD_BENCH=OFF -DTANDRIL_INSTALL_OCR_MODELS=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)" >&2
rm -rf "$build"/tandril_*.deb "$build/deb-tree"
if ! (cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1); then
  cat "$build/cpack.log" >&2
  exit 1
fi
deb=$(ls "$build"/tandril_*.deb)
# The five reading graphs differ in a few bytes each; CPack compresses each on its own (56 MB), xz -9's 64 MiB
# window stores the repeats once (15 MB). dpkg-deb repacks what CPack built, control files and all.
dpkg-deb --raw-extract "$deb" "$build/deb-tree"
dpkg-deb --root-owner-group -Zxz -z9 --build "$build/deb-tree" "$deb" >/dev/null
rm -rf "$build/deb-tree"
echo "$deb"
