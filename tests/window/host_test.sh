#!/usr/bin/env bash
# Window tests: the real launcher and the two test hosts, each in a real window under
# Xvfb, driven with the mouse and watched from outside (window list, screenshots, the
# files the launcher writes, what the stand-in game client records, the test hosts'
# reports).
# Everything network-facing is on 127.0.0.1: a release served by a server started
# here, and the local realm.
#
#   host_test.sh <tarnquill-launcher> <ui_host_test> <x11_close> <ui_page_test> <tqctl>
#                <tarnquill-launcher-test-keys>
set -euo pipefail
testing=$(cd "$(dirname "$0")" && pwd)
source "$testing/../../scripts/lib.sh"

launcher_bin=$1
host_bin=$2
close_bin=$3
page_bin=$4
tq_tqctl=("$5")
keyed_bin=$6
stand_in_launcher=$7

readonly title="Tarnquill Diablo 2 — Launcher"
readonly screen_w=1280 screen_h=800

for tool in xvfb-run xdotool xprop import convert python3 sha256sum; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed; the window tests need xvfb, xdotool, x11-utils, imagemagick and python3"
    exit 77
  fi
done
export LC_ALL=C.UTF-8
# The launcher looks for an update at start: a test that serves no release gives it an
# address on loopback where nothing answers, never the release host's name.
export TQ_MANIFEST_URL=http://127.0.0.1:9/manifest.json

work=$(mktemp -d /tmp/tq-window-test.XXXXXX)
mounted=()
cleanup() {
  tq_stop_started
  wait 2>/dev/null || true
  local disk
  for disk in "${mounted[@]}"; do umount -l "$disk" 2>/dev/null || true; done
  # WebKit's helper processes may write their caches for a moment after the launcher
  # has gone; a folder they refill is removed on the next try.
  local _
  for _ in $(seq 20); do
    rm -rf "$work" 2>/dev/null && return 0
    sleep 0.25
  done
  echo "note: could not remove $work" >&2
  return 0
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
ok() { echo "ok: $*"; }

# A game folder with the three retail archives, the launcher copied in (it finds its
# folder through /proc/self/exe), settings that choose the local realm, and in the mod
# folder a stand-in client that records how it was started (in GAME/d2-started.txt).
make_game() {
  local game=$1
  tq_game_folder "$game" TarnquillD2/d2.exe
  cp "$launcher_bin" "$game/tarnquill-launcher"
  cat >"$game/launcher-config.json" <<EOF
{"d2Dir": "$game", "skipToBNet": true, "windowed": false, "noSound": true, "localServer": true}
EOF
}

# Per-user folders inside the test folder: nothing outside it is read or written.
profile_env() {
  local home=$1
  mkdir -p "$home"
  mkdir -p -m 700 "$home/run"
  # GTK's file chooser keeps its own settings in memory, not in a dconf of the user's.
  echo HOME="$home" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/run" \
    GSETTINGS_BACKEND=memory
}

window_id() { xdotool search --name "^${title}\$" 2>/dev/null | head -n1; }

# How many pixels of REGION (WxH+X+Y inside the window) are close to COLOUR.
count_colour() {
  local wid=$1 region=$2 colour=$3 fuzz=${4:-12%}
  local shot="$work/shot.png"
  import -window "$wid" "$shot" 2>/dev/null || return 1
  convert "$shot" -crop "$region" +repage -fuzz "$fuzz" -transparent "$colour" \
    -alpha extract -negate -format '%[fx:round(mean*w*h)]' info:
}
has_colour() {
  local n
  n=$(count_colour "$1" "$2" "$3" "${5:-12%}") || return 1
  ((n >= $4))
}

# Regions of the 900 x 590 window: the folder check line, the right end of the
# progress track, the Play button, the folder field and its Browse button.
readonly validation_region=360x36+500+178
readonly track_end_region=60x4+620+531
readonly play_x=793 play_y=523 cancel_x=653 cancel_y=523 pause_x=567 pause_y=523
readonly folder_x=600 folder_y=158 browse_x=756 browse_y=158
# The line of bytes under the bar, the plain line that takes its room after an action,
# and the Check Updates button.
readonly transfer_region=300x12+22+540
readonly hint_region=560x30+22+514
readonly check_x=414 check_y=92

# Starts the launcher of GAME with the environment ENV... and waits for its window;
# sets launcher_pid and wid.
open_launcher() {
  local game=$1
  shift
  tq_start env "$@" "$game/tarnquill-launcher" </dev/null 2>>"$work/launcher.stderr"
  launcher_pid=${tq_started[-1]}
  wid=""
  tq_wait_until 30 eval 'wid=$(window_id); [ -n "$wid" ]' || return 1
}

close_launcher() {
  "$close_bin" "$wid"
}

# Waits up to LIMIT seconds for the launcher to end; sets launcher_rc.
await_exit() {
  local limit=$1
  tq_wait_until "$limit" eval '! kill -0 "$launcher_pid" 2>/dev/null' || return 1
  launcher_rc=0
  wait "$launcher_pid" || launcher_rc=$?
}

test_without_display() {
  local game="$work/nodisplay/game" home="$work/nodisplay/home"
  make_game "$game"
  local before after rc=0 envs
  envs=$(profile_env "$home")
  before=$(find "$work/nodisplay" -printf '%p %s %T@\n' | sort)
  env -u DISPLAY -u WAYLAND_DISPLAY $envs "$game/tarnquill-launcher" \
    >"$work/nodisplay.out" 2>"$work/nodisplay.err" || rc=$?
  after=$(find "$work/nodisplay" -printf '%p %s %T@\n' | sort)
  [ "$rc" = 1 ] && ok "no display: exit status 1" || fail "no display: exit status $rc, wanted 1"
  [ "$(cat "$work/nodisplay.err")" = "Failed to initialize WebKitGTK web view." ] &&
    [ "$(wc -l <"$work/nodisplay.err")" = 1 ] &&
    ok "no display: the one line on standard error" ||
    fail "no display: standard error was: $(cat "$work/nodisplay.err")"
  [ ! -s "$work/nodisplay.out" ] || fail "no display: wrote to standard output"
  [ "$before" = "$after" ] && ok "no display: nothing written" ||
    fail "no display: files changed: $(diff <(echo "$before") <(echo "$after") || true)"

  # --version answers the version and starts nothing, display or not.
  local version
  rc=0
  version=$(env -u DISPLAY -u WAYLAND_DISPLAY $envs "$game/tarnquill-launcher" --version 2>&1) || rc=$?
  [ "$rc" = 0 ] && [ "$version" = "$("${tq_tqctl[@]}" --version)" ] &&
    [ "$before" = "$(find "$work/nodisplay" -printf '%p %s %T@\n' | sort)" ] &&
    ok "--version: $version, nothing started or written" ||
    fail "--version: status $rc, said: $version"
}

test_host_bridge() {
  local home="$work/host/home" report="$work/host/report.txt"
  mkdir -p "$work/host"
  local rc=0
  env $(profile_env "$home") timeout 120 "$host_bin" "$testing/host_test.html" "$report" \
    2>>"$work/host.stderr" || rc=$?
  [ "$rc" = 0 ] || fail "test host: exit status $rc"
  if [ ! -f "$report" ]; then
    fail "test host: the page sent no report"
    return
  fi
  if python3 - "$report" <<'EOF'; then ok "test host: page-side bridge checks"; else fail "test host: page-side bridge checks"; fi
import json, sys

lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
problems = []
def check(cond, what):
    if not cond:
        problems.append(what)

check(lines.count("begin") == 1, "the page was loaded more than once: %r" % lines[:-1])
r = json.loads(lines[-1])[0]
check(r["early"] is True, "host functions missing before the page's first script")
check(r["withoutHook"]["ok"] is True, "a run without progress hook failed")
p = r["progress"]
check([e.get("percent") for e in p[:2]] == [10, 100] and "answer" in p[2],
      "progress then answer, in order: %r" % p)
check(p[2]["answer"] == {"ok": True, "value": {"ok": True, "message": "done"}}, "answer: %r" % p[2])
# The operation pauses 1.5 s between its two events: the first one must be on the
# page while the operation still runs, not delivered in a burst with the answer.
check(p[2]["at"] - p[0]["at"] >= 1000, "progress was not live: %r" % p)
check(r["order"] == ["status:slow", "state:host-test", "rejected", "state:host-test"],
      "answers out of order: %r" % r["order"])
check(r["saved"]["ok"] and r["saved"]["value"]["config"] == {
    "d2Dir": "/games/d2", "skipToBNet": False, "windowed": False, "noSound": False,
    "localServer": True}, "decoded config: %r" % r["saved"])
for key in ["noArgument", "twoArguments", "argumentToGetState", "wrongType", "cyclic", "deep"]:
    check(r[key]["ok"] is False and r[key]["reason"], "%s did not reject: %r" % (key, r[key]))
check(r["huge"] == {"ok": True, "length": 2 << 20}, "huge argument: %r" % r["huge"])
check(r["bridgeKept"] is True, "the page replaced the resolver")
check(r["windowOpened"] is False, "a new window was opened")
check(r["afterNavigation"]["ok"] is True, "calls failed after navigation attempts")
for p_ in problems:
    print("  " + p_)
sys.exit(1 if problems else 0)
EOF
}

# The launcher page as it ships, with news, version and message full of markup and
# script: all of it must show as text and none of it may run.
test_page_news_is_text() {
  local home="$work/page/home" report="$work/page/report.txt"
  mkdir -p "$work/page"
  local rc=0
  env $(profile_env "$home") timeout 120 "$page_bin" "$report" 2>>"$work/page.stderr" || rc=$?
  [ "$rc" = 0 ] || fail "launcher page: exit status $rc"
  if [ ! -f "$report" ]; then
    fail "launcher page: no report"
    return
  fi
  if python3 - "$report" <<'EOF'; then ok "launcher page: hostile news shown as text, nothing ran"; else fail "launcher page: hostile news"; fi
import json, sys

served, calls, reports = None, [], []
# Split on newlines only: the texts hold U+2028 and U+2029, which splitlines splits on.
for line in open(sys.argv[1], encoding="utf-8").read().split("\n"):
    kind, _, rest = line.partition(" ")
    if kind == "served":
        served = json.loads(rest)
    elif kind == "call":
        calls.append(rest)
    elif kind == "report":
        reports.append(json.loads(rest)[0])
problems = []
def check(cond, what):
    if not cond:
        problems.append(what)

check(not calls, "injected code called host functions: %d call(s) of %s"
      % (len(calls), sorted(set(calls))))
check([r["phase"] for r in reports] == ["state", "update"],
      "phases reported: %r" % [r["phase"] for r in reports])
expected = {
    "state": (served["state"]["news"], None, "v" + served["state"]["version"]),
    "update": (served["update"]["news"], served["update"]["message"],
               "v" + served["update"]["version"]),
}
for r in reports:
    news, message, version = expected[r["phase"]]
    where = r["phase"] + ": "
    if "probeError" in r:
        problems.append(where + "the probe failed: " + r["probeError"])
        continue
    check(r["forced"] is False, where + "the served news never showed up as text")
    # The probe adds a control handler as markup: it shows that handlers of this kind
    # do run in this window, so a marker still unset means the payloads did not.
    check(r["controlRan"] is True, where + "the control handler did not run; the check is blind")
    check(r["injected"] == "undefined", where + "the payload's marker was set")
    shape = {k: r[k] for k in ["playButtons", "scripts", "frames", "bodyShown"]}
    check(shape == {"playButtons": 1, "scripts": 1, "frames": 0, "bodyShown": True},
          where + "the document changed: %r" % shape)
    # Each item is one block with its three text parts, and nothing else.
    check(r["elementsUnderList"] == 4 * len(news),
          where + "%d elements under the news list for %d items"
          % (r["elementsUnderList"], len(news)))
    check(len(r["items"]) == len(news),
          where + "%d items, served %d" % (len(r["items"]), len(news)))
    wrong = []
    for i, (item, want) in enumerate(zip(r["items"], news)):
        got = [(p["tag"], p["className"], p["text"], p["elements"]) for p in item["parts"]]
        if item["tag"] != "DIV" or item["className"] != "news-item" or got != [
                ("DIV", "news-meta", want["date"], 0),
                ("DIV", "news-title", want["title"], 0),
                ("DIV", "news-summary", want["summary"], 0)]:
            wrong.append("item %d: %r" % (i, item))
    check(not wrong, where + "%d item(s) not shown as the served text, first: %s" %
          (len(wrong), wrong[0] if wrong else ""))
    check(r["version"] == {"text": version, "elements": 0}, where + "version: %r" % r["version"])
    # The example in the empty folder field is a Linux folder in this build.
    check(r["folderExample"] == "~/.wine/drive_c/games/Diablo II",
          where + "folder example: %r" % r["folderExample"])
    if message is not None:
        check(r["status"] == {"text": message, "elements": 0}, where + "message: %r" % r["status"])
for p_ in problems:
    print("  " + p_)
sys.exit(1 if problems else 0)
EOF
}

test_play_installs_and_starts() {
  local base="$work/play" game="$work/play/game" www="$work/play/www"
  mkdir -p "$www/release"
  make_game "$game"
  printf 'tarnquill patch data\n' >"$www/release/tq_patch.mpq"
  tq_loopback_release "$www" "$base/server.log" --version 0.2.0

  if ! open_launcher "$game" $(profile_env "$base/home") TQ_MANIFEST_URL="$tq_manifest_url"; then
    fail "play: no window titled \"$title\""
    return
  fi
  ok "play: window titled \"$title\""
  local geometry
  geometry=$(xdotool getwindowgeometry --shell "$wid")
  eval "$geometry"
  [ "$WIDTH" = 900 ] && [ "$HEIGHT" = 590 ] && ok "play: 900 x 590" ||
    fail "play: window is ${WIDTH} x ${HEIGHT}"
  [ "$X" = $(((screen_w - 900) / 2)) ] && [ "$Y" = $(((screen_h - 590) / 2)) ] &&
    ok "play: centred" || fail "play: window at $X,$Y"
  # The desktop entry's icon; with no icon theme that has it (not installed), the PNG
  # sizes of packaging/icons.
  local icons
  icons=$(xprop -id "$wid" _NET_WM_ICON 2>/dev/null | grep -o 'Icon ([0-9]* x [0-9]*)' | tr '\n' ' ')
  [ "$icons" = "Icon (16 x 16) Icon (24 x 24) Icon (32 x 32) Icon (48 x 48) Icon (64 x 64) Icon (128 x 128) " ] &&
    ok "play: the window has the launcher's icon" || fail "play: window icons: ${icons:-none}"

  # The first state turns the folder line green (it starts in the normal text colour).
  tq_wait_until 30 has_colour "$wid" "$validation_region" "#4ade80" 30 &&
    ok "play: the first state reached the page" || fail "play: no state drawn"
  # The release is announced from its manifest alone; nothing comes until Play.
  tq_wait_until 20 grep -qF "Update available: v0.2.0 (21 bytes)" "$base/home/state/tarnquill-launcher/launcher.log" &&
    ok "play: the update was announced at start" || fail "play: no update announced"
  ! grep -q "GET /release/" "$base/server.log" || fail "play: a file was fetched before Play"

  xdotool mousemove --window "$wid" "$play_x" "$play_y" click 1
  if tq_wait_until 60 test -f "$game/d2-started.txt"; then
    ok "play: the client was started"
    [ "$(cat "$game/d2-started.txt")" = "$(printf '%s\n' "$game" -skiptobnet -ns -local)" ] &&
      ok "play: working folder and switches" ||
      fail "play: client saw: $(tr '\n' ' ' <"$game/d2-started.txt")"
  else
    fail "play: the client was not started"
  fi
  cmp -s "$www/release/tq_patch.mpq" "$game/TarnquillD2/tq_patch.mpq" &&
    ok "play: the release was installed" || fail "play: tq_patch.mpq not installed"
  [ -z "$(find "$game" -name '*.download.tmp')" ] || fail "play: temporary files left"
  grep -q '"localServer": true' "$game/TarnquillD2/launcher-config.json" 2>/dev/null &&
    ok "play: settings saved in the mod folder" || fail "play: settings not saved"
  # The answer ends with the bar full.
  tq_wait_until 20 has_colour "$wid" "$track_end_region" "#d4a656" 60 30% &&
    ok "play: the answer reached the page" || fail "play: progress bar not full after the answer"
  import -window "$wid" "$work/after-play.png" 2>/dev/null || true

  # The focus is back on Play. A second press right after a start starts no second game
  # (this stand-in ends at once: the first seconds after a start count as running); once
  # they have passed, Space on the keyboard plays once more.
  rm -f "$game/d2-started.txt"
  xdotool windowfocus --sync "$wid" 2>/dev/null
  xdotool key space
  local log="$base/home/state/tarnquill-launcher/launcher.log"
  tq_wait_until 10 grep -q "play failed: Tarnquill Diablo 2 is already running" "$log" &&
    [ ! -e "$game/d2-started.txt" ] && ok "play: a second press at once starts no second game" ||
    fail "play: a second press at once: $(tail -n 1 "$log")"
  sleep 3
  xdotool key space
  tq_wait_until 30 test -f "$game/d2-started.txt" && ok "play: Space after Play plays again" ||
    fail "play: Space after Play did nothing (the focus was lost)"

  close_launcher
  if await_exit 10; then
    [ "$launcher_rc" = 0 ] && ok "play: closed with status 0" ||
      fail "play: exit status $launcher_rc after closing"
  else
    fail "play: still running 10 s after the window was closed"
  fi
  [ -d "$base/home/data/tarnquill-launcher" ] || [ -d "$base/home/cache/tarnquill-launcher" ] &&
    ok "play: browser profile in the XDG folders" || fail "play: no browser profile folder"
  [ ! -e "$base/home/.local" ] && [ ! -e "$base/home/.cache" ] ||
    fail "play: profile outside the XDG folders"
  grep -q "started .*d2.exe" "$base/home/state/tarnquill-launcher/launcher.log" 2>/dev/null &&
    ok "play: the start of the game in the support log" || fail "play: no support log of the start"
}

# Play after an update that failed: the game starts, the status line says so as always,
# and under it the window keeps the update's failure in view (its plain line, in the
# page's light text, with Details). As a player meets it: a fresh folder on a disk too
# small for the release (with root), else a release server that does not answer.
test_play_after_a_failed_update() {
  local base="$work/failed" game="$work/failed/game" www="$work/failed/www"
  local log="$work/failed/home/state/tarnquill-launcher/launcher.log"
  local url=http://127.0.0.1:9/manifest.json why="update failed: Get "
  mkdir -p "$www/release" "$game/TarnquillD2"
  tq_game_folder "$game" d2.exe
  cp "$launcher_bin" "$game/tarnquill-launcher"
  printf '{"d2Dir": "%s", "skipToBNet": true, "windowed": false, "noSound": true, "localServer": true}\n' \
    "$game" >"$game/launcher-config.json"
  if [ "$(id -u)" = 0 ] && mount -t tmpfs -o size=1m tmpfs "$game/TarnquillD2"; then
    mounted+=("$game/TarnquillD2")
    head -c 3000000 /dev/zero >"$www/release/big.mpq"
    tq_loopback_release "$www" "$base/server.log" --version 0.5.0
    url=$tq_manifest_url
    why="update failed: not enough free space in $game/TarnquillD2"
  fi
  if ! open_launcher "$game" $(profile_env "$base/home") TQ_MANIFEST_URL="$url"; then
    fail "failed update: no window"
    return
  fi
  tq_wait_until 30 has_colour "$wid" "$validation_region" "#4ade80" 30 || fail "failed update: no state drawn"
  ! has_colour "$wid" "$hint_region" "#e6dfd5" 40 8% || fail "failed update: a line under the bar before Play"
  xdotool mousemove --window "$wid" "$play_x" "$play_y" click 1
  if tq_wait_until 60 test -f "$game/d2-started.txt"; then
    ok "failed update: the game was started"
  else
    fail "failed update: the game was not started"
  fi
  grep -qF "$why" "$log" && ok "failed update: $(grep -o 'update failed: [^:]*' "$log" | tail -n 1)" ||
    fail "failed update: the log has no \"$why\": $(tail -n 3 "$log")"
  tq_wait_until 10 has_colour "$wid" "$hint_region" "#e6dfd5" 400 8% &&
    ok "failed update: the window keeps the update's failure under the launch" ||
    fail "failed update: no line under the bar after the launch"
  import -window "$wid" "$work/after-failed-update.png" 2>/dev/null || true
  close_launcher
  await_exit 10 || fail "failed update: still running 10 s after the window was closed"
}

# A game started from the window that is still being played: Play starts no second one
# and says why, however long the game runs; once the game has ended Play starts it again.
test_play_while_the_game_runs() {
  local base="$work/running" game="$work/running/game"
  local log="$work/running/home/state/tarnquill-launcher/launcher.log"
  make_game "$game"
  # A game that keeps running while its hold file is there, and counts its starts.
  printf '#!/bin/sh\necho started >>"%s"\nwhile [ -e "%s" ]; do sleep 0.1; done\n' \
    "$game/d2-starts.txt" "$game/hold" >"$game/TarnquillD2/d2.exe"
  chmod +x "$game/TarnquillD2/d2.exe"
  : >"$game/hold"
  if ! open_launcher "$game" $(profile_env "$base/home"); then
    fail "running game: no window"
    return
  fi
  tq_wait_until 30 has_colour "$wid" "$validation_region" "#4ade80" 30 || fail "running game: no state drawn"
  xdotool mousemove --window "$wid" "$play_x" "$play_y" click 1
  tq_wait_until 30 test -f "$game/d2-starts.txt" || fail "running game: the game was not started"
  # A click two seconds after the start, and one long after it.
  local pause
  for pause in 2 4; do
    sleep "$pause"
    xdotool mousemove --window "$wid" "$play_x" "$play_y" click 1
  done
  sleep 1
  local starts refusals
  starts=$(wc -l <"$game/d2-starts.txt" 2>/dev/null || echo 0)
  refusals=$(grep -c "play failed: Tarnquill Diablo 2 is already running" "$log" || true)
  [ "$starts" = 1 ] && [ "$refusals" = 2 ] &&
    ok "running game: two more clicks started no second game and said why" ||
    fail "running game: $starts start(s), $refusals refusal(s)"
  rm -f "$game/hold"
  sleep 1
  xdotool mousemove --window "$wid" "$play_x" "$play_y" click 1
  tq_wait_until 20 eval '[ "$(wc -l <"$game/d2-starts.txt")" = 2 ]' &&
    ok "running game: once it has ended, Play starts it again" ||
    fail "running game: no start after the game ended"
  close_launcher
  await_exit 10 || fail "running game: still running 10 s after the window was closed"
}

# The window is the page's dark colour before the page paints (never the light
# default of the toolkit), and it cannot be made smaller than the layout allows.
test_first_frames_and_minimum_size() {
  local base="$work/frames" game="$work/frames/game"
  make_game "$game"
  if ! open_launcher "$game" $(profile_env "$base/home"); then
    fail "frames: no window titled \"$title\""
    return
  fi
  local frame light=0 dark=0 n
  for frame in $(seq 12); do
    n=$(count_colour "$wid" 200x200+350+195 "#f6f5f4" 15%) || continue
    ((n > 400)) && light=$((light + 1))
    n=$(count_colour "$wid" 200x200+350+195 "#09080a" 3%) || continue
    ((n > 400)) && dark=$((dark + 1))
  done
  # On a fast machine the page may paint before the first frame is seen: no light
  # frame is what counts.
  ((light == 0)) && ok "frames: no light frame ($dark dark before the page painted)" ||
    fail "frames: $light light frames before the page painted"

  xdotool windowsize "$wid" 400 300
  local WIDTH HEIGHT
  tq_wait_until 10 eval 'eval "$(xdotool getwindowgeometry --shell "$wid")"; [ "$WIDTH" = 800 ] && [ "$HEIGHT" = 560 ]' &&
    ok "frames: 400 x 300 asked, 800 x 560 kept" || fail "frames: resized to ${WIDTH} x ${HEIGHT}"
  close_launcher
  await_exit 10 || fail "frames: still running 10 s after the window was closed"
}

# Opens the launcher of BASE/game against a release of one large file served slowly
# (about 25 seconds for the whole file) and clicks Play; returns once the download has
# begun, with its part at $temp. Fails, naming WHAT, when it does not get that far.
play_slow_download() {
  local base=$1 what=$2 www="$1/www"
  mkdir -p "$www/release"
  make_game "$base/game"
  head -c $((8 * 1024 * 1024)) /dev/zero >"$www/release/big.mpq"
  tq_loopback_release --slow "$www" "$base/server.log" --version 0.3.0

  if ! open_launcher "$base/game" $(profile_env "$base/home") TQ_MANIFEST_URL="$tq_manifest_url"; then
    fail "$what: no window"
    return 1
  fi
  tq_wait_until 30 has_colour "$wid" "$validation_region" "#4ade80" 30 || fail "$what: no state drawn"
  xdotool mousemove --window "$wid" "$play_x" "$play_y" click 1
  temp="$base/game/TarnquillD2/.tq-$(sha256sum "$www/release/big.mpq" | cut -c1-16).download.tmp"
  if ! tq_wait_until 30 test -f "$temp"; then
    fail "$what: the download did not start"
    close_launcher
    return 1
  fi
}

test_close_during_update() {
  local base="$work/cancel" game="$work/cancel/game" temp
  play_slow_download "$base" cancel || return 0
  tq_wait_until 10 has_colour "$wid" "$transfer_region" "#9b8f84" 20 &&
    ok "transfer: the bytes, speed and time left show under the bar" ||
    fail "transfer: no line of bytes under the bar while the file comes in"
  close_launcher
  local closed_at=$SECONDS
  if await_exit 10; then
    [ "$launcher_rc" = 0 ] && ok "cancel: closed with status 0 after $((SECONDS - closed_at)) s" ||
      fail "cancel: exit status $launcher_rc"
  else
    fail "cancel: still running 10 s after the window was closed"
  fi
  # A part kept for the next run to continue has its validator beside it; no other stays.
  local orphans=0 part
  for part in $(find "$game" -name '*.download.tmp'); do
    [ -f "${part%.tmp}.meta" ] || orphans=$((orphans + 1))
  done
  [ "$orphans" = 0 ] && ok "cancel: no temporary file left but a resumable part" ||
    fail "cancel: temporary file left behind"
  [ ! -e "$game/TarnquillD2/big.mpq" ] || fail "cancel: an unverified file was installed"
  [ ! -e "$game/d2-started.txt" ] && ok "cancel: the client was not started" ||
    fail "cancel: the client was started after closing"
}

# Cancel while Play's update runs: the update stops at once, the part fetched so far
# stays for the next run with its validator, the game is not started and the window
# stays; Play is usable again and starts the download anew.
test_cancel_button_during_update() {
  local base="$work/cancel-button" game="$work/cancel-button/game" temp
  local log="$work/cancel-button/home/state/tarnquill-launcher/launcher.log"
  play_slow_download "$base" "cancel button" || return 0
  sleep 1
  xdotool mousemove --window "$wid" "$cancel_x" "$cancel_y" click 1
  local pressed_at=$SECONDS
  tq_wait_until 5 grep -q "update failed: .*context canceled" "$log" &&
    ok "cancel button: the update stopped $((SECONDS - pressed_at)) s after Cancel" ||
    fail "cancel button: the update did not stop within 5 s ($(tail -n 3 "$log" 2>&1))"
  grep -q "update cancelled by the player" "$log" || fail "cancel button: no cancel in the support log"
  [ -s "$temp" ] && [ -f "${temp%.tmp}.meta" ] && ok "cancel button: the part fetched so far was kept" ||
    fail "cancel button: no resumable part kept"
  [ ! -e "$game/TarnquillD2/big.mpq" ] || fail "cancel button: an unverified file was installed"
  [ ! -e "$game/d2-started.txt" ] || fail "cancel button: the client was started"
  kill -0 "$launcher_pid" 2>/dev/null && [ -n "$(window_id)" ] || fail "cancel button: the window went"

  local asked
  asked=$(grep -c "GET /release/big.mpq" "$base/server.log")
  xdotool mousemove --window "$wid" "$play_x" "$play_y" click 1
  tq_wait_until 15 eval '(( $(grep -c "GET /release/big.mpq" "$base/server.log") > asked ))' &&
    ok "cancel button: Play was usable again" || fail "cancel button: Play did nothing after the cancel"
  close_launcher
  await_exit 10 || fail "cancel button: still running 10 s after the window was closed"
}

# Pause while Play's update runs: nothing more of the file comes in until Resume, and
# then the same request goes on where it was; the support log tells of both.
test_pause_button_during_update() {
  local base="$work/pause" game="$work/pause/game" temp
  local log="$work/pause/home/state/tarnquill-launcher/launcher.log"
  play_slow_download "$base" pause || return 0
  sleep 1
  xdotool mousemove --window "$wid" "$pause_x" "$pause_y" click 1
  tq_wait_until 5 grep -q "update paused by the player" "$log" &&
    ok "pause: the update was paused" || fail "pause: no pause in the support log"
  # What was let through just before the pause still lands.
  sleep 1
  local held
  held=$(stat -c %s "$temp")
  sleep 2
  [ "$(stat -c %s "$temp")" = "$held" ] && ok "pause: nothing came in while paused" ||
    fail "pause: the part grew from $held to $(stat -c %s "$temp") bytes while paused"
  xdotool mousemove --window "$wid" "$pause_x" "$pause_y" click 1
  tq_wait_until 10 eval '(( $(stat -c %s "$temp" 2>/dev/null || echo 0) > held ))' &&
    ok "pause: Resume went on" || fail "pause: nothing more came in after Resume"
  grep -q "update resumed by the player" "$log" || fail "pause: no resume in the support log"
  [ "$(grep -c "GET /release/big.mpq" "$base/server.log")" = 1 ] &&
    ok "pause: the same request went on" || fail "pause: the file was asked for again"
  close_launcher
  await_exit 10 || fail "pause: still running 10 s after the window was closed"
}

# The folder field by keyboard: a folder typed with a leading ~ and Enter is saved, as
# the home folder's. Browse opens GTK's folder chooser over the window; the folder
# picked in it is saved.
test_folder_field_and_browse() {
  local base="$work/folders" game="$work/folders/game"
  local home="$work/folders/home" other="$work/folders/other game"
  make_game "$game"
  tq_game_folder "$home/Games/Diablo II"
  tq_game_folder "$other"
  if ! open_launcher "$game" $(profile_env "$home"); then
    fail "folders: no window"
    return
  fi
  tq_wait_until 30 has_colour "$wid" "$validation_region" "#4ade80" 30 || fail "folders: no state drawn"

  local typed="$home/Games/Diablo II/TarnquillD2/launcher-config.json"
  xdotool mousemove --window "$wid" "$folder_x" "$folder_y" click 1
  xdotool key ctrl+a
  xdotool type --delay 15 "~/Games/Diablo II"
  [ ! -e "$typed" ] || fail "folders: typing saved before Enter"
  xdotool key Return
  tq_wait_until 20 grep -qF "\"d2Dir\": \"$home/Games/Diablo II\"" "$typed" 2>/dev/null &&
    ok "folders: Enter saved the folder typed, ~ as the home folder" ||
    fail "folders: Enter did not save ~/Games/Diablo II ($(cat "$typed" 2>&1))"

  # The chooser's title, "Choose the Diablo II: LoD (1.14d) folder", as a pattern.
  local picker_title="Choose the Diablo II: LoD \\(1\\.14d\\) folder" picker=""
  xdotool mousemove --window "$wid" "$browse_x" "$browse_y" click 1
  if ! tq_wait_until 20 eval 'picker=$(xdotool search --name "^${picker_title}\$" 2>/dev/null | head -n1); [ -n "$picker" ]'; then
    fail "folders: Browse opened no folder chooser"
    close_launcher
    await_exit 10 || true
    return
  fi
  ok "folders: Browse opened the folder chooser"
  # Typed into the chooser's location field, as a player may do.
  xdotool windowfocus --sync "$picker" 2>/dev/null
  xdotool key ctrl+l
  xdotool type --delay 15 "$other/"
  xdotool key Return
  local picked="$other/TarnquillD2/launcher-config.json"
  tq_wait_until 20 grep -qF "\"d2Dir\": \"$other\"" "$picked" 2>/dev/null &&
    ok "folders: the folder picked in the chooser was saved" ||
    fail "folders: the folder picked was not saved ($(cat "$picked" 2>&1))"
  tq_wait_until 10 eval '[ -z "$(xdotool search --name "^${picker_title}\$" 2>/dev/null)" ]' ||
    fail "folders: the chooser stayed open"

  close_launcher
  await_exit 10 || fail "folders: still running 10 s after the window was closed"
}

# A release that brings a newer launcher, signed with the key the tests' launcher trusts:
# Play updates the mod, starts the game, replaces the launcher's own file with the new
# one (a stand-in that writes down where, how and in which environment it started, and
# marks itself good as a window that came up does), and the window ends after the
# answer and starts it. A new launcher that ends before it has come up is rolled back:
# the old one starts again and tells the player. The launcher as it ships here trusts no
# release key: it only tells of the new launcher and keeps its own file.
test_updates_itself() {
  local base="$work/self" game="$work/self/game" www="$work/self/www"
  mkdir -p "$www/release" "$www/launcher/linux-x64"
  make_game "$game"
  cp "$keyed_bin" "$game/tarnquill-launcher"
  printf 'tarnquill patch data\n' >"$www/release/tq_patch.mpq"
  local new="$www/launcher/linux-x64/tarnquill-launcher" record="$game/new-launcher.txt"
  cp "$stand_in_launcher" "$new"
  tq_loopback_release "$www" "$base/server.log" --version 0.4.0
  tq_signed_launcher_release "$www" 9999.0 --version 0.4.0 --allow-missing-platform

  if ! open_launcher "$game" $(profile_env "$base/home") TQ_MANIFEST_URL="$tq_manifest_url" \
    TQ_RECORD_FILE="$record"; then
    fail "self-update: no window"
    return
  fi
  tq_wait_until 30 has_colour "$wid" "$validation_region" "#4ade80" 30 || fail "self-update: no state drawn"
  xdotool mousemove --window "$wid" "$play_x" "$play_y" click 1
  if tq_wait_until 60 test -f "$record"; then
    ok "self-update: the new launcher was started"
    [ "$(cat "$record")" = "$(printf '%s\n' "$PWD" "manifest $tq_manifest_url" "arguments 0")" ] &&
      ok "self-update: in the same folder and environment, with no arguments" ||
      fail "self-update: the new launcher saw: $(tr '\n' ' ' <"$record")"
  else
    fail "self-update: the new launcher was not started"
  fi
  if await_exit 20; then
    [ "$launcher_rc" = 0 ] && ok "self-update: the old launcher ended by itself with status 0" ||
      fail "self-update: the old launcher ended with status $launcher_rc"
  else
    fail "self-update: the old launcher still runs"
    close_launcher
  fi
  cmp -s "$new" "$game/tarnquill-launcher" && [ -x "$game/tarnquill-launcher" ] &&
    ok "self-update: its file is the new launcher, executable" ||
    fail "self-update: the launcher's file was not replaced"
  [ -f "$game/d2-started.txt" ] && cmp -s "$www/release/tq_patch.mpq" "$game/TarnquillD2/tq_patch.mpq" &&
    ok "self-update: the mod was installed and the game started first" ||
    fail "self-update: the mod or the game did not come first"
  [ ! -e "$game/.tq-launcher-update" ] && ok "self-update: once it came up, nothing of the swap is left" ||
    fail "self-update: the staging folder holds: $(ls -A "$game/.tq-launcher-update")"
  grep -q "started the new launcher $game/tarnquill-launcher" "$base/home/state/tarnquill-launcher/launcher.log" ||
    fail "self-update: no start of the new launcher in the support log"

  # The same release once more, with a new launcher that does not come up.
  local back="$work/self/back"
  make_game "$back"
  cp "$keyed_bin" "$back/tarnquill-launcher"
  if ! open_launcher "$back" $(profile_env "$base/back-home") TQ_MANIFEST_URL="$tq_manifest_url" \
    TQ_STAND_IN_COME_UP=no; then
    fail "rollback: no window"
    return
  fi
  tq_wait_until 30 has_colour "$wid" "$validation_region" "#4ade80" 30 || fail "rollback: no state drawn"
  xdotool mousemove --window "$wid" "$play_x" "$play_y" click 1
  local log="$base/back-home/state/tarnquill-launcher/launcher.log"
  tq_wait_until 60 grep -q "Launcher v9999.0 was rolled back (this one keeps working): it ended before its window came up (exit status 3)" "$log" &&
    ok "rollback: the new launcher that ended before coming up was rolled back" ||
    fail "rollback: no roll-back in the support log ($(tail -n 3 "$log" 2>&1))"
  await_exit 20 || fail "rollback: the first launcher still runs"
  # Its window has gone with it: one found now is the old launcher's, started again.
  wid=""
  tq_wait_until 30 eval 'wid=$(window_id); [ -n "$wid" ]' &&
    ok "rollback: the old launcher started again with its window" ||
    fail "rollback: no window of the old launcher ($(tail -n 3 "$log" 2>&1))"
  cmp -s "$keyed_bin" "$back/tarnquill-launcher" && ok "rollback: its file is the old launcher again" ||
    fail "rollback: the launcher's file is not the old one"
  if [ -n "$wid" ]; then
    "$close_bin" "$wid"
    tq_wait_until 10 eval '[ -z "$(window_id)" ]' || fail "rollback: the old launcher did not close"
  fi
  # Only the journal stays, which keeps that version from being installed again.
  [ "$(ls -A "$back/.tq-launcher-update" | tr '\n' ' ')" = "swap.json update.lock " ] &&
    grep -q '"state": "rolledBack"' "$back/.tq-launcher-update/swap.json" ||
    fail "rollback: the staging folder holds: $(ls -A "$back/.tq-launcher-update")"

  local plain="$work/self/plain"
  make_game "$plain"
  if ! open_launcher "$plain" $(profile_env "$base/plain-home") TQ_MANIFEST_URL="$tq_manifest_url"; then
    fail "self-update without a key: no window"
    return
  fi
  tq_wait_until 30 has_colour "$wid" "$validation_region" "#4ade80" 30 || fail "self-update without a key: no state drawn"
  xdotool mousemove --window "$wid" "$play_x" "$play_y" click 1
  tq_wait_until 60 test -f "$plain/d2-started.txt" || fail "self-update without a key: the game did not start"
  tq_wait_until 10 grep -q "Launcher v9999.0 is available: get it from " "$base/plain-home/state/tarnquill-launcher/launcher.log" &&
    ok "self-update without a key: it tells of the new launcher" ||
    fail "self-update without a key: no notice of the new launcher"
  sleep 1
  kill -0 "$launcher_pid" 2>/dev/null && cmp -s "$launcher_bin" "$plain/tarnquill-launcher" &&
    ok "self-update without a key: the launcher runs on, its file as it was" ||
    fail "self-update without a key: the launcher changed or ended"
  close_launcher
  await_exit 10 || fail "self-update without a key: still running 10 s after the window was closed"
}

# A mod folder on a disk too small for the release, and one on a read-only disk: Check
# Updates ends before any file is asked for, and the support log has the one sentence
# that names the sizes or the folder.
test_checks_before_the_first_byte() {
  if [ "$(id -u)" != 0 ]; then
    echo "SKIP: checks before the first byte: mounting a small disk needs root"
    return
  fi
  local base="$work/checks" www="$work/checks/www"
  mkdir -p "$www/release"
  head -c 3000000 /dev/zero >"$www/release/big.mpq"
  tq_loopback_release "$www" "$base/server.log" --version 0.4.0
  local disk game mod log expected
  for disk in small read-only; do
    game="$base/$disk/game" mod="$base/$disk/game/TarnquillD2"
    log="$base/$disk/home/state/tarnquill-launcher/launcher.log"
    make_game "$game"
    local options=size=1m
    [ "$disk" = read-only ] && options=size=1m,ro
    if ! mount -t tmpfs -o "$options" tmpfs "$mod"; then
      echo "SKIP: checks before the first byte ($disk): cannot mount a tmpfs here"
      continue
    fi
    mounted+=("$mod")
    if ! open_launcher "$game" $(profile_env "$base/$disk/home") TQ_MANIFEST_URL="$tq_manifest_url"; then
      fail "checks ($disk): no window"
      continue
    fi
    tq_wait_until 30 has_colour "$wid" "$validation_region" "#4ade80" 30 || fail "checks ($disk): no state drawn"
    xdotool mousemove --window "$wid" "$check_x" "$check_y" click 1
    if [ "$disk" = small ]; then
      expected="not enough free space in $mod: needs 3.0 MB, 1.0 MB free"
    else
      expected="cannot write to $mod: read-only file system"
    fi
    if tq_wait_until 20 grep -qF "update failed: $expected" "$log"; then
      ok "checks ($disk): $(grep -o 'update failed: .*' "$log" | tail -n1)"
    else
      fail "checks ($disk): no failure naming ${expected} in the log: $(tail -n3 "$log" 2>&1)"
    fi
    grep -q "GET /release/big.mpq" "$base/server.log" &&
      fail "checks ($disk): the file was asked for" || ok "checks ($disk): no file asked for"
    close_launcher
    await_exit 10 || fail "checks ($disk): still running 10 s after the window was closed"
  done
}

focused_window() { xdotool getwindowfocus 2>/dev/null; }

test_second_start() {
  local base="$work/second" game="$work/second/game" envs
  make_game "$game"
  envs=$(profile_env "$base/home")
  # Nothing serves this address: the launcher makes no request at its start anyway.
  if ! open_launcher "$game" $envs TQ_MANIFEST_URL="http://127.0.0.1:9/manifest.json"; then
    fail "second start: no window"
    return
  fi
  local root
  root=$(xwininfo -root | awk '/Window id:/ {print $4}')
  xdotool windowfocus "$root" 2>/dev/null || true
  local second_rc=0 started=$SECONDS
  env $envs TQ_MANIFEST_URL="http://127.0.0.1:9/manifest.json" timeout 20 \
    "$game/tarnquill-launcher" 2>>"$work/launcher.stderr" || second_rc=$?
  [ "$second_rc" = 0 ] && ok "second start: ended with status 0 after $((SECONDS - started)) s" ||
    fail "second start: exit status $second_rc"
  [ "$(xdotool search --name "^${title}\$" 2>/dev/null | wc -l)" = 1 ] &&
    ok "second start: still one window" || fail "second start: another window opened"
  tq_wait_until 10 eval '[ "$(focused_window)" = "$wid" ]' &&
    ok "second start: the running window came forward" ||
    fail "second start: the running window did not come forward (focus: $(focused_window))"
  close_launcher
  await_exit 10 && [ "$launcher_rc" = 0 ] || fail "second start: the first launcher did not close"
}

if [ -z "${TQ_WINDOW_TEST_DISPLAY:-}" ]; then
  test_without_display
  # The rest runs on its own X server; its result decides.
  no_display_failures=$failures
  set +e
  xvfb-run -a -s "-screen 0 ${screen_w}x${screen_h}x24" \
    env TQ_WINDOW_TEST_DISPLAY=1 bash "$0" "$@"
  rc=$?
  set -e
  ((no_display_failures == 0)) || exit 1
  exit "$rc"
fi

test_host_bridge
test_page_news_is_text
test_play_installs_and_starts
test_play_after_a_failed_update
test_play_while_the_game_runs
test_first_frames_and_minimum_size
test_close_during_update
test_cancel_button_during_update
test_pause_button_during_update
test_folder_field_and_browse
test_checks_before_the_first_byte
test_second_start
test_updates_itself
if ((failures > 0)); then
  echo "$failures check(s) failed; launcher stderr:"
  tail -n 20 "$work/launcher.stderr" 2>/dev/null || true
  exit 1
fi
echo "all window checks passed"
