#!/usr/bin/env bash
# Runs clang-tidy 14 with the checks of .clang-tidy over the C++ files of src/, using the compile
# commands of a configured build (the Release build in build/ by default). Every finding fails.
#
#   scripts/tidy.sh [BUILD_DIR] [FILE...]     FILEs default to every file of src/ in the build
#
# The precompiled header of the build is GCC's, which clang cannot read: each file is checked
# with the build's own flags less that header, so it must include what it uses.
# Environment: CLANG_TIDY (default clang-tidy-14), JOBS (default: the number of CPUs).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
clang_tidy=${CLANG_TIDY:-clang-tidy-14}
jobs=${JOBS:-$(nproc)}

if ! command -v "$clang_tidy" >/dev/null; then
  echo "tidy: $clang_tidy not found (scripts/setup.sh installs it)" >&2
  exit 1
fi
if [[ ! -f $build/compile_commands.json ]]; then
  echo "tidy: no $build/compile_commands.json; configure the build first (scripts/setup.sh)" >&2
  exit 1
fi

out=$build/tidy
rm -rf "$out"
mkdir -p "$out/logs"
sed -E 's# -include [^ ]*cmake_pch\.hxx##; s# -Winvalid-pch##' "$build/compile_commands.json" \
  >"$out/compile_commands.json"

if (($# > 0)); then
  files=("$@")
else
  mapfile -t files < <(sed -n 's#^ *"file": "\('"$root"'/src/[^"]*\)",*$#\1#p' \
    "$out/compile_commands.json" | sort -u)
fi
if ((${#files[@]} == 0)); then
  echo "tidy: no files of $root/src in $build/compile_commands.json" >&2
  exit 1
fi
echo "tidy: ${#files[@]} files with $jobs jobs"

check() {
  local log
  log=$TIDY_OUT/logs/$(printf '%s' "$1" | tr '/' '_').log
  "$TIDY_BIN" -p "$TIDY_OUT" --quiet --extra-arg=-Wno-unknown-warning-option "$1" >"$log" 2>&1 ||
    { echo "tidy: findings in $1" >&2; return 1; }
}
export -f check
export TIDY_OUT=$out TIDY_BIN=$clang_tidy

status=0
printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$jobs" bash -c 'check "$1"' _ || status=$?
if ((status != 0)); then
  # Each finding once (a header's findings repeat for every file that includes it).
  cat "$out"/logs/*.log | grep -E '(warning|error):' | sort -u >&2 || true
  echo "tidy: failed; the full logs are in $out/logs" >&2
  exit 1
fi
echo "tidy: no findings in ${#files[@]} files"
