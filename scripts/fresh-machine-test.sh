#!/usr/bin/env bash
# Runs the README's two commands on a truly fresh Debian 12 system: a minimal root file system made
# with debootstrap from this machine's apt sources, with a fresh clone of this repository, a clean
# environment and no LANG. Reports each command's exit status, its time and the tests that failed.
# Needs root, about 2 GB of disk under the work directory and the package mirror; not run by CI.
# Usage: scripts/fresh-machine-test.sh [work-dir]   (default: a new directory under /var/tmp)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-machine-test: needs root (debootstrap, chroot and mounts)" >&2
  exit 1
fi

work=${1:-$(mktemp -d /var/tmp/tidewell-fresh.XXXXXX)}
root="$work/root"
mkdir -p "$work"

mounted=()
cleanup() {
  local status=$?
  # Unmount in reverse order; a busy mount is detached lazily so nothing stays behind.
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" 2>/dev/null || true
  done
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mount_into() {  # mount_into TARGET mount-args...
  local target=$1
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounted+=("$target")
}

# The mirror this machine installs from, so the new root sees the same archive.
mirror=$(sed -n 's/^URIs:[[:space:]]*\(.*\/debian\)[[:space:]]*$/\1/p' /etc/apt/sources.list.d/*.sources \
  2>/dev/null | head -n 1)
if [ -z "$mirror" ]; then
  mirror=$(awk '$1 == "deb" && $2 ~ /\/debian\/?$/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
fi
mirror=${mirror:-http://deb.debian.org/debian}

if ! command -v debootstrap >/dev/null; then
  echo "== installing debootstrap"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap </dev/null >/dev/null ||
    { apt-get update -qq </dev/null >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap </dev/null >/dev/null; }
fi

if [ ! -x "$root/bin/bash" ]; then
  echo "== making a minimal Debian 12 root in $root from $mirror"
  start=$(date +%s)
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { echo "fresh-machine-test: debootstrap failed; see $work/debootstrap.log" >&2; exit 1; }
  echo "   took $(($(date +%s) - start)) s"
fi
# The same apt sources as this machine (security updates included), and name resolution.
rm -f "$root/etc/apt/sources.list"
cp /etc/apt/sources.list.d/*.sources "$root/etc/apt/sources.list.d/" 2>/dev/null || true
[ -f /etc/apt/sources.list ] && cp /etc/apt/sources.list "$root/etc/apt/sources.list"
cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

mount_into "$root/proc" -t proc proc
mount_into "$root/sys" -t sysfs sysfs
mount_into "$root/dev" --bind /dev
mount_into "$root/dev/pts" --bind /dev/pts
mount_into "$root/dev/shm" -t tmpfs tmpfs
mount_into "$root/tmp" -t tmpfs -o size=4g tmpfs

# The repository as committed (a fresh clone, as a new user would have it) and shared/ beside it.
rm -rf "$root/root/src"
mkdir -p "$root/root/src"
git clone -q --no-hardlinks "$here" "$root/root/src/tidewell"
if [ -d "$here/../shared" ]; then cp -r "$here/../shared" "$root/root/src/shared"; fi

# The two commands of the README's quick start, in the order it gives them.
mapfile -t commands < <(awk '/^```sh$/ {getline; print; n++} n == 2 {exit}' "$here/README.md")
if [ ${#commands[@]} -ne 2 ]; then
  echo "fresh-machine-test: expected two commands in the README's quick start, found ${#commands[@]}" >&2
  exit 1
fi

overall=0
for i in 0 1; do
  cmd=${commands[i]}
  log="$work/command-$((i + 1)).log"
  echo "== command $((i + 1)): $cmd"
  start=$(date +%s)
  status=0
  chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root TERM=dumb bash -c "cd /root/src/tidewell && $cmd" </dev/null >"$log" 2>&1 || status=$?
  echo "   exit status $status after $(($(date +%s) - start)) s (log: $log)"
  if grep -q 'tests passed\|tests failed' "$log"; then
    grep -E 'tests passed|tests failed' "$log" | tail -n 1 | sed 's/^/   /'
  fi
  if grep -q 'The following tests FAILED' "$log"; then
    sed -n '/The following tests FAILED/,/^Errors while running/p' "$log" | sed 's/^/   /'
  fi
  [ "$status" -eq 0 ] || { overall=1; tail -n 20 "$log" | sed 's/^/   | /'; }
done

echo "== the root stays in $work for a look; remove it with: rm -rf $work"
exit "$overall"
