#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
tq_install "${tq_packages_build[@]}" "${tq_packages_test[@]}"

jobs=$(nproc)
cmake -S . -B build -G Ninja -DTQ_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300
bash scripts/test-sanitizers.sh
bash scripts/fuzz.sh 30
bench/run.sh --quick --build-dir build
bash web/run-tests.sh

# The README's first command, headless: it must start the launcher and leave its picture.
rm -f build/demo/screenshot.png
DISPLAY= WAYLAND_DISPLAY= scripts/demo.sh
test -s build/demo/screenshot.png

# The Windows build and its tests under Wine.
bash scripts/test-windows.sh

# The naming rules of .clang-tidy on the native, Windows and fuzz builds.
bash scripts/tidy.sh "$jobs"
