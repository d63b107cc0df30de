#!/usr/bin/env bash
# Builds the Debian package: the program's targets alone, optimised and hardened with Debian's build flags, in
# build/package (no tests, no benchmarks), installed under /usr with the neural OCR models from the folder the set-up
# fills. Prints the package's path, alone on standard output (the build's progress goes to standard error).
#
#   bash scripts/package.sh            builds it
#   bash scripts/package.sh --install  builds it and installs it with apt (through sudo unless run as root)
#
# Whatever step fails, the script says which on standard error and ends with a non-zero status.
set -Eeuo pipefail
trap 'status=$?; echo "package.sh: failed (status $status) at line $LINENO: $BASH_COMMAND" >&2; exit $status' ERR
cd "$(dirname "$0")/.."
install=0
case "${1-}" in
  "") ;;
  --install) install=1 ;;
  *)
    echo "package.sh: unknown argument '$1' (usage: bash scripts/package.sh [--install])" >&2
    exit 2
    ;;
esac
# dpkg-dev finds the libraries the package depends on; the set-up also fills the models' folder.
bash scripts/install-deps.sh >&2
# CPack's dependency scan runs `file` on every binary; without it the package fails after the whole build.
for tool in file dpkg-shlibdeps dpkg-buildflags dpkg-deb cpack ninja; do
  if ! command -v "$tool" >/dev/null; then
    echo "package.sh: '$tool' is missing (bash scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done
# Debian's hardening: stack protector, _FORTIFY_SOURCE, read-only relocations bound at start. Without debug
# information: the package is stripped anyway.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cflags="$(dpkg-buildflags --get CFLAGS) $cppflags"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
ldflags=$(dpkg-buildflags --get LDFLAGS)
build="$PWD/build/package"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DTANDRIL_BUILD_TESTS=OFF -DTANDRIL_BUILD_BENCH=OFF -DTANDRIL_INSTALL_OCR_MODELS=ON \
  "-DCMAKE_C_FLAGS=$cflags" "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" \
  "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" "-DCMAKE_MODULE_LINKER_FLAGS=$ldflags" >&2
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >&2
rm -rf "$build"/tandril_*.deb "$build/deb-tree"
if ! (cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1); then
  cat "$build/cpack.log" >&2
  echo "package.sh: cpack could not build the package (its output is above)" >&2
  exit 1
fi
debs=("$build"/tandril_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package.sh: cpack left no single package in $build" >&2
  exit 1
fi
deb=${debs[0]}
# The five reading graphs differ in a few bytes each; CPack compresses each on its own (56 MB), xz -9's 64 MiB
# window stores the repeats once (15 MB). dpkg-deb repacks what CPack built, control files and all.
dpkg-deb --raw-extract "$deb" "$build/deb-tree"
dpkg-deb --root-owner-group -Zxz -z9 --build "$build/deb-tree" "$deb" >&2
rm -rf "$build/deb-tree"
if [ "$install" -eq 1 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # The path holds a slash, so apt reads the file rather than looking the name up.
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "$deb" >&2
fi
echo "$deb"
