#!/usr/bin/env bash
# Builds every libFuzzer target under fuzz/ and runs each one for a while.
#
#   scripts/fuzz.sh [SECONDS]        seconds per target, default 60
#
# Each folder fuzz/<x>/ with a CMakeLists.txt builds the executable fuzz_<x>; its seed corpus
# (fuzz/<x>/corpus/) and dictionary (fuzz/<x>/*.dict), when present, are used. Inputs the
# fuzzer finds go to <build>/fuzz-runs/<x>/corpus (the seeds in the tree stay as they are),
# crashes to <build>/fuzz-runs/<x>/artifacts/, the output to <build>/fuzz-runs/<x>/log.
#
# Environment: BUILD_DIR (default <repo>/build-fuzz), CC and CXX (default clang-14 and
# clang++-14), SANITIZE (default address,undefined). Exits with 1 when a target fails to
# build or its fuzzer stops with a finding.
set -euo pipefail

seconds=${1:-60}
if ! [[ $seconds =~ ^[0-9]+$ ]] || (( seconds == 0 )); then
  echo "usage: $0 [SECONDS]  (a positive number of seconds per target)" >&2
  exit 2
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-fuzz}
runs=$build/fuzz-runs

names=()
for dir in "$root"/fuzz/*/; do
  [[ -f $dir/CMakeLists.txt ]] && names+=("$(basename "$dir")")
done
if (( ${#names[@]} == 0 )); then
  echo "no fuzz targets under $root/fuzz" >&2
  exit 1
fi

CC=${CC:-clang-14} CXX=${CXX:-clang++-14} cmake -S "$root" -B "$build" -G Ninja \
  -DTIDEWELL_FUZZ=ON -DTIDEWELL_SANITIZE="${SANITIZE:-address,undefined}" >/dev/null

failed=()
summary=()
for name in "${names[@]}"; do
  target=fuzz_$name
  if ! cmake --build "$build" --target "$target" >"$build/$target.build.log" 2>&1; then
    echo "== $target: build failed, see $build/$target.build.log" >&2
    failed+=("$target (build)")
    continue
  fi
  exe=$(find "$build/fuzz" -type f -name "$target" -perm -u+x | head -n 1)
  if [[ -z $exe ]]; then
    failed+=("$target (no executable)")
    continue
  fi
  mkdir -p "$runs/$name/corpus" "$runs/$name/artifacts"
  args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$runs/$name/artifacts/")
  for dict in "$root/fuzz/$name"/*.dict; do
    [[ -f $dict ]] && args+=(-dict="$dict") && break
  done
  seeds=()
  [[ -d $root/fuzz/$name/corpus ]] && seeds+=("$root/fuzz/$name/corpus")
  echo "== $target for ${seconds}s"
  status=0
  # The fuzzer stops itself after max_total_time; the outer limit only guards against a hang.
  timeout --kill-after=30 $((seconds + 300)) \
    "$exe" "${args[@]}" "$runs/$name/corpus" "${seeds[@]}" >"$runs/$name/log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$runs/$name/log" | tail -n 1)
  if (( status == 0 )); then
    summary+=("$target: ${execs:-?} runs in ${seconds}s, no findings")
  else
    summary+=("$target: stopped with status $status after ${execs:-?} runs, see $runs/$name/log")
    failed+=("$target")
  fi
  echo "${summary[-1]}"
done

echo
printf '%s\n' "${summary[@]}"
if (( ${#failed[@]} > 0 )); then
  printf 'failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
