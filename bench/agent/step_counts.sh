#!/usr/bin/env bash
# Per-step counts of the whole process tree (tidewell, its threads and the commands it starts):
# user and kernel instructions from perf stat, and the system calls per step from strace -f -c,
# each as (a run of a task whose 40 steps each run exec of /bin/true - a 1-request run) / 40,
# the mean of the given number of rounds. Counts, not times: steadier than the timing benchmark
# on a shared machine. The instructions include the /bin/true each step runs (about 0.12 M user
# and 0.9 M kernel instructions for a bare spawn of it; more with an argument, which makes it
# load its locale).
# Usage: bench/agent/step_counts.sh [build-dir] [rounds]
# EVENTS: the perf events to count (default instructions:u,instructions:k; cycles:u,cycles:k
# show where the time goes, which the kernel's share dominates).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
rounds=${2:-3}
steps=40
events=${EVENTS:-instructions:u,instructions:k}
work=$(mktemp -d /tmp/tidewell-counts.XXXXXX)
trap 'rm -rf "$work"' EXIT

# One run of a task with $1 exec steps under the command in the remaining arguments.
run() {
  local n=$1 replies="" i first
  shift
  for ((i = 0; i < n; i++)); do
    replies+="{\"tool_calls\":[{\"name\":\"exec\",\"arguments\":{\"command\":\"/bin/true\",\"args\":[\"$i\"]}}]},"
  done
  printf '{"replies":[%s"done\\nTASK_STATUS: DONE"]}' "$replies" >"$work/script.json"
  rm -rf "$work/p" && mkdir "$work/p"
  coproc SERVER { exec "$build/tidewell-model-server" --script "$work/script.json" 2>/dev/null; }
  read -r -t 10 first <&"${SERVER[0]}"
  printf '```policy\nMAX_STEPS=50\n```\n' >"$work/p/agent.md"
  printf 'API_URL=http://127.0.0.1:%s/v1\nMODEL=test-model\nCONTEXT_SIZE=100000\n' "${first##*:}" \
    >"$work/p/init.conf"
  chmod 600 "$work/p/init.conf"
  echo "Run true." >"$work/p/task.md"
  (cd "$work/p" && "$@" "$build/tidewell" >/dev/null 2>&1)
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
}

# "<event> <count>" lines of a perf stat -x, file.
events() { awk -F, '$1 ~ /^[0-9]/ {print $3, $1}' "$1"; }

: >"$work/instructions"
for ((r = 0; r < rounds; r++)); do
  run "$steps" perf stat -x, -e "$events" -o "$work/long.perf"
  run 0 perf stat -x, -e "$events" -o "$work/short.perf"
  join <(events "$work/long.perf" | sort) <(events "$work/short.perf" | sort) |
    awk -v s="$steps" '{print $1, ($2 - $3) / s}' >>"$work/instructions"
done
echo "counts per step, whole process tree (mean of $rounds rounds):"
awk '{sum[$1] += $2; n[$1]++} END {for (k in sum) printf "  %-16s %.0f\n", k, sum[k] / n[k]}' \
  "$work/instructions" | sort

run "$steps" strace -f -c -o "$work/long.strace"
run 0 strace -f -c -o "$work/short.strace"
calls() { awk 'NF >= 5 && $NF != "total" && $NF != "syscall" && $4 ~ /^[0-9]+$/ {print $NF, $4}' "$1" | sort; }
echo "system calls per step (one round; 0.5 and more):"
join -a1 -e0 -o 0,1.2,2.2 <(calls "$work/long.strace") <(calls "$work/short.strace") |
  awk -v s="$steps" '{d = ($2 - $3) / s; if (d >= 0.5) printf "  %-24s %.1f\n", $1, d}' | sort -k2 -nr
