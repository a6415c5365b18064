# SPDX-License-Identifier: MIT
# Waits of the end-to-end rig that both sides share: the host's script
# (run-e2e.sh) and the guest's (guest.sh) source this file.  Deadlines are in
# seconds.

# The timer of the wait that runs now, if one does: a script ended by a
# signal in the middle of a wait kills it on its way out.
wait_timer=

# Waits until PID, a background job of this shell, ends (bash's wait is told
# by its exit), or SECONDS pass; true when it ended, and it is reaped then.
wait_child() { # pid seconds
  local ended=
  sleep "$(($2 > 0 ? $2 : 0))" &
  wait_timer=$!
  wait -n -p ended "$1" "$wait_timer" 2>/dev/null || true
  kill "$wait_timer" 2>/dev/null || true
  wait "$wait_timer" 2>/dev/null || true
  wait_timer=
  [ "$ended" = "$1" ]
}
