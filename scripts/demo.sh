#!/usr/bin/env bash
# Builds what is missing and starts the launcher.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
tq_install "${tq_packages_build[@]}"

cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)"
if [ -x build/src/ui/tarnquill-launcher ]; then
  exec build/src/ui/tarnquill-launcher
fi
echo "The launcher window is not built yet; the build and its libraries are ready in build/."
