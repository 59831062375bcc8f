#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#
#   scripts/test.sh                 # everything (CI runs this: .ci/run)
#   scripts/test.sh --setup-only    # the set-up alone
#
# The set-up comes first: every package any stage needs (scripts/deps.sh), the deb-src
# entry that zstd's sources come from, the page tests' node modules, and every build
# configured with -DTQ_REQUIRE_ALL=ON, so that a missing tool stops the run here and is
# named with its package. Then the cheap static checks, then the suites. Each stage's
# name is printed before it runs, a failure names its stage, and the end lists the time
# each stage took.
set -euo pipefail
cd "$(dirname "$0")/.."

setup_only=0
case "${1:-}" in
  "") ;;
  --setup-only) setup_only=1 ;;
  -h | --help)
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
    exit 0
    ;;
  *)
    echo "scripts/test.sh: unknown option $1 (--help lists the options)" >&2
    exit 2
    ;;
esac

source scripts/deps.sh
jobs=$(nproc)

stage_name="" stage_started=$SECONDS timings=()
# stage NAME: prints the name of the stage that runs next.
stage() {
  end_stage
  stage_name=$1 stage_started=$SECONDS
  printf '\n==== %s\n' "$stage_name"
}
end_stage() {
  [ -z "$stage_name" ] || timings+=("$(printf '%5ss  %s' $((SECONDS - stage_started)) "$stage_name")")
  stage_name=""
}
report() {
  local status=$? failed=$stage_name
  end_stage
  printf '\n'
  printf '%s\n' "${timings[@]}"
  if [ "$status" -ne 0 ]; then
    echo "FAILED (exit $status) in stage: ${failed:-before the first stage}" >&2
  elif [ "$setup_only" = 1 ]; then
    echo "The set-up passed."
  else
    echo "Every stage passed."
  fi
}
trap report EXIT

# configure NAME CMAKE_ARGUMENT...: configures one build with everything the full run
# needs required; CMake's messages stay in build/logs/configure-NAME.log, its errors
# are shown.
configure() {
  local name=$1 log="build/logs/configure-$1.log"
  shift
  echo "configure $name: cmake $*"
  mkdir -p build/logs
  if ! cmake "$@" -DTQ_REQUIRE_ALL=ON >"$log"; then
    echo "Configuring $name failed (cmake $*; its output is in $log)." >&2
    return 1
  fi
}

stage "set-up: every package, the deb-src entry, the node modules, every build configured"
tq_enable_debian_sources
tq_install "${tq_packages_all[@]}"
sh web/run-tests.sh --install-only
configure native -S . -B build -G Ninja -DTQ_WERROR=ON
for preset in asan tsan fuzz tidy windows; do
  configure "$preset" --preset "$preset"
done
if [ "$setup_only" = 1 ]; then
  exit 0
fi

# The naming rules of .clang-tidy on the native, Windows and fuzz builds: what the
# set-up configured is all they read.
stage "static checks: clang-tidy's naming rules (scripts/tidy.sh)"
bash scripts/tidy.sh "$jobs"

stage "native build and its suites (build/, ctest)"
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs" --timeout 300

stage "sanitizers: AddressSanitizer, UndefinedBehaviorSanitizer, ThreadSanitizer"
bash scripts/test-sanitizers.sh

stage "fuzzing: every target for 30 seconds"
bash scripts/fuzz.sh 30

stage "benchmark, quick"
bench/run.sh --quick --build-dir build

stage "page tests (web/)"
bash web/run-tests.sh

# The README's first command, headless: it must start the launcher and leave its picture.
stage "demo, headless"
rm -f build/demo/screenshot.png
DISPLAY= WAYLAND_DISPLAY= scripts/demo.sh
test -s build/demo/screenshot.png

# The Debian package: checked, installed into a fresh Debian 12 tree and started there;
# then the README's first command in another fresh tree, with only what it installs.
stage "Debian package, and the demo on a fresh machine (scripts/test-package.sh)"
bash scripts/test-package.sh

# This script's set-up in a fresh Debian 12 tree that holds nothing but the clone.
stage "set-up on a fresh machine (scripts/test-fresh-machine.sh --setup)"
bash scripts/test-fresh-machine.sh --setup

stage "Windows build and its tests under Wine (scripts/test-windows.sh)"
bash scripts/test-windows.sh
