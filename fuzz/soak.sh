#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Long soak of the UUID fuzz target, for runs outside CI.
#
#   fuzz/soak.sh [RUNS]          default 10000000 executions
#
# Builds fuzz_uuid with clang into $SOAK_BUILD_DIR (default build/fuzz-soak),
# grows a working corpus there from fuzz/corpus/uuid (kept between soaks),
# and writes any crashing input to $SOAK_BUILD_DIR/soak-artifacts/.  Exits
# non-zero on a finding.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-10000000}
dir=${SOAK_BUILD_DIR:-$root/build/fuzz-soak}

CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANTLE_BUILD_FUZZ=ON -DVANTLE_BUILD_TESTS=OFF -DVANTLE_BUILD_TOOLS=OFF >/dev/null
cmake --build "$dir" --target fuzz_uuid >/dev/null

corpus=$dir/soak-corpus
artifacts=$dir/soak-artifacts
mkdir -p "$corpus" "$artifacts"
cp -r "$root/fuzz/corpus/uuid/." "$corpus/"

log=$dir/soak.log
echo "soak: $runs executions, corpus $corpus, log $log"
status=0
"$dir/fuzz/fuzz_uuid" -runs="$runs" -max_len=96 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || status=$?

grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$log" || true
if [ "$status" -ne 0 ]; then
  echo "soak: finding (exit $status); see $log and $artifacts/" >&2
  tail -n 30 "$log" >&2
fi
exit "$status"
