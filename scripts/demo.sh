#!/usr/bin/env bash
# Builds what is missing and starts the launcher against a demo that lives on this
# machine: a stand-in game folder, the release under demo/ published with
# `tqctl manifest` and served on 127.0.0.1, and a stand-in realm on 127.0.0.1:6112.
# Everything it makes lives in build/demo and is replaced by the next run. Without a
# display the launcher runs under xvfb-run and a screenshot is left in build/demo.
# The release is signed with the demo's own release key (build/demo-release.key, made
# once and kept); with TQ_DEMO_SIGNED=1 the launcher is built with its public key, so
# it installs the release only after checking the signature, and otherwise with none.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
source scripts/lib.sh
headless=0
[ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && headless=1
packages=("${tq_packages_build[@]}" python3)
[ "$headless" = 1 ] && packages+=(xvfb xauth imagemagick)
tq_install "${packages[@]}"

cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)"

root=$(pwd)
tqctl="$root/build/tools/tqctl"

# The demo's release key, made once: a launcher built with it keeps working on later runs.
demo_key="$root/build/demo-release.key"
demo_public="$root/build/demo-release.pub"
if [ ! -f "$demo_key" ]; then
  rm -f "$demo_public"
  "$tqctl" keygen "$demo_key" >"$demo_public"
fi
# The launcher trusts the demo key or, by default, no key at all (whatever build/ had).
demo_keys=""
[ "${TQ_DEMO_SIGNED:-0}" = 1 ] && demo_keys=$(cat "$demo_public")
cmake -S . -B build -G Ninja "-DTQ_RELEASE_PUBLIC_KEYS=$demo_keys" >/dev/null
cmake --build build -j "$(nproc)"
launcher_build="$root/build/src/app/tarnquill-launcher"
demo="$root/build/demo"
game="$demo/Diablo II"
www="$demo/www"
rm -rf "$demo"
mkdir -p "$game" "$www" "$demo/home"

trap tq_stop_started EXIT
trap 'exit 130' INT TERM

# The game folder: the three retail archive names and a client that shows how it was started.
tq_game_folder --show "$game"

# The release: published as a mod team would, and served by a plain static web server.
cp -R demo/release "$www/release"
tq_tqctl=("$tqctl")
tq_loopback_release "$www" "$demo/web-server.log" --version 1.0.0-demo \
  --published-at "$(date -u +%Y-%m-%d)" --news "$root/demo/news.json" \
  --serial 1 --expires "$(date -u -d '+30 days' +%Y-%m-%dT%H:%M:%SZ)"
"$tqctl" sign "$www/manifest.json" --key "$demo_key" >"$www/manifest.json.sig"
export TQ_MANIFEST_URL="$tq_manifest_url"

# The realm light: the demo settings choose the local server, so give it something to find.
if ! tq_accepts 6112; then
  tq_start python3 - >"$demo/realm.log" 2>&1 <<'EOF'
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 6112))
s.listen(16)
while True:
    s.accept()[0].close()
EOF
  tq_wait_for_port 5 6112 || echo "The stand-in realm did not start (see $demo/realm.log)." >&2
fi

if [ ! -x "$launcher_build" ]; then
  echo "The launcher window is not built yet; here is the same update through tqctl:"
  "$tqctl" update "$game" --public-key "$(cat "$demo_public")"
  echo "The demo game folder is $game."
  exit 0
fi

# The launcher in a sub-folder of the game folder, which it detects as its game folder,
# with demo settings beside it and its web-view data inside the demo folder.
mkdir -p "$game/Launcher"
cp "$launcher_build" "$game/Launcher/"
python3 -c 'import json, sys; print(json.dumps({"d2Dir": sys.argv[1], "skipToBNet": False,
  "windowed": True, "noSound": False, "localServer": True}, indent=2))' "$game" \
  >"$game/Launcher/launcher-config.json"
export XDG_DATA_HOME="$demo/home/data" XDG_CACHE_HOME="$demo/home/cache" XDG_CONFIG_HOME="$demo/home/config"
launcher="$game/Launcher/tarnquill-launcher"

if [ "$headless" = 0 ]; then
  echo "Starting the launcher; the demo release is served at $TQ_MANIFEST_URL."
  [ "${TQ_DEMO_SIGNED:-0}" = 1 ] && echo "The launcher checks the release's signature with $demo_public."
  "$launcher"
  exit 0
fi

screenshot="$demo/screenshot.png"
echo "No display: running the launcher under xvfb-run."
tq_screenshot "${TQ_DEMO_SECONDS:-8}" "$screenshot" "$launcher"
echo "Screenshot of the launcher: $screenshot"
