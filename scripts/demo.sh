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
launcher_build="$root/build/src/ui/tarnquill-launcher"
demo="$root/build/demo"
game="$demo/Diablo II"
www="$demo/www"
rm -rf "$demo"
mkdir -p "$game" "$www" "$demo/home"

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until something accepts connections on 127.0.0.1:$1.
wait_for_port() {
  local _
  for _ in $(seq 50); do
    "$tqctl" probe 127.0.0.1 --port "$1" --timeout-ms 200 >/dev/null && return 0
    sleep 0.1
  done
  echo "Nothing answers on 127.0.0.1:$1." >&2
  return 1
}

# The game folder: the three retail archive names and a client that shows how it was started.
touch "$game/d2data.mpq" "$game/d2exp.mpq" "$game/patch_d2.mpq"
cat >"$game/d2.exe" <<'EOF'
#!/usr/bin/env bash
# Stand-in for the game client: records how the launcher started it.
report="Started in: $(pwd)
Arguments: $*"
printf '%s\n' "$report" | tee "$(dirname "$0")/d2-started.txt"
if [ -n "${DISPLAY:-}" ]; then
  if command -v zenity >/dev/null; then
    zenity --info --title="d2.exe (demo)" --text="$report" 2>/dev/null &
  elif command -v xmessage >/dev/null; then
    xmessage -title "d2.exe (demo)" -center "$report" 2>/dev/null &
  fi
fi
EOF
chmod +x "$game/d2.exe"

# The release: published as a mod team would, and served by a plain static web server.
port=$(free_port)
cp -R demo/release "$www/release"
"$tqctl" manifest "$www/release" --base-url "http://127.0.0.1:$port/release" \
  --version 1.0.0-demo --published-at "$(date -u +%Y-%m-%d)" --news demo/news.json \
  --serial "$(date -u +%s)" --expires "$(date -u -d '+30 days' +%Y-%m-%dT%H:%M:%SZ)" \
  >"$www/manifest.json"
"$tqctl" sign "$www/manifest.json" --key "$demo_key" >"$www/manifest.json.sig"
python3 -m http.server --bind 127.0.0.1 --directory "$www" "$port" >"$demo/web-server.log" 2>&1 &
pids+=($!)
wait_for_port "$port"
export TQ_MANIFEST_URL="http://127.0.0.1:$port/manifest.json"

# The realm light: the demo settings choose the local server, so give it something to find.
if ! "$tqctl" probe 127.0.0.1 --timeout-ms 500 >/dev/null; then
  python3 - >"$demo/realm.log" 2>&1 <<'EOF' &
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 6112))
s.listen(16)
while True:
    s.accept()[0].close()
EOF
  pids+=($!)
  wait_for_port 6112 || true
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
# shellcheck disable=SC2016
xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  "$1" & pid=$!
  sleep "${TQ_DEMO_SECONDS:-8}"
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"; echo "The launcher ended early (status $?)." >&2; exit 1
  fi
  import -window root "$2"
  kill "$pid"; wait "$pid" 2>/dev/null || true
' demo "$launcher" "$screenshot"
echo "Screenshot of the launcher: $screenshot"
