#!/usr/bin/env bash
# Checks the naming rules of .clang-tidy on every source file of the builds: the native
# build as clang 16 reads it (preset tidy, build-tidy/), and where they have been
# configured, the Windows cross build (build-win/, its Windows-only files) and the fuzz
# build (build-fuzz/, fuzz/).
#   scripts/tidy.sh [parallel jobs, default: all cores]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
tq_install "${tq_packages_build[@]}" "${tq_packages_native_test[@]}" "${tq_packages_tidy[@]}"

jobs=${1:-$(nproc)}
cmake --preset tidy >/dev/null
mkdir -p build-tidy/logs

# The source files of a compile database below the project's own folders.
sources() {
  python3 - "$1" "$PWD" <<'PY'
import json, os, sys
root = sys.argv[2] + "/"
for entry in json.load(open(sys.argv[1] + "/compile_commands.json")):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = path[len(root):] if path.startswith(root) else ""
    if rel.split("/")[0] in ("src", "tools", "tests", "bench", "fuzz"):
        print(path)
PY
}

status=0
mapfile -t files < <(sources build-tidy | sort -u)
echo "clang-tidy: ${#files[@]} files of the native build"
run-clang-tidy-16 -p build-tidy -j "$jobs" -quiet "${files[@]}" >build-tidy/logs/native.log 2>&1 ||
  { grep -E "(warning|error):" build-tidy/logs/native.log | sort -u; status=1; }

if [ -f build-win/compile_commands.json ]; then
  # Only what the native build does not already cover: the Windows-only files, read
  # against MinGW's own C++ library, in clang's name for the standard and with the
  # clang 16 flags of the tidy preset.
  mapfile -t win < <(comm -13 <(printf '%s\n' "${files[@]}") <(sources build-win | sort -u))
  echo "clang-tidy: ${#win[@]} Windows-only files"
  mkdir -p build-tidy/windows
  sed 's/-std=c++23/-std=c++2b/g' build-win/compile_commands.json >build-tidy/windows/compile_commands.json
  extra=(-extra-arg=--target=x86_64-w64-mingw32 -extra-arg=-nostdinc++)
  for flag in $(sed -n 's/^CMAKE_CXX_FLAGS:STRING=//p' build-tidy/CMakeCache.txt); do
    extra+=("-extra-arg=$flag")
  done
  for dir in $(echo | x86_64-w64-mingw32-g++-posix -std=c++23 -E -x c++ - -v 2>&1 |
                 sed -n '/#include <...> search starts here/,/End of search list/p' | grep '^ .*c++'); do
    extra+=("-extra-arg=-isystem$dir")
  done
  run-clang-tidy-16 -p build-tidy/windows -j "$jobs" -quiet "${extra[@]}" \
    "${win[@]}" >build-tidy/logs/windows.log 2>&1 ||
    { grep -E "(warning|error):" build-tidy/logs/windows.log | sort -u; status=1; }
else
  echo "clang-tidy: no build-win/, Windows-only files skipped"
fi

if [ -f build-fuzz/compile_commands.json ]; then
  mapfile -t fuzz < <(sources build-fuzz | grep '/fuzz/' | sort -u)
  echo "clang-tidy: ${#fuzz[@]} fuzz targets"
  run-clang-tidy-16 -p build-fuzz -j "$jobs" -quiet "${fuzz[@]}" \
    >build-tidy/logs/fuzz.log 2>&1 || { grep -E "(warning|error):" build-tidy/logs/fuzz.log | sort -u; status=1; }
else
  echo "clang-tidy: no build-fuzz/, fuzz targets skipped"
fi

[ "$status" -eq 0 ] && echo "clang-tidy: clean"
exit "$status"
