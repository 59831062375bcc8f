# Installs the Debian packages the build and the tests need, through sudo when not
# root. Sourced by the scripts in this folder; installs nothing that is already there.
tq_packages_build=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libzstd-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev unicode-data
)
tq_packages_native_test=(libgtest-dev libgmock-dev libcpp-httplib-dev openssl)
tq_packages_test=(
  "${tq_packages_native_test[@]}"
  xvfb xauth xdotool x11-utils imagemagick
  chromium
  nginx-light curl time python3 zsync casync zstd rclone
)
# The Windows build: MinGW-w64 (posix threads), GoogleTest's sources, Wine to run the
# tests, Xvfb for the window tests' display, and python3 for the loopback release of the
# tqctl checks. zstd's sources come from Debian's source package at configure time
# (cmake/ZstdSource.cmake), which needs the deb-src entry of tq_enable_debian_sources.
tq_packages_windows=(
  g++-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
  wine wine64 googletest python3 xvfb
)
# Node.js may come from elsewhere than Debian (its own npm included); only a machine
# without it gets Debian's.
command -v node >/dev/null 2>&1 || tq_packages_test+=(nodejs)
command -v npm >/dev/null 2>&1 || tq_packages_test+=(npm)
# The package checks (scripts/test-package.sh) and the fresh Debian tree they install
# it into (scripts/test-fresh-machine.sh).
tq_packages_package=(debootstrap lintian desktop-file-utils appstream help2man)
# The fuzz targets (scripts/fuzz.sh): clang with libFuzzer and the sanitizer runtimes.
tq_packages_fuzz=(clang-16 libclang-rt-16-dev)
# The naming checks (scripts/tidy.sh): the clang-tidy of the same clang 16, and clang 16
# itself for the compile commands it reads.
tq_packages_tidy=(clang-tidy-16 clang-16 python3)

# Adds a deb-src entry for bookworm's main archive, at the address this machine's apt
# takes bookworm's packages from (http://deb.debian.org/debian when none is found), and
# reads its Sources index: `apt-get source` checks what it fetches against that index,
# which the archive's key signs.
tq_enable_debian_sources() {
  local entry=/etc/apt/sources.list.d/tarnquill-deb-src.sources
  [ -f "$entry" ] && apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx Sources && return 0
  local uri
  uri=$(awk 'BEGIN { RS = ""; FS = "\n" }
    /(^|\n)Types:[^\n]*deb( |$)/ && /(^|\n)Suites:[^\n]*bookworm( |$)/ {
      for (i = 1; i <= NF; i++) if ($i ~ /^URIs:/) { split($i, f, " "); print f[2]; exit } }' \
    /etc/apt/sources.list.d/*.sources 2>/dev/null)
  [ -n "$uri" ] || uri=$(sed -n 's/^deb \(\[[^]]*\] \)\?\([^ ]*\) bookworm .*main.*/\2/p' \
    /etc/apt/sources.list 2>/dev/null | head -n 1)
  [ -n "$uri" ] || uri=http://deb.debian.org/debian
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "Adding deb-src $uri bookworm main (for zstd's sources)"
  printf 'Types: deb-src\nURIs: %s\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$uri" | "${sudo[@]}" tee "$entry" >/dev/null
  "${sudo[@]}" apt-get update -q
}

tq_install() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}
