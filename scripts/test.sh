#!/usr/bin/env bash
# Sets everything up (packages, configure, build) and runs the whole test suite.
# Usage: scripts/test.sh [build-dir] [extra cmake args...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-build}
shift || true
"$here/scripts/setup.sh" "$build_dir" "$@"
cd "$here"
ctest --test-dir "$build_dir" --output-on-failure --timeout 300 -j "$(nproc)" </dev/null
