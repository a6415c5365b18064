# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Root and Debian packages for the project's scripts (run, bench/run-bench.sh,
# e2e/run-e2e.sh), which source this file.  Each keeps its own package list and
# messages; the sourcing script names itself in $script_name, the prefix of the
# messages written here.  Nothing here reads stdin: CI runs these as root with
# none.
: "${script_name:?the sourcing script names itself in script_name}"

# as_root COMMAND...: runs COMMAND as root, directly when we are root, else
# with sudo.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else echo "$script_name: '$*' needs root (or sudo)" >&2; return 1
  fi
}

# missing_packages PACKAGE...: prints those of the Debian packages that are not
# installed, one a line.
missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

# apt_install PACKAGE...: installs the Debian packages without a question,
# after one apt-get update per process.  Another apt may hold the lock: both
# wait up to ten minutes for it.
apt_updated=false
apt_install() {
  if ! $apt_updated; then
    as_root apt-get -o DPkg::Lock::Timeout=600 update -q || return
    apt_updated=true
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 \
    install -y -q --no-install-recommends "$@"
}
