#!/usr/bin/env bash
# Builds the Debian package from the Linux build in build/, checks it the way Debian
# does (desktop-file-validate, appstreamcli, lintian: no error and no warning), then
# installs it into a fresh Debian 12 tree with apt-get, starts the installed launcher
# there headless, and runs the README's first command in another fresh tree
# (scripts/test-fresh-machine.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
tq_install "${tq_packages_package[@]}"
build=${1:-build}

# Configured again: a build configured before help2man was installed would leave tqctl's
# manual page out of the package.
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)"
rm -f "$build"/tarnquill-launcher_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/tarnquill-launcher_*.deb)
echo "Package: $deb"

contents=$(mktemp -d)
trap 'rm -rf "$contents"' EXIT
dpkg-deb -x "$deb" "$contents"
for want in usr/bin/tarnquill-launcher usr/bin/tqctl \
  usr/share/icons/hicolor/scalable/apps/example.tarnquill.launcher.svg \
  usr/share/icons/hicolor/48x48/apps/example.tarnquill.launcher.png; do
  test -s "$contents/$want" || { echo "The package lacks /$want." >&2; exit 1; }
done
desktop-file-validate "$contents"/usr/share/applications/*.desktop
# --no-net: the screenshot's address is the mod team's web site, never fetched here.
appstreamcli validate --no-net --explain "$contents"/usr/share/metainfo/*.metainfo.xml
lintian --fail-on error,warning "$deb"
echo "The package passes desktop-file-validate, appstreamcli and lintian."

bash scripts/test-fresh-machine.sh "$deb"
