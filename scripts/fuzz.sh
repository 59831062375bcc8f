#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz: clang 16, with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time.
#   scripts/fuzz.sh [seconds per target, default 30] [target...]
# The seed corpora in fuzz/corpus/ are read, never written: what a run discovers is
# kept in build-fuzz/corpus/, and the input of a crash in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
tq_install "${tq_packages_build[@]}" "${tq_packages_fuzz[@]}"

seconds=${1:-30}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && mapfile -t targets < <(grep -E '^[a-z_]+$' fuzz/targets.txt)

cmake --preset fuzz
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1
failed=()
for target in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$target
  mkdir -p "$corpus" build-fuzz/artifacts
  log=build-fuzz/$target.log
  if build-fuzz/fuzz/$target -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="build-fuzz/artifacts/$target-" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
    status=ok
  else
    status=CRASH
    failed+=("$target")
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  printf '%-26s %12s inputs in %ss  %s\n' "$target" "${runs:-?}" "$seconds" "$status"
done

if [ ${#failed[@]} -gt 0 ]; then
  for target in "${failed[@]}"; do
    echo "---- $target (build-fuzz/$target.log)"
    grep -E -A 30 '^==[0-9]+==|property failed|runtime error' "build-fuzz/$target.log" | head -n 60
  done
  exit 1
fi
