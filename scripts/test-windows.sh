#!/usr/bin/env bash
# Builds the Windows executables (MinGW-w64 cross build, preset "windows", build-win/),
# checks that they need system DLLs only, that the launcher is a windowed program and
# what the release zip holds, then runs every test of the build under Wine: the suites,
# the window's against a stand-in WebView2 runtime on an Xvfb display of its own, and
# the programs end to end (tests/window/wine_test.sh: the launcher with and without a
# runtime, tqctl.exe against a release served on loopback). Wine runs in a fresh prefix
# inside the build tree, without prompts.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
source scripts/lib.sh
tq_install "${tq_packages_build[@]}" "${tq_packages_windows[@]}"
# zstd's sources for the build come from Debian's source package (cmake/Zstd.cmake).
tq_enable_debian_sources

jobs=$(nproc)
build="build-win"
cmake --preset windows
cmake --build "$build" -j "$jobs"

# Only DLLs that every Windows has: everything else is linked in.
system_dlls='^(kernel32|user32|advapi32|shell32|ole32|oleaut32|ws2_32|winhttp|bcrypt|crypt32|msvcrt|ucrtbase|ntdll|shlwapi|secur32|gdi32|comctl32|comdlg32|version|iphlpapi|api-ms-win-[a-z0-9-]+)\.dll$'
launcher="$build/src/app/tarnquill-launcher.exe"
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

# The launcher's application manifest: resource 1 of type 24 (RT_MANIFEST), well-formed
# (Windows refuses to start a program whose manifest is not), with what it must declare.
if ! x86_64-w64-mingw32-objdump -p "$launcher" | grep -A2 'Entry: ID: 0x000018,' | grep -q 'Entry: ID: 0x000001,'; then
  echo "$launcher carries no application manifest (RT_MANIFEST resource 1)" >&2
  exit 1
fi
python3 - "$launcher" "$build/src/app/generated/launcher.manifest" <<'EOF_PY'
import sys
import xml.etree.ElementTree as ET

exe, manifest = (open(p, "rb").read() for p in sys.argv[1:3])
problems = []
if manifest not in exe:
    problems.append("the manifest built is not the one in the executable")
root = ET.fromstring(manifest)
text = lambda tag: [e.text for e in root.iter() if e.tag.endswith("}" + tag)]
attrs = lambda tag: [e.attrib for e in root.iter() if e.tag.endswith("}" + tag)]
if text("dpiAwareness") != ["PerMonitorV2"]:
    problems.append("not per-monitor DPI aware (v2): %r" % text("dpiAwareness"))
if not any(a.get("name") == "Microsoft.Windows.Common-Controls" and a.get("version") == "6.0.0.0"
           for a in attrs("assemblyIdentity")):
    problems.append("no common controls 6")
if [a.get("Id") for a in attrs("supportedOS")] != ["{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"]:
    problems.append("supportedOS is not Windows 10/11: %r" % attrs("supportedOS"))
if [a.get("level") for a in attrs("requestedExecutionLevel")] != ["asInvoker"]:
    problems.append("not run as the invoker: %r" % attrs("requestedExecutionLevel"))
for p in problems:
    print("manifest: " + p, file=sys.stderr)
sys.exit(1 if problems else 0)
EOF_PY
echo "Application manifest: per-monitor DPI awareness v2, common controls 6, Windows 10/11, as invoker."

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
tq_start Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 </dev/null
export DISPLAY=":$display"
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  tq_stop_started
}
trap cleanup EXIT
tq_wait_for_file 10 "/tmp/.X11-unix/X$display" || { echo "Xvfb did not start on :$display." >&2; exit 1; }
# The server and the prefix come up once, with their output away from CTest's pipes:
# a wineserver (or its helpers) started by a test would hold the test's output open.
# The server stays up until the end instead of leaving after each program.
wineserver -p >/dev/null 2>&1 </dev/null
wine cmd /c exit >/dev/null 2>&1 </dev/null
# The prefix is a scratch one: tests may make the fixed game folders on its drive C:
# and install the stand-in runtime.
export TQ_TEST_SCRATCH_DRIVE_C=1

ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
