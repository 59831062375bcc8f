#!/usr/bin/env bash
# The README's first command on a fresh Debian 12 machine: a minimal tree made with
# debootstrap from the Debian archive this machine's apt uses, the checkout copied in,
# and scripts/demo.sh run headless inside it until it leaves its screenshot. Given a
# package, it is first installed into a second fresh tree with `apt-get install ./…deb`
# and the installed launcher is started headless there.
#
#   scripts/test-fresh-machine.sh [PACKAGE.deb]
#
# Needs root (chroot, mounts) and debootstrap. The minimal tree and the downloaded
# packages are kept in build/fresh-machine/, so only the first run fetches them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
package=${1:+$(realpath "$1")}
work="$root/build/fresh-machine"
base="$work/debian12-minbase.tar"
archives="$work/apt-archives"
tree="$work/tree"
mkdir -p "$work" "$archives/partial"

# The mirror that this machine's apt fetches Debian from.
debian_mirror() {
  local uri
  uri=$(grep -hoE '^URIs:[[:space:]]*[^[:space:]]+/debian/?$' /etc/apt/sources.list.d/*.sources 2>/dev/null |
    head -n1 | awk '{print $2}')
  [ -n "$uri" ] || uri=$(grep -hoE '^deb[[:space:]]+[^[:space:]]+/debian/?[[:space:]]' /etc/apt/sources.list 2>/dev/null |
    head -n1 | awk '{print $2}')
  echo "${uri:-http://deb.debian.org/debian}"
}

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
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    cp /etc/apt/sources.list.d/debian.sources "$tree/etc/apt/sources.list.d/"
    : >"$tree/etc/apt/sources.list"
  fi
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

# Runs a shell script in the tree as root, with a clean environment.
in_tree() {
  chroot "$tree" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    DEBIAN_FRONTEND=noninteractive TQ_DEMO_SECONDS="${TQ_DEMO_SECONDS:-8}" bash -euo pipefail -c "$1"
}

if [ ! -s "$base" ]; then
  mirror=$(debian_mirror)
  echo "Making a minimal Debian 12 tree from $mirror (kept in $base)."
  unmount_tree
  rm -rf --one-file-system "$tree"
  debootstrap --variant=minbase --cache-dir="$archives" bookworm "$tree" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 30 "$work/debootstrap.log" >&2; exit 1; }
  tar -cf "$base.tmp" -C "$tree" . && mv "$base.tmp" "$base"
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
mkdir -p "$tree/src"
# The checkout as it stands (tracked and new files, nothing ignored, no build folders).
git ls-files -z --cached --others --exclude-standard |
  tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$tree/src"
in_tree "cd /src && DISPLAY= WAYLAND_DISPLAY= scripts/demo.sh >/tmp/demo.log 2>&1 || { tail -n 40 /tmp/demo.log; exit 1; }
  grep -F 'Tests off:' /tmp/demo.log
  test -s build/demo/screenshot.png"
cp "$tree/src/build/demo/screenshot.png" "$work/demo-screenshot.png"
# The shared package cache keeps only what the archive still offers.
in_tree "apt-get autoclean -q >/dev/null"
echo "The demo ran on a fresh machine (${SECONDS}s): $work/demo-screenshot.png"
