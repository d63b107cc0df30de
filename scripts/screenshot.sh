#!/usr/bin/env bash
# Takes screenshots of the real window under Xvfb and openbox, in a
# throw-away home: the demo consultation, the privacy-and-data page, the
# knowledge page, the profile panel, a rated candidate and a text field's
# context menu. Each picture is the window with its frame, nothing around it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
for p in imagemagick x11-apps x11-utils xdotool openbox; do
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
# name, clicks ("x,y x,y ..." inside the 1260x850 window, from its top-left
# corner; "x,y:3" clicks the right button), switches...
shoot() {
  local name=$1 clicks=$2; shift 2
  HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home" \
    xvfb-run -a -s "-screen 0 1400x1000x24" bash -c '
      openbox --sm-disable & wm=$!
      until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do sleep 0.2; done
      "$0" "$@" & pid=$!
      id=$(xdotool search --sync --onlyvisible --pid "$pid" | head -n 1)
      until xprop -id "$id" _NET_FRAME_EXTENTS 2>/dev/null | grep -q "="; do sleep 0.2; done
      sleep 3
      for c in '"$clicks"'; do
        b=1; case $c in *:*) b=${c#*:}; c=${c%:*} ;; esac
        xdotool mousemove --window "$id" "${c%,*}" "${c#*,}" click "$b"; sleep 2
      done
      # The screen where the frame stands: a menu open over the window is in it too.
      read -r l r t b < <(xprop -id "$id" _NET_FRAME_EXTENTS | sed "s/.*= //; s/,//g")
      eval "$(xwininfo -id "$id" | sed -n "s/^ *Absolute upper-left X: *\(-*[0-9]*\)$/x=\1/p;
        s/^ *Absolute upper-left Y: *\(-*[0-9]*\)$/y=\1/p; s/^ *Width: *\([0-9]*\)$/w=\1/p; s/^ *Height: *\([0-9]*\)$/h=\1/p")"
      geometry=$((w + l + r))x$((h + t + b))+$((x - l))+$((y - t))
      import -window root -crop "$geometry" +repage "'"$out/$name"'.png"
      kill $pid; wait $pid 2>/dev/null || true
      kill $wm; wait $wm 2>/dev/null || true' "$build/tandril" "$@"
  echo "$out/$name.png"
}
shoot window "" --ui-demo
shoot privacy "" --ui-demo --show-archive
shoot knowledge "60,689" --ui-demo
shoot profile "1190,68" --ui-demo

# A consultation of our own (invented) with a rated candidate and a draft in
# the composer: the filled "像我" symbol, then the composer's context menu.
mkdir -p "$home/data/Tandril"
cat >"$home/data/Tandril/conversations.json" <<'JSON'
{"version":1,"selectedID":"6A1E0C2B-5D34-4F7A-9B21-0C3D4E5F6A70","conversations":[{
 "id":"6A1E0C2B-5D34-4F7A-9B21-0C3D4E5F6A70",
 "profile":{"alias":"小周","stage":"暧昧与推进","goal":"安排见面",
  "background":"虚构截图用例：朋友介绍认识，聊了三周。","selfDescription":"","otherDescription":"",
  "speakerMapping":"未确认；请勿猜测聊天双方身份",
  "replyStyle":{"samples":"","preferences":"","avoidedExpressions":"","feedback":[
   {"id":"0B9C6E1A-7F25-4A3D-8E14-2C5B7D9F1A03","text":"好呀，那周六下午去看展，看完一起吃饭？","liked":true,"date":787000000}]}},
 "messages":[
  {"id":"1F2E3D4C-5B6A-4978-8695-A4B3C2D1E0F1","role":"user","text":"她说周末可能有空，我怎么约比较自然？","date":786999000,"references":[]},
  {"id":"2A3B4C5D-6E7F-4081-9A2B-3C4D5E6F7A82","role":"assistant","date":786999100,"references":[],
   "text":"## 自然一点\n\n好呀，那周六下午去看展，看完一起吃饭？\n\n## 轻松一点\n\n周末有空的话，带你去吃你上次说的那家面馆～\n\n## 先看事实\n\n对方留了时间上的空间，给一个具体又容易答应的安排就好。"}],
 "updatedAt":786999100,"isDemo":false,"savedDraft":"她回了“好呀”，接下来怎么定时间？"}]}
JSON
shoot rated ""
shoot context-menu "745,668:3"
