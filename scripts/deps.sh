# Installs the Debian packages the build and the tests need, through sudo when not
# root. Sourced by the scripts in this folder; installs nothing that is already there.
tq_packages_build=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev unicode-data
)
tq_packages_native_test=(libgtest-dev libgmock-dev libcpp-httplib-dev openssl)
tq_packages_test=(
  "${tq_packages_native_test[@]}"
  xvfb xauth xdotool x11-utils imagemagick
  chromium
  nginx-light curl time python3 zsync casync
)
# The Windows build: MinGW-w64 (posix threads), GoogleTest's sources, Wine to run the
# tests, Xvfb for the window tests' display, and python3 for the loopback release of the
# tqctl checks.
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
