#!/usr/bin/env bash
# Installs the Debian packages tidewell needs (only those missing), then configures and builds.
# Usage: scripts/setup.sh [build-dir] [extra cmake args...]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-build}
shift || true

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libcurl4-openssl-dev nlohmann-json3-dev libre2-dev libssl-dev libfmt-dev libcpp-httplib-dev
  libseccomp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-format-14 clang-tidy-14 shfmt tmux valgrind
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    echo "setup: run this script as root, or install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  echo "setup: installing ${#missing[@]} packages: ${missing[*]}"
  # Try with the package lists as they are, quietly: on a fresh machine they are missing or
  # stale, this attempt fails with one "Unable to locate package" line per package, and only
  # then are the lists refreshed (which takes a minute or more).
  if ! apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null >"$log" 2>&1; then
    echo "setup: refreshing the package lists (apt-get update)..."
    if ! apt-get update -q </dev/null >"$log" 2>&1; then
      cat "$log" >&2
      echo "setup: apt-get update failed" >&2
      exit 1
    fi
    echo "setup: installing ${#missing[@]} packages..."
    if ! apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null >"$log" 2>&1; then
      cat "$log" >&2
      echo "setup: apt-get install failed" >&2
      exit 1
    fi
  fi
  echo "setup: packages installed"
fi

cd "$here"
echo "setup: configuring $build_dir"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
echo "setup: building $build_dir..."
cmake --build "$build_dir"
