#!/usr/bin/env bash
# The instructions tidewell itself executes per step (user space, its own process only), counted
# by callgrind: a 41-request task whose 40 steps each run exec of /bin/true, less a 1-request
# task, divided by 40, with the functions that take the most of it. Deterministic where the
# timing benchmarks are not.
# Usage: bench/agent/step_instructions.sh [build-dir] [tidewell-binary]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
binary=${2:-$build/tidewell}
work=$(mktemp -d /tmp/tidewell-steps.XXXXXX)
trap 'rm -rf "$work"' EXIT

# One run of a task with $1 exec steps; writes the callgrind profile to $2.
profile() {
  local steps=$1 out=$2 replies="" i
  for ((i = 0; i < steps; i++)); do
    replies+="{\"tool_calls\":[{\"name\":\"exec\",\"arguments\":{\"command\":\"/bin/true\",\"args\":[\"$i\"]}}]},"
  done
  printf '{"replies":[%s"done\\nTASK_STATUS: DONE"]}' "$replies" >"$work/script.json"
  rm -rf "$work/p" && mkdir "$work/p"
  coproc SERVER { exec "$build/tidewell-model-server" --script "$work/script.json" 2>/dev/null; }
  local first
  read -r -t 10 first <&"${SERVER[0]}"
  printf '```policy\nMAX_STEPS=50\n```\n' >"$work/p/agent.md"
  printf 'API_URL=http://127.0.0.1:%s/v1\nMODEL=test-model\nCONTEXT_SIZE=100000\n' "${first##*:}" \
    >"$work/p/init.conf"
  chmod 600 "$work/p/init.conf"
  echo "Run true." >"$work/p/task.md"
  (cd "$work/p" && valgrind --tool=callgrind --callgrind-out-file="$out" "$binary" \
    >/dev/null 2>&1)
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
}

total() { callgrind_annotate "$1" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}'; }

profile 40 "$work/long.out"
profile 0 "$work/short.out"
long=$(total "$work/long.out")
short=$(total "$work/short.out")
echo "instructions per step: $(((long - short) / 40)) (41-request run $long, 1-request run $short)"
echo "inclusive, whole 41-request run:"
callgrind_annotate --inclusive=yes "$work/long.out" 2>/dev/null |
  grep -E 'Conversation::(request|chat|runCalls)|converse\(|observe|saveState|OpenAIClient::Chat\(|Registry::Execute|RunCommand\(' |
  cut -c1-110
