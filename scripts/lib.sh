# What the scripts and the shell test suites share: a free loopback port, waiting with
# a time limit, programs kept running in the background until the end, the stand-in
# game folder, a release published with tqctl and served on 127.0.0.1 (also signed, with
# a newer launcher), and a screenshot of a program on a display of its own. Sourced, not run:
#
#   source scripts/lib.sh
#   trap tq_stop_started EXIT
#   tq_tqctl=("$PWD/build/tools/tqctl")
#   tq_game_folder "$work/game"
#   tq_loopback_release "$work/www" "$work/server.log" --version 1.0
#   "${tq_tqctl[@]}" update "$work/game" --manifest-url "$tq_manifest_url"

tq_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# tq_free_port: prints a TCP port of 127.0.0.1 that nothing listens on at the moment.
tq_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# tq_wait_until SECONDS COMMAND...: runs COMMAND every tenth of a second until it
# succeeds; fails when SECONDS have passed without that.
tq_wait_until() {
  local deadline=$((${EPOCHREALTIME/[.,]/} + $1 * 1000000))
  shift
  until "$@"; do
    ((${EPOCHREALTIME/[.,]/} < deadline)) || return 1
    sleep 0.1
  done
}

# tq_wait_for_file SECONDS FILE: waits until FILE exists.
tq_wait_for_file() { tq_wait_until "$1" test -e "$2"; }

# tq_accepts PORT: true when something accepts connections on 127.0.0.1:PORT.
tq_accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# tq_wait_for_port SECONDS PORT: waits until something accepts connections on
# 127.0.0.1:PORT.
tq_wait_for_port() { tq_wait_until "$1" tq_accepts "$2"; }

# tq_start COMMAND...: starts COMMAND in the background, to run until tq_stop_started.
# Redirections given to tq_start apply to it, standard input too (which a background
# job would otherwise not read).
tq_started=()
tq_start() {
  "$@" <&0 &
  tq_started+=($!)
}

# tq_stop_started: ends what tq_start started and waits for it to go; for an EXIT trap.
tq_stop_started() {
  local pid
  for pid in "${tq_started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${tq_started[@]}"; do wait "$pid" 2>/dev/null || true; done
  tq_started=()
}

# tq_game_folder [--show] DIR [CLIENT]: makes DIR a stand-in Diablo II: LoD folder, with
# the three retail archive names as empty files and a stand-in game client at CLIENT (a
# path inside DIR, default d2.exe). The client records how it was started in
# DIR/d2-started.txt, which appears whole: its working folder on the first line, then
# each argument on a line of its own. With --show it also prints that, and on a display
# shows it in a message box.
tq_game_folder() {
  local show=0
  if [ "$1" = --show ]; then
    show=1
    shift
  fi
  local dir=$1 client="$1/${2:-d2.exe}" archive
  mkdir -p "$dir" "$(dirname "$client")"
  for archive in d2data.mpq d2exp.mpq patch_d2.mpq; do : >"$dir/$archive"; done
  {
    echo '#!/usr/bin/env bash'
    echo '# Stand-in for the game client: records how the launcher started it.'
    printf 'record=%q\n' "$dir/d2-started.txt"
    # shellcheck disable=SC2016
    echo '{ pwd; for arg in "$@"; do printf "%s\n" "$arg"; done; } >"$record.tmp"'
    echo 'mv "$record.tmp" "$record"'
    if [ "$show" = 1 ]; then
      cat <<'EOF'
report="Started in: $(pwd)
Arguments: $*"
printf '%s\n' "$report"
if [ -n "${DISPLAY:-}" ]; then
  if command -v zenity >/dev/null; then
    zenity --info --title="d2.exe (stand-in)" --text="$report" 2>/dev/null &
  elif command -v xmessage >/dev/null; then
    xmessage -title "d2.exe (stand-in)" -center "$report" 2>/dev/null &
  fi
fi
EOF
    fi
  } >"$client"
  chmod +x "$client"
}

# tq_loopback_release [--slow] WWW LOG [MANIFEST OPTION...]: serves WWW on a free port of
# 127.0.0.1 (until tq_stop_started; requests logged in LOG) and publishes the release
# folder WWW/release into WWW/manifest.json with `tqctl manifest`, its files at
# http://127.0.0.1:PORT/release/. tqctl is the command in the array tq_tqctl, run in
# WWW: its program, and any option that names a file, take absolute paths. Sets
# tq_release_port and tq_manifest_url. With --slow each file's body is sent in small
# pieces with pauses.
tq_loopback_release() {
  local slow=()
  if [ "$1" = --slow ]; then
    slow=(--slow)
    shift
  fi
  local www=$1 log=$2
  shift 2
  rm -f "$www.port"
  tq_start python3 "$tq_lib_dir/release_server.py" "${slow[@]}" "$www" "$www.port" \
    </dev/null >>"$log" 2>&1
  if ! tq_wait_for_file 20 "$www.port"; then
    echo "The release server for $www did not start (see $log)." >&2
    return 1
  fi
  tq_release_port=$(cat "$www.port")
  tq_manifest_url="http://127.0.0.1:$tq_release_port/manifest.json"
  (cd "$www" && "${tq_tqctl[@]}" manifest release \
    --base-url "http://127.0.0.1:$tq_release_port/release" "$@" </dev/null) >"$www/manifest.json"
}

# tq_signed_launcher_release WWW LAUNCHER_VERSION MANIFEST OPTION...: publishes the
# release folder of tq_loopback_release's WWW again, now signed (serial 1) and offering
# the launcher builds of WWW/launcher (one folder per platform) as LAUNCHER_VERSION at
# http://127.0.0.1:PORT/launcher/, and signs it into WWW/manifest.json.sig with the tests'
# release key (tests/support/release_keys.h), the one the window tests' launcher trusts.
# The options (--version at least) go to `tqctl manifest`.
tq_signed_launcher_release() {
  local www=$1 version=$2
  shift 2
  python3 - "$tq_lib_dir/../tests/support/release_keys.h" "$www.key" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
value = re.search(r'kTestPrivateKey =\s*((?:"[^"]*"\s*)+);', text).group(1)
open(sys.argv[2], "w").write("".join(re.findall(r'"([^"]*)"', value)) + "\n")
EOF
  (cd "$www" && "${tq_tqctl[@]}" manifest release \
    --base-url "http://127.0.0.1:$tq_release_port/release" \
    --serial 1 --expires 2099-01-01T00:00:00Z --output manifest.json \
    --launcher launcher --launcher-version "$version" \
    --launcher-base-url "http://127.0.0.1:$tq_release_port/launcher" "$@" </dev/null &&
    "${tq_tqctl[@]}" sign manifest.json --key "../$(basename "$www").key" </dev/null >manifest.json.sig)
}

# tq_screenshot SECONDS PICTURE PROGRAM [ARGUMENT...]: runs PROGRAM on an X display of
# its own (xvfb-run), saves the screen as PICTURE after SECONDS, then ends it; fails
# when PROGRAM ended before.
tq_screenshot() {
  # shellcheck disable=SC2016
  xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
    seconds=$1 picture=$2
    shift 2
    "$@" & pid=$!
    sleep "$seconds"
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      status=$?
      echo "$(basename "$1") ended early (status $status)." >&2
      exit 1
    fi
    import -window root "$picture"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
  ' tq_screenshot "$@"
}
