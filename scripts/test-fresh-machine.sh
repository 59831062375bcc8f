#!/usr/bin/env bash
# Fresh Debian 12 machines: minimal trees made with debootstrap from the Debian archive
# this machine's apt uses, with apt's sources as a fresh image has them (one deb822
# file, comments inside its stanzas, no /etc/apt/sources.list), each used once.
#
#   scripts/test-fresh-machine.sh [PACKAGE.deb]
#       The README's first command: the checkout copied in and scripts/demo.sh run
#       headless inside it until it leaves its screenshot. Given a package, it is first
#       installed into another fresh tree with `apt-get install ./…deb` and the installed
#       launcher is started headless there.
#   scripts/test-fresh-machine.sh --setup
#       The set-up of the README's second command (scripts/test.sh --setup-only) in a
#       tree that holds nothing but a copy of the checkout: every install, the deb-src
#       entry and every build configured with everything required. It fails when a step
#       fails or a configure reports something not found.
#
# Needs root (chroot, mounts) and debootstrap. The minimal tree and the downloaded
# packages are kept in build/fresh-machine/, so only the first run fetches them.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
root=$(pwd)
mode=demo
if [ "${1:-}" = --setup ]; then
  mode=setup
  shift
fi
package=${1:+$(realpath "$1")}
work="$root/build/fresh-machine"
base="$work/debian12-minbase.tar"
archives="$work/apt-archives"
tree="$work/tree"
mkdir -p "$work" "$archives/partial"

# The address this machine's apt fetches SUITE's main component from (empty: none).
debian_archive() {
  local targets
  targets=$(tq_apt_targets '$(TARGET_OF) $(RELEASE) $(COMPONENT) $(SITE)' --no-release-info) || return 1
  awk -v suite="$1" '$1 == "deb" && $2 == suite && $3 == "main" { print $4; exit }' <<<"$targets"
}
mirror=$(debian_archive bookworm)
mirror=${mirror:-http://deb.debian.org/debian}
security=$(debian_archive bookworm-security)

unmount_tree() {
  local mounts
  [ -d "$tree" ] || return 0
  mounts=$(findmnt -rn -o TARGET | grep -F "$tree/" | sort -r || true)
  [ -z "$mounts" ] || echo "$mounts" | xargs -r -d '\n' umount -l
  # Removing the tree with a mount left in it would remove what is mounted there.
  if findmnt -rn -o TARGET | grep -qF "$tree/"; then
    echo "Cannot unmount everything under $tree." >&2
    return 1
  fi
}
trap unmount_tree EXIT

# apt's sources as a fresh Debian 12 image has them: this machine's archives in one
# deb822 file whose stanzas hold comments, and no one-line list (debootstrap writes one).
write_sources() {
  rm -f "$tree/etc/apt/sources.list"
  {
    printf 'Types: deb\n# The archive this machine takes Debian from\nURIs: %s\n' "$mirror"
    printf 'Suites: bookworm bookworm-updates\nComponents: main\n'
    printf 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n'
    if [ -n "$security" ]; then
      printf '\nTypes: deb\n# Security updates\nURIs: %s\nSuites: bookworm-security\n' "$security"
      printf 'Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n'
    fi
  } >"$tree/etc/apt/sources.list.d/debian.sources"
}

# A fresh tree from the cached minimal one, with /proc, /sys and /dev of this machine,
# its name servers, its Debian sources and the shared package cache.
fresh_tree() {
  unmount_tree
  rm -rf --one-file-system "$tree"
  mkdir -p "$tree"
  tar -xf "$base" -C "$tree"
  mount -t proc proc "$tree/proc"
  mount --rbind /sys "$tree/sys" && mount --make-rslave "$tree/sys"
  mount --rbind /dev "$tree/dev" && mount --make-rslave "$tree/dev"
  mount --bind "$archives" "$tree/var/cache/apt/archives"
  cp -L /etc/resolv.conf "$tree/etc/resolv.conf"
  write_sources
  # The tree is thrown away: dpkg need not sync every file it unpacks.
  echo force-unsafe-io >"$tree/etc/dpkg/dpkg.cfg.d/unsafe-io"
  # Packages do not start services inside the tree.
  printf '#!/bin/sh\nexit 101\n' >"$tree/usr/sbin/policy-rc.d"
  chmod +x "$tree/usr/sbin/policy-rc.d"
  # X displays share this machine's abstract sockets: mark the ones in use here as
  # taken, so xvfb-run -a inside the tree picks a free number.
  local n
  for n in $(ss -xlH 2>/dev/null | grep -oE '@/tmp/\.X11-unix/X[0-9]+' | grep -oE '[0-9]+$' | sort -u) \
    $(find /tmp -maxdepth 1 -name '.X*-lock' -printf '%f\n' | grep -oE '[0-9]+'); do
    touch "$tree/tmp/.X$n-lock"
  done
}

# bind_from_machine PATH: this machine's file or folder PATH, read-only at the same place
# in the tree.
bind_from_machine() {
  if [ -d "$1" ]; then
    mkdir -p "$tree$1"
  else
    mkdir -p "$(dirname "$tree$1")"
    touch "$tree$1"
  fi
  mount --bind "$1" "$tree$1" && mount -o remount,bind,ro "$tree$1"
}

# What this machine's image brings beyond Debian's packages, which a tree gets the same
# way: the .NET SDK (the Windows build fetches the WebView2 SDK with it), Node.js with
# its npm (the page tests need a newer one than Debian 12's), the certificate
# authorities its network needs, and the variables that name them or quiet the SDK.
machine_extras() {
  local dotnet node npm
  if dotnet=$(command -v dotnet); then
    dotnet=$(readlink -f "$dotnet")
    bind_from_machine "$(dirname "$dotnet")"
    ln -sf "$dotnet" "$tree/usr/local/bin/dotnet"
  fi
  if node=$(command -v node) && npm=$(command -v npm); then
    node=$(readlink -f "$node") npm=$(readlink -f "$npm")
    bind_from_machine "$node"
    ln -sf "$node" "$tree/usr/local/bin/node"
    # npm's whole package, its program in bin/ inside it.
    bind_from_machine "$(dirname "$(dirname "$npm")")"
    ln -sf "$npm" "$tree/usr/local/bin/npm"
  fi
  mkdir -p "$tree/usr/local/share/ca-certificates" "$tree/etc/ssl/certs"
  if [ -d /usr/local/share/ca-certificates ]; then
    cp -R /usr/local/share/ca-certificates/. "$tree/usr/local/share/ca-certificates/"
  fi
  if [ -f /etc/ssl/certs/ca-certificates.crt ]; then
    cp -L /etc/ssl/certs/ca-certificates.crt "$tree/etc/ssl/certs/"
  fi
}
machine_env=()
for var in SSL_CERT_FILE SSL_CERT_DIR NODE_EXTRA_CA_CERTS NUGET_CERT_REVOCATION_MODE \
  DOTNET_CLI_TELEMETRY_OPTOUT DOTNET_NOLOGO; do
  if [ -n "${!var:-}" ]; then
    machine_env+=("$var=${!var}")
  fi
done

# Runs a shell script in the tree as root, with a clean environment.
in_tree() {
  chroot "$tree" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${machine_env[@]}" \
    DEBIAN_FRONTEND=noninteractive TQ_DEMO_SECONDS="${TQ_DEMO_SECONDS:-8}" bash -euo pipefail -c "$1"
}

# The checkout as it stands (tracked and new files, nothing ignored, no build folders),
# in the tree's /src. A copy that is no git work tree (an unpacked archive, or such a
# tree's own /src) goes whole, but for its build folders and node modules.
copy_checkout() {
  mkdir -p "$tree/src"
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
      tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$tree/src"
  else
    tar --exclude='./build*' --exclude=./web/node_modules -cf - . | tar -xf - -C "$tree/src"
  fi
}

if [ ! -s "$base" ]; then
  echo "Making a minimal Debian 12 tree from $mirror (kept in $base)."
  unmount_tree
  rm -rf --one-file-system "$tree"
  debootstrap --variant=minbase --cache-dir="$archives" bookworm "$tree" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 30 "$work/debootstrap.log" >&2; exit 1; }
  tar -cf "$base.tmp" -C "$tree" . && mv "$base.tmp" "$base"
fi

if [ "$mode" = setup ]; then
  log="$work/setup.log"
  echo "Running scripts/test.sh --setup-only in a fresh tree (its output: $log)."
  fresh_tree
  machine_extras
  copy_checkout
  if ! in_tree "cd /src && scripts/test.sh --setup-only" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "The set-up failed on a fresh machine (all of its output: $log)." >&2
    exit 1
  fi
  # Everything required, nothing may have been missing; CMake's probes of the compilers
  # print "not found" for what a compiler lacks, which says nothing about the machine.
  if grep -HiE 'not found|could not find' "$log" "$tree"/src/build/logs/configure-*.log |
    grep -vE ':-- (Looking for|Performing Test|Check)'; then
    echo "The set-up on a fresh machine reported the above as missing (output: $log," \
      "$tree/src/build/logs/)." >&2
    exit 1
  fi
  in_tree "apt-get autoclean -q >/dev/null"
  echo "The set-up passed on a fresh machine (${SECONDS}s)."
  exit 0
fi

if [ -n "$package" ]; then
  echo "Installing $(basename "$package") into a fresh tree."
  fresh_tree
  cp "$package" "$tree/tmp/"
  cp scripts/lib.sh "$tree/tmp/tq-lib.sh"
  in_tree "
    apt-get update -q >/dev/null
    apt-get install -y -q ./tmp/$(basename "$package") >/tmp/install.log || { tail -n 30 /tmp/install.log; exit 1; }
    apt-get install -y -q --no-install-recommends xvfb xauth imagemagick >/dev/null
    tqctl --version
    # The local realm and a manifest on loopback only: a test never looks up the live
    # realm's name or the release host's.
    export TQ_MANIFEST_URL=http://127.0.0.1:9/manifest.json
    mkdir -p /root/.config/tarnquill-launcher
    echo '{\"localServer\": true}' >/root/.config/tarnquill-launcher/launcher-config.json
    source /tmp/tq-lib.sh
    tq_screenshot \"\$TQ_DEMO_SECONDS\" /tmp/installed.png tarnquill-launcher
    test -s /root/.local/state/tarnquill-launcher/launcher.log
  "
  cp "$tree/tmp/installed.png" "$work/installed-screenshot.png"
  echo "The installed launcher started (${SECONDS}s): $work/installed-screenshot.png"
fi

echo "Running scripts/demo.sh in a fresh tree."
fresh_tree
copy_checkout
in_tree "cd /src && DISPLAY= WAYLAND_DISPLAY= scripts/demo.sh >/tmp/demo.log 2>&1 || { tail -n 40 /tmp/demo.log; exit 1; }
  grep -F 'Tests off:' /tmp/demo.log
  test -s build/demo/screenshot.png"
cp "$tree/src/build/demo/screenshot.png" "$work/demo-screenshot.png"
# The shared package cache keeps only what the archive still offers.
in_tree "apt-get autoclean -q >/dev/null"
echo "The demo ran on a fresh machine (${SECONDS}s): $work/demo-screenshot.png"
