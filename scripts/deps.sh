# Installs the Debian packages the build and the tests need, through sudo when not
# root. Sourced by the scripts in this folder; installs nothing that is already there.
# A package that a stage comes to need is one more word in that stage's list below;
# scripts/test.sh installs every list at its start (tq_packages_all).
#
# The build: what scripts/demo.sh installs, and all a plain configure needs.
tq_packages_build=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libzstd-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev unicode-data
)
# The native suites (tq_packages_native_test, also the sanitizers' and the naming checks'),
# and everything else the native test stages run: the window tests' X tools, the page
# tests' browser, nginx (the suites' HTTP/2 server and the benchmark's) and the tools the
# benchmark measures against.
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
# (cmake/Zstd.cmake), which needs the deb-src entry of tq_enable_debian_sources.
tq_packages_windows=(
  g++-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
  wine wine64 googletest python3 xvfb
)
# Node.js may come from elsewhere than Debian (its own npm included); only a machine
# without it gets Debian's.
command -v node >/dev/null 2>&1 || tq_packages_test+=(nodejs)
command -v npm >/dev/null 2>&1 || tq_packages_test+=(npm)
# The package checks (scripts/test-package.sh) and the fresh Debian tree they install
# it into (scripts/test-fresh-machine.sh); help2man writes tqctl's manual page when the
# native build is configured.
tq_packages_package=(debootstrap lintian desktop-file-utils appstream help2man)
# The fuzz targets (scripts/fuzz.sh): clang with libFuzzer and the sanitizer runtimes.
tq_packages_fuzz=(clang-16 libclang-rt-16-dev)
# The naming checks (scripts/tidy.sh): the clang-tidy of the same clang 16, and clang 16
# itself for the compile commands it reads.
tq_packages_tidy=(clang-tidy-16 clang-16 python3)
# Everything any stage of scripts/test.sh needs: installed before the first configure,
# so that what CMake looks for is there when it looks.
tq_packages_all=(
  "${tq_packages_build[@]}" "${tq_packages_test[@]}" "${tq_packages_windows[@]}"
  "${tq_packages_package[@]}" "${tq_packages_fuzz[@]}" "${tq_packages_tidy[@]}"
)

# tq_as_root COMMAND...: runs COMMAND as root, through sudo when this is not root.
tq_as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "$1 needs root: run this as root, or install sudo." >&2
    return 1
  fi
}

# tq_apt_targets FORMAT [--no-release-info]: apt's own list of the indexes it reads
# (one line each, in FORMAT), taken from one-line lists and deb822 files alike. With
# --no-release-info it lists every index the sources name, read or not; without it, only
# those whose release `apt-get update` has read.
tq_apt_targets() {
  local out
  if ! out=$(apt-get indextargets "${@:2}" --format "$1" 2>&1); then
    echo "apt-get indextargets failed: $out" >&2
    return 1
  fi
  printf '%s\n' "$out"
}

# Makes sure apt reads a deb-src index of bookworm's main archive: `apt-get source`
# checks what it fetches against that index, which the archive's key signs. When no
# source of the machine offers one, adds a deb-src entry at the address this machine's
# apt takes bookworm's packages from (http://deb.debian.org/debian when it has none).
tq_enable_debian_sources() {
  local entry=/etc/apt/sources.list.d/tarnquill-deb-src.sources targets uri
  local wanted='deb-src bookworm main'
  targets=$(tq_apt_targets '$(TARGET_OF) $(RELEASE) $(COMPONENT)') || return 1
  grep -qxF "$wanted" <<<"$targets" && return 0

  targets=$(tq_apt_targets '$(TARGET_OF) $(RELEASE) $(COMPONENT) $(SITE)' --no-release-info) || return 1
  if ! grep -q "^$wanted " <<<"$targets"; then
    uri=$(awk '$1 == "deb" && $2 == "bookworm" && $3 == "main" { print $4; exit }' <<<"$targets")
    if [ -z "$uri" ]; then
      uri=http://deb.debian.org/debian
      echo "apt has no source for bookworm main; taking Debian's own address, $uri."
    fi
    echo "Adding deb-src $uri bookworm main (for zstd's sources) as $entry"
    printf 'Types: deb-src\nURIs: %s\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$uri" | tq_as_root tee "$entry" >/dev/null ||
      { echo "Cannot write $entry." >&2; return 1; }
  fi
  tq_as_root apt-get update -q || { echo "apt-get update failed (its message is above)." >&2; return 1; }
  targets=$(tq_apt_targets '$(TARGET_OF) $(RELEASE) $(COMPONENT)') || return 1
  if ! grep -qxF "$wanted" <<<"$targets"; then
    echo "apt-get update read no Sources index of bookworm main: check the deb-src entries" \
      "(apt-get indextargets --no-release-info lists them) and that the archive offers sources." >&2
    return 1
  fi
}

tq_install() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  # A package named twice is asked for once.
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
  echo "Installing: ${missing[*]}"
  tq_as_root apt-get update -q || { echo "apt-get update failed (its message is above)." >&2; return 1; }
  tq_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" ||
    { echo "Installing ${missing[*]} failed (apt-get's message is above)." >&2; return 1; }
}
