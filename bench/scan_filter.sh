#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What handing `vantle scan --service` to BlueZ's discovery filter saves in
# a crowd: 200 nameless devices changing their RSSI every 20 ms, 100 named
# ones every 100 ms, and 10 heart-rate straps (UUID 180d, named "strap N")
# among them.  Two scans show the same ten straps:
#   service  vantle scan --service 180d  (BlueZ filters: the crowd is never
#            created, and sends nothing)
#   name     vantle scan --name strap    (the CLI filters: every device of
#            the crowd is created and announced, and the CLI hears it all)
# Each row: CPU time (user + system) of the CLI, of the simulator and of the
# bus daemon during the scan, and the devices shown; the median of RUNS
# runs, with their range.  The simulator runs through `vantle-sim --
# COMMAND` on a private bus.
#
# Usage: bench/scan_filter.sh BUILD_DIR [SECONDS] [RUNS]   (default 10 s, 3 runs)
set -euo pipefail

build=$(cd "${1:?usage: scan_filter.sh BUILD_DIR [SECONDS] [RUNS]}" && pwd)
seconds=${2:-10}
runs=${3:-3}
sim=$build/tools/vantle-sim/vantle-sim
cli=$build/tools/vantle/vantle
for p in "$sim" "$cli"; do
  [ -x "$p" ] || { echo "scan_filter: $p is missing; build first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/vantle-scan-filter-XXXXXX)
trap 'rm -rf "$work"' EXIT
scenario=$work/crowd.ini
{
  for i in $(seq 0 199); do
    printf '[device nameless%d]\naddress=50:00:00:00:%02X:%02X\nrssi=-70\nrssi-interval=0.02\n\n' \
      "$i" $((i / 256)) $((i % 256))
  done
  for i in $(seq 0 99); do
    printf '[device named%d]\naddress=51:00:00:00:%02X:%02X\nname=crowd %d\nrssi=-65\nrssi-interval=0.1\n\n' \
      "$i" $((i / 256)) $((i % 256)) "$i"
  done
  for i in $(seq 0 9); do
    printf '[device strap%d]\naddress=52:00:00:00:00:%02X\nname=strap %d\nrssi=-60\nrssi-interval=0.1\nuuids=180d\n\n' \
      "$i" "$i" "$i"
  done
} >"$scenario"

# Run inside `vantle-sim -- ...`: $PPID is the simulator, its child the
# bus daemon.  Prints "cli_ms sim_ms bus_ms shown".
cat >"$work/one.sh" <<'ONE'
#!/usr/bin/env bash
set -euo pipefail
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
sim=$PPID
bus=$(pgrep -P "$sim" dbus-daemon)
s0=$(ticks "$sim"); b0=$(ticks "$bus")
/usr/bin/time -f '%U %S' -o "$WORK/time" "$CLI" scan --seconds "$SECONDS_" "$@" >"$WORK/out"
s1=$(ticks "$sim"); b1=$(ticks "$bus")
read -r user system <"$WORK/time"
awk -v u="$user" -v s="$system" -v ds=$((s1 - s0)) -v db=$((b1 - b0)) -v hz="$hz" -v n="$(grep -c . "$WORK/out")" \
  'BEGIN { printf "%d %d %d %d\n", (u + s) * 1000, ds * 1000 / hz, db * 1000 / hz, n }'
ONE
chmod +x "$work/one.sh"

median_range() { # values...: "median (min-max)"
  printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {printf "%d (%d-%d)", v[int((NR + 1) / 2)], v[1], v[NR]}'
}

echo "commit $(git -C "$(dirname "$0")" rev-parse --short HEAD 2>/dev/null || echo unknown), $(nproc) cpus," \
  "load $(cut -d' ' -f1-3 /proc/loadavg), $seconds s scans, $runs runs"
printf '%-8s %-18s %-18s %-18s %s\n' mode "CLI CPU ms" "simulator CPU ms" "bus daemon CPU ms" shown
for mode in service name; do
  case $mode in
    service) args=(--service 180d) ;;
    name) args=(--name strap) ;;
  esac
  cli_ms=() sim_ms=() bus_ms=() shown=()
  for _ in $(seq "$runs"); do
    read -r c s b n < <(WORK=$work CLI=$cli SECONDS_=$seconds "$sim" --scenario "$scenario" -- "$work/one.sh" "${args[@]}")
    cli_ms+=("$c") sim_ms+=("$s") bus_ms+=("$b") shown+=("$n")
  done
  printf '%-8s %-18s %-18s %-18s %s\n' "$mode" "$(median_range "${cli_ms[@]}")" "$(median_range "${sim_ms[@]}")" \
    "$(median_range "${bus_ms[@]}")" "$(median_range "${shown[@]}")"
done
