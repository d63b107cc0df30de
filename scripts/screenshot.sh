#!/usr/bin/env bash
# Takes screenshots of the real window under Xvfb, in a throw-away home:
# the demo consultation, the privacy-and-data page and the knowledge page.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
for p in imagemagick x11-apps; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    { [ "$(id -u)" -eq 0 ] && apt-get install -y -qq --no-install-recommends "$p" >/dev/null || sudo apt-get install -y -qq "$p"; }
done
build=build/app
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTANDRIL_BUILD_TESTS=OFF -DTANDRIL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target tandril
out=${1:-docs}
mkdir -p "$out"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
shoot() {  # name, switches...
  local name=$1; shift
  HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home" \
    xvfb-run -a -s "-screen 0 1300x900x24" bash -c '
      "$0" "$@" & pid=$!
      sleep 5
      import -window root "'"$out/$name"'.png"
      kill $pid; wait $pid 2>/dev/null || true' "$build/tandril" "$@"
  echo "$out/$name.png"
}
shoot window --ui-demo
shoot privacy --ui-demo --show-archive
