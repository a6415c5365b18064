#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every benchmark, each in a process of its own (so that one's memory
# does not show in another's), then the peers side by side, and prints one
# table.  Usage: bench/run-bench.sh BUILD_DIR [--quick] [--only NAME,...]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
usage="usage: run-bench.sh BUILD_DIR [--quick] [--only NAME,...]"
invocation="bench/run-bench.sh $*"
build=$(cd "${1:?$usage}" && pwd)
shift
quick=()
peer_sizes=1000,10000
crowd_seconds=8
notify_count=20000
stall_count=200000
benches=(floor storm_rate storm_quiet storm stops backlog backlog_first backlog_bare backlog_manager unreportable registered latency listing listings connect connect_crowd
  memory notify peers notify_peers notify_stall)
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=(--quick); peer_sizes=100,1000; crowd_seconds=3; notify_count=2000; stall_count=20000 ;;
    --only) IFS=, read -r -a benches <<<"${2:?$usage}"; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift
done
wanted() { [[ " ${benches[*]} " == *" $1 "* ]]; }

# VANTLE_BENCH_RESULTS: another folder for the results (runs side by side).
results=${VANTLE_BENCH_RESULTS:-$build/bench-results}
rm -rf "$results"
mkdir -p "$results"

script_name=run-bench
# shellcheck source=tools/packages.sh
. "$here/../tools/packages.sh"

# The peers: bleak from Debian, node-ble from npm into the build folder.
peers_ready=true
if [ -n "$(missing_packages python3-bleak)" ]; then
  apt_install python3-bleak \
    >"$results/apt.log" 2>&1 || { echo "run-bench: python3-bleak not installed (see $results/apt.log)" >&2; peers_ready=false; }
fi
node_dir=$build/bench-node
if [ ! -d "$node_dir/node_modules/node-ble" ]; then
  mkdir -p "$node_dir"
  if ! command -v npm >/dev/null 2>&1; then
    echo "run-bench: npm missing; installing Debian's" >&2
    apt_install npm >>"$results/apt.log" 2>&1 || peers_ready=false
  fi
  (cd "$node_dir" && npm install --no-audit --no-fund --silent node-ble >"$results/npm.log" 2>&1) ||
    { echo "run-bench: npm install node-ble failed (see $results/npm.log)" >&2; peers_ready=false; }
fi

status=0
start=$(date +%s)
run_bench() { # name json
  echo "run-bench: $1" >&2
  # A benchmark that hangs (a discovery that never ends) is cut off, with
  # what it had written.
  local code=0
  timeout -k 10 1200 "$build/bench/vantle-bench" --only "$1" --json "$2" "${quick[@]}" \
    2> >(grep -v '^vantle-sim: serving' >&2) || code=$?
  [ "$code" -eq 0 ] || status=1
  # A process that ended without its report (cut off, or a crash) still
  # leaves a row that says so.
  if [ ! -s "$2" ]; then
    local why="vantle-bench ended with status $code and no report"
    [ "$code" -eq 124 ] && why="vantle-bench was cut off after 20 minutes"
    echo "run-bench: $1: ERROR: $why" >&2
    printf '[{"benchmark": "error", "row": "%s", "error": "%s"}]\n' "$1" "$why" >"$2"
  fi
}
# The connect rows, alone and beside the other devices, run in turns a few
# times: the machine's load moves one run's figures more than the other
# devices do, so the table shows the median of the rounds and their spread,
# and the ratio of each round pairs its two runs.  Odd rounds run alone
# first, even rounds beside first, so that a load that rises or falls over
# a round leans on both sides alike.
connect_rounds=5
for b in "${benches[@]}"; do
  case "$b" in
    peers|notify_peers|notify_stall) continue ;;
    connect_crowd) wanted connect && continue ;;
  esac
  case "$b" in
    connect|connect_crowd)
      for round in $(seq "$connect_rounds"); do
        order=(connect connect_crowd)
        [ $((round % 2)) -eq 0 ] && order=(connect_crowd connect)
        for name in "${order[@]}"; do
          wanted "$name" && run_bench "$name" "$results/bench-$name-$round.json"
        done
      done
      ;;
    *) run_bench "$b" "$results/bench-$b.json" ;;
  esac
done

# A peer script, when asked for and its peers are installed.
peer_script() { # name script args...
  local name=$1 script=$2
  shift 2
  wanted "$name" || return 0
  $peers_ready || { status=1; return 0; }
  echo "run-bench: $name" >&2
  /usr/bin/python3 "$here/$script" --build "$build" --node-modules "$node_dir/node_modules" "$@" || status=1
}
peer_script peers peers.py --sizes "$peer_sizes" --crowd-seconds "$crowd_seconds" --json "$results/peers.json"
peer_script notify_peers notify_peers.py --count "$notify_count" --json "$results/notify-peers.json"
peer_script notify_stall notify_stall.py --count "$stall_count" --json "$results/notify-stall.json"

echo
echo "Command: $invocation (./run bench runs bench/run-bench.sh build/bench); whole run $(( ($(date +%s) - start) / 60 )) min"
/usr/bin/python3 "$here/report.py" "$results" | tee "$results/table.md"
exit $status
