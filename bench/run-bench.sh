#!/usr/bin/env bash
# Runs every benchmark, each in a process of its own (so that one's memory
# does not show in another's), then the peers side by side, and prints one
# table.  Usage: bench/run-bench.sh BUILD_DIR [--quick]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: run-bench.sh BUILD_DIR [--quick]}" && pwd)
shift
quick=()
peer_seconds=5
if [ "${1:-}" = "--quick" ]; then quick=(--quick); peer_seconds=3; fi

results=$build/bench-results
rm -rf "$results"
mkdir -p "$results"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else echo "run-bench: '$*' needs root (or sudo)" >&2; return 1
  fi
}

# The peers: bleak from Debian, node-ble from npm into the build folder.
peers_ready=true
if ! dpkg-query -W -f='${Status}' python3-bleak 2>/dev/null | grep -q "install ok installed"; then
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends python3-bleak \
    >"$results/apt.log" 2>&1 || { echo "run-bench: python3-bleak not installed (see $results/apt.log)" >&2; peers_ready=false; }
fi
node_dir=$build/bench-node
if [ ! -d "$node_dir/node_modules/node-ble" ]; then
  mkdir -p "$node_dir"
  if ! command -v npm >/dev/null 2>&1; then
    echo "run-bench: npm missing; installing Debian's" >&2
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends npm \
      >>"$results/apt.log" 2>&1 || peers_ready=false
  fi
  (cd "$node_dir" && npm install --no-audit --no-fund --silent node-ble >"$results/npm.log" 2>&1) ||
    { echo "run-bench: npm install node-ble failed (see $results/npm.log)" >&2; peers_ready=false; }
fi

status=0
for b in floor throughput latency listing connect memory; do
  echo "run-bench: $b" >&2
  "$build/bench/vantle-bench" --only "$b" --json "$results/bench-$b.json" "${quick[@]}" \
    2> >(grep -v '^vantle-sim: serving' >&2) || status=1
done

if $peers_ready; then
  echo "run-bench: peers" >&2
  /usr/bin/python3 "$here/peers.py" --build "$build" --node-modules "$node_dir/node_modules" \
    --seconds "$peer_seconds" --json "$results/peers.json" || status=1
else
  status=1
fi

echo
echo "Command: ./run bench${quick:+ (bench/run-bench.sh --quick)}"
/usr/bin/python3 "$here/report.py" "$results" | tee "$results/table.md"
exit $status
