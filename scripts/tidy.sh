#!/usr/bin/env bash
# Checks the naming rules of .clang-tidy on every source file of the configured builds:
# the native build (build/), and where they have been configured, the Windows cross
# build (build-win/, its Windows-only files) and the fuzz build (build-fuzz/, fuzz/).
#   scripts/tidy.sh [parallel jobs, default: all cores]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
tq_install "${tq_packages_tidy[@]}"

jobs=${1:-$(nproc)}
[ -f build/compile_commands.json ] || cmake -S . -B build -G Ninja >/dev/null

# clang 16 knows C++23 as c++2b, and libstdc++ 12 offers <expected> only when
# __cpp_concepts says C++20 concepts are complete, which clang 16 does not yet announce.
common=(-extra-arg=-Wno-unknown-warning-option -extra-arg=-Wno-builtin-macro-redefined
        -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L)

# Writes the build's compile commands with clang's name for the standard into
# build/tidy/<name>/ and prints that folder.
tidy_db() {
  local out="build/tidy/$2"
  mkdir -p "$out"
  sed 's/-std=c++23/-std=c++2b/g' "$1/compile_commands.json" >"$out/compile_commands.json"
  echo "$out"
}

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
native=$(tidy_db build native)
mapfile -t files < <(sources build | sort -u)
echo "clang-tidy: ${#files[@]} files of the native build"
run-clang-tidy-16 -p "$native" -j "$jobs" -quiet "${common[@]}" "${files[@]}" >build/tidy/native.log 2>&1 ||
  { grep -E "(warning|error):" build/tidy/native.log | sort -u; status=1; }

if [ -f build-win/compile_commands.json ]; then
  # Only what the native build does not already cover: the Windows-only files, read
  # against MinGW's own C++ library.
  mapfile -t win < <(comm -13 <(printf '%s\n' "${files[@]}") <(sources build-win | sort -u))
  echo "clang-tidy: ${#win[@]} Windows-only files"
  extra=(-extra-arg=--target=x86_64-w64-mingw32 -extra-arg=-nostdinc++)
  for dir in $(echo | x86_64-w64-mingw32-g++-posix -std=c++23 -E -x c++ - -v 2>&1 |
                 sed -n '/#include <...> search starts here/,/End of search list/p' | grep '^ .*c++'); do
    extra+=("-extra-arg=-isystem$dir")
  done
  run-clang-tidy-16 -p "$(tidy_db build-win windows)" -j "$jobs" -quiet "${common[@]}" "${extra[@]}" \
    "${win[@]}" >build/tidy/windows.log 2>&1 ||
    { grep -E "(warning|error):" build/tidy/windows.log | sort -u; status=1; }
else
  echo "clang-tidy: no build-win/, Windows-only files skipped"
fi

if [ -f build-fuzz/compile_commands.json ]; then
  mapfile -t fuzz < <(sources build-fuzz | grep '/fuzz/' | sort -u)
  echo "clang-tidy: ${#fuzz[@]} fuzz targets"
  run-clang-tidy-16 -p build-fuzz -j "$jobs" -quiet "${common[@]}" "${fuzz[@]}" \
    >build/tidy/fuzz.log 2>&1 || { grep -E "(warning|error):" build/tidy/fuzz.log | sort -u; status=1; }
else
  echo "clang-tidy: no build-fuzz/, fuzz targets skipped"
fi

[ "$status" -eq 0 ] && echo "clang-tidy: clean"
exit "$status"
