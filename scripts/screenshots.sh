#!/usr/bin/env bash
# Takes the README's picture of the window during an update: the launcher built in
# build/ in a real window under Xvfb, the demo release with a large archive served
# slowly on 127.0.0.1, Check Updates clicked, and the window caught while the archive
# comes in, with the line of bytes, speed and time left under the bar. Writes
# docs/launcher-updating.png. Nothing leaves this machine.
#
#   scripts/screenshots.sh [SECONDS]    # how long after the click (default 12)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib.sh"

after=${1:-12}
launcher_build="$root/build/src/app/tarnquill-launcher"
tq_tqctl=("$root/build/tools/tqctl")
picture="$root/docs/launcher-updating.png"
for need in "$launcher_build" "${tq_tqctl[0]}"; do
  [ -x "$need" ] || { echo "Build the launcher first: $need is missing." >&2; exit 1; }
done
for tool in xvfb-run xdotool import convert python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (xvfb, xdotool, imagemagick)." >&2; exit 1; }
done

if [ -z "${TQ_SCREENSHOT_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" env TQ_SCREENSHOT_DISPLAY=1 bash "$0" "$@"
fi

work=$(mktemp -d /tmp/tq-screenshots.XXXXXX)
trap 'tq_stop_started; rm -rf "$work"' EXIT
game="$work/Diablo II" www="$work/www"
tq_game_folder "$game"
mkdir -p "$www"
cp -R "$root/demo/release" "$www/release"
# Sent in small pieces with pauses: about half a minute for this archive.
head -c 9000000 /dev/urandom >"$www/release/data/tarnquill-music.mpq"
tq_loopback_release --slow "$www" "$work/server.log" --version 1.2.0 \
  --published-at "$(date -u +%Y-%m-%d)" --news "$root/demo/news.json"

# The realm light: the settings choose the local realm, so give it something to find.
if ! tq_accepts 6112; then
  tq_start python3 -m http.server --bind 127.0.0.1 6112 >"$work/realm.log" 2>&1
  tq_wait_for_port 5 6112 || echo "The stand-in realm did not start (see $work/realm.log)." >&2
fi

mkdir -p "$game/Launcher" "$work/home"
cp "$launcher_build" "$game/Launcher/"
python3 -c 'import json, sys; print(json.dumps({"d2Dir": sys.argv[1], "skipToBNet": True,
  "windowed": True, "noSound": False, "localServer": True}, indent=2))' "$game" \
  >"$game/Launcher/launcher-config.json"
tq_start env HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" \
  XDG_CONFIG_HOME="$work/home/config" XDG_STATE_HOME="$work/home/state" \
  TQ_MANIFEST_URL="$tq_manifest_url" "$game/Launcher/tarnquill-launcher" </dev/null
wid=""
title="Tarnquill Diablo 2 — Launcher"
tq_wait_until 30 eval 'wid=$(xdotool search --name "^${title}\$" 2>/dev/null | head -n1); [ -n "$wid" ]' ||
  { echo "The launcher's window did not open." >&2; exit 1; }
sleep 3 # the first state
xdotool mousemove --window "$wid" 828 30 click 1 # the realm light, probed again
sleep 2
xdotool mousemove --window "$wid" 414 92 click 1 # Check Updates
sleep "$after"
import -window "$wid" "$work/shot.png"
# Small for the repository: a palette of 256 colours, which the dark page survives.
convert "$work/shot.png" -strip -colors 256 PNG8:"$picture"
echo "Saved $picture ($(du -k "$picture" | cut -f1) KiB)."
