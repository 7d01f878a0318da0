#!/usr/bin/env bash
# Builds the Debian package, installs it into this machine with dpkg, checks the installed
# programs, manual pages and systemd examples, and removes the package again (also on failure).
# Needs root. Refuses to run when a tidewell package is installed already, so that it never
# replaces or removes one it did not install.
# Usage: scripts/package-test.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-build}
cd "$here"

if [ "$(id -u)" -ne 0 ]; then
  echo "package-test: installing the package needs root" >&2
  exit 1
fi
if dpkg-query -W -f='${Status}' tidewell 2>/dev/null | grep -q 'install ok installed'; then
  echo "package-test: a tidewell package is installed already; remove it first (dpkg -r tidewell)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if ! command -v man >/dev/null; then
  echo "== installing man-db (for man -w)"
  apt-get install -y --no-install-recommends man-db </dev/null ||
    { apt-get update </dev/null && apt-get install -y --no-install-recommends man-db </dev/null; }
fi

echo "== building the package"
[ -f "$build_dir/CMakeCache.txt" ] || cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build_dir" --target tidewell tidewell-policy tidewell_man
out=$(mktemp -d /tmp/tidewell-package.XXXXXX)
trap 'rm -rf "$out"' EXIT
cpack --config "$build_dir/CPackConfig.cmake" -B "$out" >"$out/cpack.log" ||
  { cat "$out/cpack.log" >&2; exit 1; }
deb=$(ls "$out"/tidewell_*.deb)
echo "   $deb"
depends=$(dpkg-deb -f "$deb" Depends)
echo "   Depends: $depends"
for dep in ca-certificates libcurl libstdc++6 libc6; do
  case "$depends" in *"$dep"*) ;; *) echo "package-test: Depends lacks $dep" >&2; exit 1 ;; esac
done

echo "== installing it with dpkg"
dpkg -i "$deb"
trap 'dpkg -r tidewell >/dev/null || true; rm -rf "$out"' EXIT

fail() { echo "package-test: $*" >&2; exit 1; }
version=$(grep '^TIDEWELL_VERSION:' "$build_dir/CMakeCache.txt" | cut -d= -f2)
[ "$(command -v tidewell)" = /usr/bin/tidewell ] || fail "tidewell is not /usr/bin/tidewell"
[ "$(tidewell --version)" = "tidewell $version" ] || fail "tidewell --version: $(tidewell --version)"
[ "$(tidewell-policy --version)" = "tidewell-policy $version" ] ||
  fail "tidewell-policy --version: $(tidewell-policy --version)"
echo "   $(tidewell --version), $(tidewell-policy --version)"
for page in tidewell tidewell-policy; do
  where=$(man -w "$page") || {
    grep -rs 'path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/ >&2 &&
      echo "package-test: dpkg is told to leave out manual pages (above)" >&2
    fail "man -w $page found no page"
  }
  echo "   man -w $page: $where"
  man "$page" 2>/dev/null | grep -q 'EXIT STATUS' || fail "man $page has no EXIT STATUS section"
done
doc=/usr/share/doc/tidewell
for f in README.md examples/demo/agent.md examples/systemd/tidewell@.service \
  examples/systemd/tidewell@.timer; do
  [ -f "$doc/$f" ] || fail "$doc/$f is not installed"
done

echo "== the systemd examples"
if command -v systemd-analyze >/dev/null; then
  units=$(mktemp -d "$out/units.XXXXXX")
  # An instance of each template, as systemctl enable tidewell@nightly.timer would make it.
  cp "$doc/examples/systemd/tidewell@.service" "$units/tidewell@nightly.service"
  cp "$doc/examples/systemd/tidewell@.timer" "$units/tidewell@nightly.timer"
  systemd-analyze verify "$units/tidewell@nightly.service" "$units/tidewell@nightly.timer" ||
    fail "systemd-analyze verify found faults in the unit examples"
  echo "   systemd-analyze verify: no faults"
else
  echo "   skipped: systemd-analyze is not installed"
fi

echo "== removing it"
dpkg -r tidewell
trap 'rm -rf "$out"' EXIT
[ ! -e /usr/bin/tidewell ] || fail "/usr/bin/tidewell is still there after dpkg -r"
echo "package-test: ok"
