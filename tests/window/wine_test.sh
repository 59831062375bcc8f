#!/usr/bin/env bash
# The Windows programs end to end under Wine: the launcher with and without a WebView2
# runtime (the runtime being our stand-in, installed where a per-user Evergreen runtime
# lives and registered the way its installer registers it, see docs/webview2-runtime.md),
# and tqctl.exe against a release served on loopback. One check per run:
#
#   wine_test.sh without-runtime <tarnquill-launcher.exe> <dialog_answer.exe>
#   wine_test.sh install-runtime <EmbeddedBrowserWebView.dll>
#   wine_test.sh on-stand-in <tarnquill-launcher.exe> <window_tool.exe>
#   wine_test.sh updates-itself <tarnquill-launcher.exe> <tarnquill-launcher-test-keys.exe> \
#                               <tqctl.exe> <stand_in_launcher.exe>
#   wine_test.sh remove-runtime
#   wine_test.sh tqctl <tqctl.exe>
#
# All but the tqctl check change the Wine prefix or need it without a runtime: they run
# only in a scratch prefix (TQ_TEST_SCRATCH_DRIVE_C=1) with an X display, as
# scripts/test-windows.sh sets them up.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib.sh"
# The launcher looks for an update at start: a test that serves no release gives it an
# address on loopback where nothing answers, never the release host's name.
export TQ_MANIFEST_URL=http://127.0.0.1:9/manifest.json
check=$1
shift

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
win() { winepath -w "$1" 2>/dev/null; }

if [ "$check" != tqctl ] && [ "${TQ_TEST_SCRATCH_DRIVE_C:-}" != 1 ]; then
  echo "SKIP: changes the Wine prefix; runs only in a scratch prefix (TQ_TEST_SCRATCH_DRIVE_C=1)"
  exit 77
fi

work=$(mktemp -d /tmp/tq-wine-test.XXXXXX)
cleanup() {
  tq_stop_started
  rm -rf "$work"
}
trap cleanup EXIT

readonly runtime_version=120.0.2210.91
readonly runtime_key='HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
runtime_folder() {
  local local_appdata
  local_appdata=$(winepath -u "$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null </dev/null | tr -d '\r')" 2>/dev/null)
  echo "$local_appdata/Microsoft/EdgeWebView/Application/$runtime_version"
}

# No WebView2 runtime in the prefix: the launcher says so in its one line, exits with
# status 1 and writes no settings. With standard error redirected it shows no message
# box either (one would wait for a click and hang here). Started the way Explorer
# starts it, it has no standard error: a message box then says what is missing and
# offers to open its download page, and the launcher waits for the player. Yes opens
# the page through the URL handler: Wine's hands it to the xdg-open on PATH, here a
# stand-in that only writes the address down.
check_without_runtime() {
  local launcher=$1 dialog_answer=$2 status=0
  mkdir -p "$work/game"
  cp "$launcher" "$work/game/"
  timeout 120 wine "$work/game/tarnquill-launcher.exe" </dev/null >"$work/stdout" 2>"$work/stderr" || status=$?
  if [ "$status" -ne 1 ] || [ "$(tr -d '\r' <"$work/stderr")" != "Failed to initialize Microsoft Edge WebView2 runtime." ] ||
    [ -s "$work/stdout" ] || [ -n "$(find "$work/game" -name '*.json*')" ]; then
    ls -la "$work/game" >&2
    fail "the launcher without a WebView2 runtime: status $status, stderr: $(cat "$work/stderr")"
  fi
  # --version needs no runtime: it answers the version and starts nothing.
  timeout 60 wine "$work/game/tarnquill-launcher.exe" --version </dev/null >"$work/stdout" 2>/dev/null ||
    fail "the launcher's --version: status $?"
  local version
  version=$(tr -d '\r' <"$work/stdout")
  [[ "$version" =~ ^[0-9]+(\.[0-9]+)*$ ]] && [ -z "$(find "$work/game" -name '*.json*')" ] ||
    fail "the launcher's --version said: $(cat "$work/stdout")"
  status=0
  mkdir -p "$work/bin"
  cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >"$work/opened.part" && mv "$work/opened.part" "$work/opened"
EOF
  chmod +x "$work/bin/xdg-open"
  PATH="$work/bin:$PATH" timeout 120 wine start /wait /unix "$work/game/tarnquill-launcher.exe" \
    </dev/null >/dev/null 2>&1 &
  local started=$!
  wine "$dialog_answer" yes </dev/null >"$work/dialog" 2>&1 || status=$?
  wait "$started" || status=$((status + $?))
  if [ "$status" -ne 1 ] || ! grep -q "Microsoft Edge WebView2 Runtime" "$work/dialog" ||
    ! grep -qF "https://developer.microsoft.com/microsoft-edge/webview2/" "$work/dialog" ||
    ! grep -qF "Open the download page now?" "$work/dialog" ||
    [ -n "$(find "$work/game" -name '*.json*')" ]; then
    fail "the launcher without a runtime or a standard error: status $status (want 1), message box: $(cat "$work/dialog")"
  fi
  tq_wait_until 30 test -f "$work/opened" ||
    fail "Yes in the message box opened nothing"
  [ "$(cat "$work/opened")" = "https://developer.microsoft.com/microsoft-edge/webview2/" ] ||
    fail "Yes in the message box opened: $(cat "$work/opened")"
  echo "Launcher without a WebView2 runtime: the failure line, status 1, no settings; without a standard error a message box whose Yes opens the download page."
}

install_runtime() {
  local folder
  folder="$(runtime_folder)/EBWebView/x64"
  mkdir -p "$folder"
  cp "$1" "$folder/"
  wine reg add "$runtime_key" /v pv /d "$runtime_version" /f >/dev/null 2>&1 </dev/null
  echo "The stand-in runtime $runtime_version is installed in $folder."
}

remove_runtime() {
  wine reg delete "$runtime_key" /f >/dev/null 2>&1 </dev/null || true
  rm -rf "$(runtime_folder)"
  echo "The stand-in runtime is removed."
}

# The launcher itself on the stand-in: its page is served with the policy header, a
# call from the page reaches the application object, the answer comes back as script,
# and once it has, the stand-in closes the window: status 0. Its settings choose the
# local realm: the state it answers with probes 127.0.0.1, and no test looks up the
# live realm's name. Then a second start while the launcher runs ends at once with
# status 0, makes no browser of its own and brings the running window back from the
# task bar.
check_on_stand_in() {
  local launcher=$1 window_tool=$2 status=0 line
  mkdir -p "$work/game"
  cp "$launcher" "$work/game/"
  printf '{"localServer": true}\n' >"$work/game/launcher-config.json"
  local log="$work/stand-in.log"
  TQ_STAND_IN_LOG="$(win "$log")" TQ_STAND_IN_AFTER_LOAD='1 tqGetState []' \
    TQ_STAND_IN_CLOSE_ON='window.__tqBridge.settle(1, true, {' \
    timeout 120 wine "$work/game/tarnquill-launcher.exe" </dev/null >"$work/stdout" 2>"$work/stderr" || status=$?
  for line in "served https://launcher.tarnquill.invalid/ 200" \
    "header Content-Security-Policy: default-src 'none';" \
    "init-script " "execute window.__tqBridge && window.__tqBridge.settle(1, true, {\"config\":" \
    '"host":"127.0.0.1","port":6112'; do
    if [ "$status" -ne 0 ] || ! grep -qF "$line" "$log"; then
      cat "$log" "$work/stderr" >&2 || true
      fail "the launcher on the stand-in runtime: status $status; no \"$line\" in the record above"
    fi
  done
  echo "Launcher on the stand-in runtime: page served with its policy, tqGetState answered, closed with status 0."

  # Browse: the page's call opens the folder dialog over the window (Wine's stands in for
  # the shell's), and the folder picked there reaches the page.
  log="$work/browse.log"
  status=0
  TQ_STAND_IN_LOG="$(win "$log")" TQ_STAND_IN_AFTER_LOAD='1 tqBrowseFolder [{"d2Dir":"C:\\windows"}]' \
    TQ_STAND_IN_CLOSE_ON='window.__tqBridge.settle(1, true, {' \
    timeout 120 wine "$work/game/tarnquill-launcher.exe" </dev/null >/dev/null 2>"$work/stderr" &
  local browsing=$!
  wine "$window_tool" pick '#32770' 'C:\windows\system32' </dev/null >"$work/picker" 2>&1 || status=$?
  wait "$browsing" || status=$((status + 100))
  if [ "$status" -ne 0 ] || [ "$(tr -d '\r' <"$work/picker")" != "Choose the Diablo II: LoD (1.14d) folder" ] ||
    ! grep -qiF 'execute window.__tqBridge && window.__tqBridge.settle(1, true, {"d2Dir":"C:\\windows\\system32"});' "$log"; then
    cat "$work/picker" "$log" "$work/stderr" >&2 || true
    fail "Browse on the stand-in runtime: status $status (want 0)"
  fi
  echo "Browse on the stand-in runtime: the folder dialog over the window, its folder handed to the page."

  log="$work/second-start.log"
  TQ_STAND_IN_LOG="$(win "$log")" timeout 120 wine "$work/game/tarnquill-launcher.exe" \
    </dev/null >/dev/null 2>"$work/stderr" &
  local first=$!
  tq_wait_until 30 grep -q '^served ' "$log" 2>/dev/null || true
  wine "$window_tool" minimise TarnquillLauncherWindow </dev/null
  local focused presented
  focused=$(grep -c '^focus$' "$log")
  status=0
  TQ_STAND_IN_LOG="$(win "$log")" timeout 60 wine "$work/game/tarnquill-launcher.exe" \
    </dev/null >/dev/null 2>>"$work/stderr" || status=$?
  tq_wait_until 10 eval '[ "$(grep -c "^focus$" "$log")" -gt "$focused" ]' || true
  presented=$(grep -c '^focus$' "$log")
  wine "$window_tool" close TarnquillLauncherWindow </dev/null
  wait "$first" || status=$((status + 100))
  if [ "$status" -ne 0 ] || [ "$presented" -le "$focused" ] || [ "$(grep -c '^environment ' "$log")" -ne 1 ]; then
    cat "$log" "$work/stderr" >&2 || true
    fail "a second launcher start: status $status (want 0), focus $focused -> $presented"
  fi
  echo "A second launcher start: status 0 at once, no second browser, the running window restored."
}

# The window tests' launcher (it trusts the tests' release key) on the stand-in runtime,
# with a signed release that brings a newer launcher: the page's update call replaces
# the running tarnquill-launcher.exe (renamed aside, as Windows lets a running program's
# file be) with the new one, a recorder that writes down how it was started, and once
# the answer has reached the page the launcher ends by itself with status 0 and starts
# it. The launcher as it ships here trusts no release key: its answer only tells of the
# new launcher, and its file stays.
check_updates_itself() {
  local launcher=$1 keyed=$2 tqctl_exe stand_in=$4 status=0
  tqctl_exe=$(realpath "$3")
  tq_tqctl=(wine "$tqctl_exe")
  local game="$work/game" plain="$work/plain" back="$work/back" www="$work/www"
  tq_game_folder "$game"
  tq_game_folder "$plain"
  tq_game_folder "$back"
  cp "$keyed" "$game/tarnquill-launcher.exe"
  cp "$keyed" "$back/tarnquill-launcher.exe"
  cp "$launcher" "$plain/tarnquill-launcher.exe"
  printf '{"localServer": true}\n' | tee "$game/launcher-config.json" "$back/launcher-config.json" >"$plain/launcher-config.json"
  mkdir -p "$www/release" "$www/launcher/windows-x64"
  printf 'mod data\n' >"$www/release/readme.txt"
  # The new launcher is a stand-in that answers its version (9999.0, as its version
  # resource says), writes down where it started and marks itself good, or does not
  # come up.
  cp "$stand_in" "$www/launcher/windows-x64/tarnquill-launcher.exe"
  export TQ_STAND_IN_VERSION=9999.0
  tq_loopback_release "$www" "$work/web-server.log" --version 1.0
  tq_signed_launcher_release "$www" 9999.0 --version 1.0 --allow-missing-platform ||
    fail "publishing the signed release with a launcher"

  local log="$work/self-update.log" record="$work/new-launcher.txt"
  TQ_RECORD_FILE="$(win "$record")" TQ_MANIFEST_URL="$tq_manifest_url" TQ_STAND_IN_LOG="$(win "$log")" \
    TQ_STAND_IN_AFTER_LOAD='1 tqCheckAndUpdate []' \
    timeout 120 wine "$game/tarnquill-launcher.exe" </dev/null >/dev/null 2>"$work/stderr" || status=$?
  if [ "$status" -ne 0 ] ||
    ! grep -qF 'execute window.__tqBridge && window.__tqBridge.settle(1, true, {"ok":true,' "$log" ||
    ! grep -qF '"launcherVersion":"9999.0"' "$log"; then
    cat "$log" "$work/stderr" >&2 || true
    fail "the launcher updating itself: status $status (want 0), or no answer naming launcher 9999.0"
  fi
  tq_wait_until 30 test -f "$record" || fail "the launcher did not start the new one"
  grep -qiF "$(win "$PWD")" "$record" ||
    fail "the new launcher did not start in the old one's folder: $(cat "$record")"
  cmp -s "$stand_in" "$game/tarnquill-launcher.exe" || fail "the launcher's file was not replaced"
  cmp -s "$www/release/readme.txt" "$game/TarnquillD2/readme.txt" || fail "the mod was not installed"
  # The old window waited for the new one to come up; the file it ran from goes with
  # the staging folder at the next start.
  [ ! -e "$game/.tq-launcher-update/swap.json" ] || fail "the swap was not settled: $(ls -AR "$game/.tq-launcher-update")"
  echo "Launcher under Wine: updated the mod, replaced its own running file with the newer signed one, started it, and it came up."

  # A new launcher that ends before it comes up: the old files go back, and the old
  # launcher starts again (here it closes on its first answer).
  status=0
  log="$work/back.log"
  TQ_STAND_IN_COME_UP=no TQ_MANIFEST_URL="$tq_manifest_url" TQ_STAND_IN_LOG="$(win "$log")" \
    TQ_STAND_IN_AFTER_LOAD='1 tqCheckAndUpdate []' TQ_STAND_IN_CLOSE_ON='window.__tqBridge.settle(1, ' \
    timeout 120 wine "$back/tarnquill-launcher.exe" </dev/null >/dev/null 2>"$work/stderr" || status=$?
  [ "$status" -eq 0 ] || fail "the launcher whose new one did not come up: status $status"
  tq_wait_until 60 grep -qF '"launcherNotice":"Launcher v9999.0 was rolled back (this one keeps working): it ended before its window came up (exit status 3)' "$log" ||
    { cat "$log" >&2; fail "the old launcher that started again did not tell of the roll-back"; }
  # Both windows close on their first answer; the next check needs the prefix to itself.
  tq_wait_until 30 eval '[ "$(grep -c "^close" "$log")" -ge 2 ]' ||
    fail "the old launcher that started again did not close"
  sleep 2
  cmp -s "$keyed" "$back/tarnquill-launcher.exe" || fail "the old launcher's file was not put back"
  echo "Launcher under Wine: a new launcher that did not come up was rolled back, and the old one started again and said so."

  log="$work/plain.log"
  status=0
  TQ_MANIFEST_URL="$tq_manifest_url" TQ_STAND_IN_LOG="$(win "$log")" \
    TQ_STAND_IN_AFTER_LOAD='1 tqCheckAndUpdate []' TQ_STAND_IN_CLOSE_ON='window.__tqBridge.settle(1, true, {' \
    timeout 120 wine "$plain/tarnquill-launcher.exe" </dev/null >/dev/null 2>"$work/stderr" || status=$?
  if [ "$status" -ne 0 ] ||
    ! grep -qF '"launcherNotice":"Launcher v9999.0 is available: get it from ' "$log" ||
    ! cmp -s "$launcher" "$plain/tarnquill-launcher.exe"; then
    cat "$log" "$work/stderr" >&2 || true
    fail "the launcher without a release key: status $status, no notice, or its file changed"
  fi
  echo "Launcher under Wine without a release key: it tells of the newer launcher and keeps its file."
}

# tqctl.exe against a loopback release, for a game folder whose name is beyond ASCII
# and beyond any ANSI code page: validate, update, verify the release's addresses, and
# probe an open and a closed port.
check_tqctl() {
  local tqctl_exe
  tqctl_exe=$(realpath "$1")
  tqctl() { wine "$tqctl_exe" "$@" </dev/null; }
  tq_tqctl=(wine "$tqctl_exe")
  local game="$work/Diablo II été ✓" www="$work/www"
  tq_game_folder "$game"
  mkdir -p "$www/release/data"
  printf 'first file\n' >"$www/release/readme.txt"
  head -c 200000 /dev/urandom >"$www/release/data/patch.mpq"
  tq_loopback_release "$www" "$work/web-server.log" --version 1.0

  tqctl validate "$(win "$game")" >"$work/validate.out" || fail "tqctl validate: $(cat "$work/validate.out")"
  grep -q '"valid":true' "$work/validate.out" || fail "tqctl validate: $(cat "$work/validate.out")"
  grep -qF "$(win "$game" | sed 's/\\/\\\\/g')" "$work/validate.out" ||
    fail "tqctl validate names another folder: $(cat "$work/validate.out")"
  tqctl update "$(win "$game")" --manifest-url "$tq_manifest_url" >"$work/update.out" 2>"$work/update.err" ||
    fail "tqctl update: $(cat "$work/update.out" "$work/update.err")"
  cmp "$www/release/readme.txt" "$game/TarnquillD2/readme.txt"
  cmp "$www/release/data/patch.mpq" "$game/TarnquillD2/data/patch.mpq"
  local depth
  for depth in --sizes --deep; do
    local deep=()
    [ "$depth" = --deep ] && deep=(--deep)
    # Every file answers, but no key vouches for an unsigned release: status 1.
    if tqctl verify "$tq_manifest_url" "${deep[@]}" >"$work/verify.out" 2>"$work/verify.err"; then
      fail "tqctl verify $depth of an unsigned release reported success"
    fi
    grep -q '^all 2 file(s) ' "$work/verify.out" || fail "tqctl verify $depth: $(cat "$work/verify.out")"
    grep -q 'no trusted key signed this release' "$work/verify.err" ||
      fail "tqctl verify $depth: $(cat "$work/verify.err")"
  done
  tqctl probe 127.0.0.1 --port "$tq_release_port" --timeout-ms 2000 >"$work/probe.out" ||
    fail "tqctl probe of 127.0.0.1:$tq_release_port: $(cat "$work/probe.out")"
  local closed
  closed=$(tq_free_port)
  if tqctl probe 127.0.0.1 --port "$closed" --timeout-ms 2000 >"$work/probe-closed.out"; then
    fail "tqctl probe of a closed port reported success"
  fi
  echo "tqctl.exe under Wine: validate, update, verify and probe against 127.0.0.1:$tq_release_port passed."
}

case "$check" in
  without-runtime) check_without_runtime "$@" ;;
  install-runtime) install_runtime "$@" ;;
  on-stand-in) check_on_stand_in "$@" ;;
  updates-itself) check_updates_itself "$@" ;;
  remove-runtime) remove_runtime ;;
  tqctl) check_tqctl "$@" ;;
  *) fail "unknown check: $check" ;;
esac
