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

if [ -f web/package.json ]; then
  bash web/run-tests.sh
fi
