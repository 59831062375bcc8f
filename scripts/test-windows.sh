#!/usr/bin/env bash
# Builds the Windows executables (MinGW-w64 cross build, preset "windows", build-win/),
# checks that they need system DLLs only and that the launcher is a windowed program,
# runs the test suites under Wine (the window's against a stand-in WebView2 runtime,
# on an Xvfb display of its own), tries the launcher with and without a runtime, and
# tqctl.exe against a release served on loopback. Wine runs in a fresh prefix inside
# the build tree, without prompts.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
tq_install "${tq_packages_windows[@]}"

jobs=$(nproc)
build="build-win"
cmake --preset windows
cmake --build "$build" -j "$jobs"

# Only DLLs that every Windows has: everything else is linked in.
system_dlls='^(kernel32|user32|advapi32|shell32|ole32|oleaut32|ws2_32|winhttp|bcrypt|crypt32|msvcrt|ucrtbase|ntdll|shlwapi|secur32|gdi32|comctl32|comdlg32|version|iphlpapi|api-ms-win-[a-z0-9-]+)\.dll$'
launcher="$build/src/ui/tarnquill-launcher.exe"
for exe in "$launcher" "$build"/tools/tqctl.exe "$build"/src/*/*_tests.exe; do
  [ -f "$exe" ] || continue
  while read -r dll; do
    if ! grep -Eqi "$system_dlls" <<<"$dll"; then
      echo "$exe needs $dll, which is no system DLL" >&2
      exit 1
    fi
  done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
done
echo "System DLLs only: $(x86_64-w64-mingw32-objdump -p "$launcher" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '\n' ' ')"
if ! grep -Eq '^Subsystem[[:space:]]+0+2[[:space:]]' <<<"$(x86_64-w64-mingw32-objdump -p "$launcher")"; then
  echo "$launcher is not a windowed (GUI subsystem) program" >&2
  exit 1
fi

# The release zip: the two programs and the players' note, nothing else.
cmake --build "$build" --target package >/dev/null
zip="$build/tarnquill-launcher-$(sed -n 's/^project(tarnquill_launcher VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)-win64.zip"
contents=$(python3 -c 'import sys, zipfile; print(" ".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' "$zip")
if [ "$contents" != "README.txt tarnquill-launcher.exe tqctl.exe" ]; then
  echo "$zip holds: $contents" >&2
  exit 1
fi
echo "Release zip: $zip ($contents)"

# Wine runs x86-64 Windows programs only on an x86-64 machine.
if [ "$(uname -m)" != x86_64 ]; then
  echo "SKIP: the Windows tests need an x86-64 machine to run Wine; this one is $(uname -m)."
  exit 0
fi

# Wine: its own prefix, no debug output, no Mono or Gecko installers, and a display of
# its own for the windows (an Xvfb server on the first free display number).
export WINEPREFIX="$PWD/$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
unset WAYLAND_DISPLAY
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
display=90
while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 </dev/null &
xvfb=$!
export DISPLAY=":$display"
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
# The server and the prefix come up once, with their output away from CTest's pipes:
# a wineserver (or its helpers) started by a test would hold the test's output open.
# The server stays up until the end instead of leaving after each program.
wineserver -p >/dev/null 2>&1 </dev/null
wine cmd /c exit >/dev/null 2>&1 </dev/null
# The prefix is a scratch one: tests may make the fixed game folders on its drive C:.
export TQ_TEST_SCRATCH_DRIVE_C=1
win() { winepath -w "$1" 2>/dev/null; }

# No WebView2 runtime in the prefix yet: the launcher says so in its one line, exits
# with status 1 and writes no settings. With standard error redirected it shows no
# message box either (one would wait for a click and hang here).
work="$build/launcher-check"
rm -rf "$work"
mkdir -p "$work/game"
cp "$launcher" "$work/game/"
status=0
timeout 120 wine "$work/game/tarnquill-launcher.exe" </dev/null >"$work/stdout" 2>"$work/stderr" || status=$?
if [ "$status" -ne 1 ] || [ "$(tr -d '\r' <"$work/stderr")" != "Failed to initialize Microsoft Edge WebView2 runtime." ] ||
  [ -s "$work/stdout" ] || [ -n "$(find "$work/game" -name '*.json*')" ]; then
  echo "the launcher without a WebView2 runtime: status $status, stderr:" >&2
  cat "$work/stderr" >&2
  ls -la "$work/game" >&2
  exit 1
fi
# Started the way Explorer starts it, it has no standard error: a message box then
# says what is missing and where to get it, and the launcher waits for the player.
status=0
timeout 120 wine start /wait /unix "$work/game/tarnquill-launcher.exe" </dev/null >/dev/null 2>&1 &
started=$!
wine "$build/tests/window/dialog_answer.exe" </dev/null >"$work/dialog" 2>&1 || status=$?
wait "$started" || status=$((status + $?))
if [ "$status" -ne 1 ] || ! grep -q "Microsoft Edge WebView2 Runtime" "$work/dialog" ||
  ! grep -qF "https://developer.microsoft.com/microsoft-edge/webview2/" "$work/dialog" ||
  [ -n "$(find "$work/game" -name '*.json*')" ]; then
  echo "the launcher without a runtime or a standard error: status $status (want 1), message box:" >&2
  cat "$work/dialog" >&2
  exit 1
fi
echo "Launcher without a WebView2 runtime: the failure line, status 1, no settings; a message box without a standard error."

# The stand-in runtime goes where a per-user Evergreen runtime lives, registered the
# way its installer registers it (see docs/webview2-runtime.md).
runtime_version=120.0.2210.91
local_appdata=$(winepath -u "$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null </dev/null | tr -d '\r')" 2>/dev/null)
runtime_dir="$local_appdata/Microsoft/EdgeWebView/Application/$runtime_version/EBWebView/x64"
mkdir -p "$runtime_dir"
cp "$build/tests/window/EmbeddedBrowserWebView.dll" "$runtime_dir/"
wine reg add 'HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}' \
  /v pv /d "$runtime_version" /f >/dev/null 2>&1 </dev/null

# The launcher itself on the stand-in: its page is served with the policy header, a
# call from the page reaches the application object, the answer comes back as script,
# and once it has, the stand-in closes the window: status 0.
# Its settings choose the local realm: the state it answers with probes 127.0.0.1, and
# no test looks up the live realm's name.
printf '{"localServer": true}\n' >"$work/game/launcher-config.json"
log="$work/stand-in.log"
status=0
TQ_STAND_IN_LOG="$(win "$log")" TQ_STAND_IN_AFTER_LOAD='1 tqGetState []' \
  TQ_STAND_IN_CLOSE_ON='window.__tqBridge.settle(1, true, {' \
  timeout 120 wine "$work/game/tarnquill-launcher.exe" </dev/null >"$work/stdout" 2>"$work/stderr" || status=$?
for line in "served https://launcher.tarnquill.invalid/ 200" \
  "header Content-Security-Policy: default-src 'none';" \
  "init-script " "execute window.__tqBridge && window.__tqBridge.settle(1, true, {\"config\":" \
  '"host":"127.0.0.1","port":6112'; do
  if [ "$status" -ne 0 ] || ! grep -qF "$line" "$log"; then
    echo "the launcher on the stand-in runtime: status $status; no \"$line\" in:" >&2
    cat "$log" "$work/stderr" >&2
    exit 1
  fi
done
echo "Launcher on the stand-in runtime: page served with its policy, tqGetState answered, closed with status 0."

# A second start while the launcher runs ends at once with status 0, makes no browser
# of its own and brings the running window back from the task bar.
log="$work/second-start.log"
TQ_STAND_IN_LOG="$(win "$log")" timeout 120 wine "$work/game/tarnquill-launcher.exe" \
  </dev/null >/dev/null 2>"$work/stderr" &
first=$!
for _ in $(seq 300); do grep -q '^served ' "$log" 2>/dev/null && break; sleep 0.1; done
wine "$build/tests/window/window_tool.exe" minimise TarnquillLauncherWindow </dev/null
focused=$(grep -c '^focus$' "$log")
status=0
TQ_STAND_IN_LOG="$(win "$log")" timeout 60 wine "$work/game/tarnquill-launcher.exe" \
  </dev/null >/dev/null 2>>"$work/stderr" || status=$?
for _ in $(seq 100); do [ "$(grep -c '^focus$' "$log")" -gt "$focused" ] && break; sleep 0.1; done
presented=$(grep -c '^focus$' "$log")
wine "$build/tests/window/window_tool.exe" close TarnquillLauncherWindow </dev/null
wait "$first" || status=$((status + 100))
if [ "$status" -ne 0 ] || [ "$presented" -le "$focused" ] || [ "$(grep -c '^environment ' "$log")" -ne 1 ]; then
  echo "a second launcher start: status $status (want 0), focus $focused -> $presented, record:" >&2
  cat "$log" "$work/stderr" >&2
  exit 1
fi
echo "A second launcher start: status 0 at once, no second browser, the running window restored."

ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300

# tqctl.exe against a loopback release.
work="$build/tqctl-check"
rm -rf "$work"
game="$work/Diablo II été ✓"  # A name beyond ASCII and beyond any ANSI code page.
mkdir -p "$work/release/data" "$work/www" "$game"
printf 'first file\n' >"$work/release/readme.txt"
head -c 200000 /dev/urandom >"$work/release/data/patch.mpq"
for f in d2data.mpq d2exp.mpq patch_d2.mpq; do : >"$game/$f"; done
tqctl() { wine "$build/tools/tqctl.exe" "$@" </dev/null; }

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cp -r "$work/release/." "$work/www/"
tqctl manifest "$(win "$work/release")" --base-url "http://127.0.0.1:$port/" --version 1.0 \
  >"$work/www/manifest.json"
python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$port" >"$work/web-server.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; cleanup' EXIT
for _ in $(seq 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break
  sleep 0.1
done

tqctl validate "$(win "$game")" >"$work/validate.out"
grep -q '"valid":true' "$work/validate.out"
grep -qF "$(win "$game" | sed 's/\\/\\\\/g')" "$work/validate.out"
tqctl update "$(win "$game")" --manifest-url "http://127.0.0.1:$port/manifest.json" >"$work/update.out" 2>"$work/update.err"
cmp "$work/release/readme.txt" "$game/TarnquillD2/readme.txt"
cmp "$work/release/data/patch.mpq" "$game/TarnquillD2/data/patch.mpq"
tqctl probe 127.0.0.1 --port "$port" --timeout-ms 2000 >"$work/probe.out"
closed=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
if tqctl probe 127.0.0.1 --port "$closed" --timeout-ms 2000 >"$work/probe-closed.out"; then
  echo "tqctl probe of a closed port reported success" >&2
  exit 1
fi
echo "tqctl.exe under Wine: validate, update and probe against 127.0.0.1:$port passed."
