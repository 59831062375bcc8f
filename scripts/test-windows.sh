#!/usr/bin/env bash
# Builds the Windows executables (MinGW-w64 cross build, preset "windows", build-win/),
# checks that they need system DLLs only, runs the test suites under Wine and tries
# tqctl.exe against a release served on loopback. Wine runs headless in a fresh prefix
# inside the build tree, without prompts.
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
for exe in "$build"/tools/tqctl.exe "$build"/src/*/*_tests.exe; do
  [ -f "$exe" ] || continue
  while read -r dll; do
    if ! grep -Eqi "$system_dlls" <<<"$dll"; then
      echo "$exe needs $dll, which is no system DLL" >&2
      exit 1
    fi
  done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
done
echo "System DLLs only: $(x86_64-w64-mingw32-objdump -p "$build/tools/tqctl.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '\n' ' ')"

# Wine: its own prefix, no debug output, no Mono or Gecko installers, no display.
export WINEPREFIX="$PWD/$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
cleanup() { wineserver -k >/dev/null 2>&1 || true; }
trap cleanup EXIT
# The server and the prefix come up once, with their output away from CTest's pipes:
# a wineserver (or its helpers) started by a test would hold the test's output open.
# The server stays up until the end instead of leaving after each program.
wineserver -p >/dev/null 2>&1 </dev/null
wine cmd /c exit >/dev/null 2>&1 </dev/null
# The prefix is a scratch one: tests may make the fixed game folders on its drive C:.
export TQ_TEST_SCRATCH_DRIVE_C=1

ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300

# tqctl.exe against a loopback release.
work="$build/tqctl-check"
rm -rf "$work"
game="$work/Diablo II été ✓"  # A name beyond ASCII and beyond any ANSI code page.
mkdir -p "$work/release/data" "$work/www" "$game"
printf 'first file\n' >"$work/release/readme.txt"
head -c 200000 /dev/urandom >"$work/release/data/patch.mpq"
for f in d2data.mpq d2exp.mpq patch_d2.mpq; do : >"$game/$f"; done
win() { winepath -w "$1" 2>/dev/null; }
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
