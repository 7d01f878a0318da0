#!/usr/bin/env bash
# The demo: sets everything up, starts the recorded local model, runs tidewell on a fresh copy of
# examples/demo and shows what happened.
# Usage: scripts/demo.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-build}
echo "== setting up (installs missing packages and builds; the first time takes a few minutes)"
"$here/scripts/setup.sh" "$build_dir" >/dev/null
build=$(cd "$here/$build_dir" && pwd)

run_dir=$(mktemp -d /tmp/tidewell-demo.XXXXXX)
cp "$here"/examples/demo/agent.md "$here"/examples/demo/*-*.md "$run_dir"/
log_dir=$(mktemp -d /tmp/tidewell-demo-server.XXXXXX)

# The model server prints "listening on 127.0.0.1:PORT" first.
coproc SERVER { exec "$build/tidewell-model-server" --script "$here/examples/demo/model-script.json" \
  --record "$log_dir/requests.jsonl" </dev/null 2>"$log_dir/server.log"; }
server_pid=$SERVER_PID
trap 'kill "$server_pid" 2>/dev/null || true' EXIT
read -r -t 10 first <&"${SERVER[0]}" || { echo "demo: the model server did not start" >&2; exit 1; }
port=${first##*:}

sed "s|^API_URL=.*|API_URL=http://127.0.0.1:$port/v1|" "$here/examples/demo/init.conf" \
  >"$run_dir/init.conf"
chmod 600 "$run_dir/init.conf"

echo "== tidewell in $run_dir (the model is a recorded script served on 127.0.0.1:$port)"
echo
status=0
(cd "$run_dir" && "$build/tidewell") </dev/null || status=$?
echo
echo "== exit status: $status"
echo "== what the agent wrote:"
for f in "$run_dir"/reports/*; do [ -f "$f" ] && { echo "--- ${f#"$run_dir"/}"; cat "$f"; }; done
echo
echo "== the record of the run:"
echo "   audit log:      $run_dir/agent.log"
echo "   session state:  $run_dir/contexto.mem"
echo "   model requests: $log_dir/requests.jsonl"
echo
echo "== last lines of agent.log:"
tail -n 8 "$run_dir/agent.log"
exit "$status"
