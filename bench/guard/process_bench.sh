#!/bin/bash
# Whole processes over the machine's shell scripts: tidewell-policy --batch checking every file
# as a shell tool call in one process, against shfmt -l parsing (and printing) the same files
# in one process. Both run pinned to the same core; the best of RUNS runs of each is reported.
#
#   bench/guard/process_bench.sh [BUILD_DIR] [CORE] [RUNS]
#
# The policy of the scratch project is the default (guarded); POLICY=unrestricted checks with
# every capability allowed instead. PERF=1 also counts, with perf stat, the instructions and
# cycles (user and kernel) of one more run of each, figures that vary less than wall time on a
# shared machine.
set -euo pipefail

build=${1:-build}
core=${2:-2}
runs=${3:-5}
policy_tool=$build/tidewell-policy
[[ -x $policy_tool ]] || { echo "no $policy_tool (ninja -C $build tidewell-policy)" >&2; exit 1; }
command -v shfmt >/dev/null || { echo "shfmt is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/process-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/proj"
if [[ ${POLICY:-guarded} == unrestricted ]]; then
  printf '# Agent\n\n```policy\nEXECUTION_MODE=unrestricted\nALLOW_OUTSIDE_PROJECT_READ=true\nALLOW_OUTSIDE_PROJECT_WRITE=true\nALLOW_DELETE=true\nALLOW_NETWORK=true\n```\n' \
    > "$work/proj/agent.md"
else
  printf '# Agent\n' > "$work/proj/agent.md"
fi

# The corpus of the benchmarks: maintainer scripts, init scripts, shell programs.
python3 - "$work" <<'PY'
import glob, json, os, sys
work = sys.argv[1]
seen, files = set(), []
def take(path, shell_only):
    real = os.path.realpath(path)
    if real in seen or not os.path.isfile(real):
        return
    size = os.path.getsize(real)
    if size <= 0 or size > (4 << 20):
        return
    with open(real, 'rb') as f:
        data = f.read()
    first = data.split(b'\n', 1)[0]
    shell = any(first.startswith(s) and (len(first) == len(s) or first[len(s):len(s)+1] in b' \t\r')
                for s in (b'#!/bin/sh', b'#! /bin/sh', b'#!/bin/bash', b'#! /bin/bash'))
    if shell_only and not shell:
        return
    seen.add(real)
    files.append((real, data))
for ext in ('preinst', 'postinst', 'prerm', 'postrm', 'config'):
    for p in sorted(glob.glob('/var/lib/dpkg/info/*.' + ext)):
        take(p, False)
for p in sorted(glob.glob('/etc/init.d/*')):
    take(p, False)
for d in ('/usr/bin', '/usr/sbin'):
    for p in sorted(os.listdir(d)):
        take(os.path.join(d, p), True)
with open(os.path.join(work, 'files'), 'w') as f:
    for real, _ in files:
        f.write(real + '\n')
with open(os.path.join(work, 'calls.jsonl'), 'w') as f:
    for _, data in files:
        script = data.decode('utf-8', errors='replace').replace('\0', '')
        f.write(json.dumps({'tool': 'shell', 'args': {'script': script}}) + '\n')
print(f"corpus: {len(files)} files, {sum(len(d) for _, d in files)} bytes")
PY

mapfile -t files < "$work/files"

best() {  # best wall time in seconds of runs runs of the command
  local t best=
  for ((k = 0; k < runs; k++)); do
    local start end
    start=$(date +%s.%N)
    "$@"
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc)
    if [[ -z $best ]] || (( $(echo "$t < $best" | bc) )); then best=$t; fi
  done
  echo "$best"
}

run_policy() { taskset -c "$core" "$policy_tool" --root "$work/proj" --batch < "$work/calls.jsonl" > "$work/answers"; }
run_shfmt() { taskset -c "$core" shfmt -l "${files[@]}" > /dev/null 2>&1 || true; }

t_policy=$(best run_policy)
t_shfmt=$(best run_shfmt)
allowed=$(grep -c '"allowed":true' "$work/answers" || true)
echo "tidewell-policy --batch: ${t_policy}s (${allowed} of ${#files[@]} allowed, policy ${POLICY:-guarded})"
echo "shfmt -l:                ${t_shfmt}s"
echo "ratio: $(echo "scale=2; $t_shfmt / $t_policy" | bc)x"

if [[ -n ${PERF:-} ]]; then
  # instructions:u, cycles:u and cycles:k of one run of each, as perf stat counts them
  counted() { awk -F, '$3 ~ /instructions|cycles/ {printf "%s %s  ", $3, $1}' "$work/perf"; }
  events=instructions:u,cycles:u,cycles:k
  perf stat -x, -e "$events" -o "$work/perf" taskset -c "$core" "$policy_tool" --root "$work/proj" \
    --batch < "$work/calls.jsonl" > "$work/answers"
  echo "tidewell-policy: $(counted)"
  perf stat -x, -e "$events" -o "$work/perf" taskset -c "$core" shfmt -l "${files[@]}" \
    > /dev/null 2>&1 || true
  echo "shfmt -l:        $(counted)"
fi
