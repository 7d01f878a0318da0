#!/bin/bash
# Whole processes over the machine's shell scripts: tidewell-policy --batch checking every file
# as a shell tool call in one process, against shfmt -l parsing (and printing) the same files
# in one process. The script pins itself to CORE, so both programs run there, each started
# directly by this shell; the best and the median wall time of RUNS runs of each are reported
# (read from bash's clock, so that no process started to read the time is counted in them).
#
#   bench/guard/process_bench.sh [BUILD_DIR] [CORE] [RUNS]
#
# The policy of the scratch project is the default (guarded); POLICY=unrestricted checks with
# every capability allowed instead. CORPUS=trivial puts a file holding only ":" in place of each
# script, on both sides: the fixed cost of the process and of each call. PERF=1 also counts, with perf stat, the instructions, the
# cycles (user and kernel) and the task clock of another RUNS runs of each, as medians: figures
# that vary less than wall time on a shared machine.
set -euo pipefail
export LC_ALL=C  # a decimal point in EPOCHREALTIME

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
if os.environ.get('CORPUS') == 'trivial':
    # As many files, each the script ":": what is left is the cost of a process and of a call.
    os.mkdir(os.path.join(work, 'trivial'))
    for i in range(len(files)):
        path = os.path.join(work, 'trivial', f'{i}.sh')
        with open(path, 'wb') as f:
            f.write(b':\n')
        files[i] = (path, b':\n')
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
taskset -cp "$core" $$ >/dev/null

# The wall times of runs runs of the command, in seconds, one a line, sorted.
times() {
  local k start
  for ((k = 0; k < runs; k++)); do
    start=$EPOCHREALTIME
    "$@"
    echo "$EPOCHREALTIME - $start"
  done | bc -l | sort -n
}
best() { head -n 1; }
median() { awk '{t[NR] = $1} END {print (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2}'; }

run_policy() { "$policy_tool" --root "$work/proj" --batch < "$work/calls.jsonl" > "$work/answers"; }
run_shfmt() { shfmt -l "${files[@]}" > /dev/null 2>&1 || true; }

t_policy=$(times run_policy)
t_shfmt=$(times run_shfmt)
allowed=$(grep -c '"allowed":true' "$work/answers" || true)
printf 'tidewell-policy --batch: best %.4fs, median %.4fs (%s of %s allowed, policy %s)\n' \
  "$(best <<<"$t_policy")" "$(median <<<"$t_policy")" "$allowed" "${#files[@]}" "${POLICY:-guarded}"
printf 'shfmt -l:                best %.4fs, median %.4fs\n' "$(best <<<"$t_shfmt")" "$(median <<<"$t_shfmt")"
echo "ratio: $(echo "scale=2; $(best <<<"$t_shfmt") / $(best <<<"$t_policy")" | bc)x (best)," \
  "$(echo "scale=2; $(median <<<"$t_shfmt") / $(median <<<"$t_policy")" | bc)x (median)"

if [[ -n ${PERF:-} ]]; then
  # perf stat of one run: instructions:u, cycles:u, cycles:k and the task clock (ms), one a line.
  events=("-x," -e "instructions:u,cycles:u,cycles:k,task-clock" -o "$work/perf")
  perf_policy() {
    perf stat "${events[@]}" "$policy_tool" --root "$work/proj" --batch < "$work/calls.jsonl" \
      > "$work/answers"
  }
  perf_shfmt() { perf stat "${events[@]}" shfmt -l "${files[@]}" > /dev/null 2>&1 || true; }
  # The median of each count over runs runs of the command.
  counted() {
    local k
    for ((k = 0; k < runs; k++)); do
      "$@"
      awk -F, '$3 ~ /instructions|cycles|task-clock/ {printf "%s ", $1} END {print ""}' "$work/perf"
    done | python3 -c '
import statistics, sys
rows = [line.split() for line in sys.stdin if line.strip()]
names = ["instructions:u", "cycles:u", "cycles:k", "task-clock-ms"]
cols = [statistics.median(float(r[i]) for r in rows) for i in range(len(names))]
print("  ".join(f"{n} {c:.0f}" if i < 3 else f"{n} {c:.2f}" for i, (n, c) in enumerate(zip(names, cols))))'
  }
  echo "tidewell-policy: $(counted perf_policy)"
  echo "shfmt -l:        $(counted perf_shfmt)"
fi
