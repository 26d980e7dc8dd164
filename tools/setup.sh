#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Does nothing when everything is present already. Waits for the package manager's lock
# (another installation may be running) instead of failing.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build ccache pkg-config
  python3-dev python3-numpy python3-pytest python3-scipy
  zlib1g-dev libboost-dev libeigen3-dev nlohmann-json3-dev
  libqhull-dev libgtest-dev libpolyclipping-dev libcgal-dev libgmp-dev libmpfr-dev
  # Peers the GDSII, OASIS and S-matrix tests compare against.
  klayout python3-scikit-rf
  # The writers' test traces their system calls.
  strace
)
# Peers for the benchmarks only; their absence is not an error.
optional=(python3-gdspy python3-shapely)
lock_wait=600
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${pkgs[@]}"; do installed "$p" || missing+=("$p"); done
missing_optional=()
for p in "${optional[@]}"; do installed "$p" || missing_optional+=("$p"); done
[ ${#missing[@]} -gt 0 ] || [ ${#missing_optional[@]} -gt 0 ] || exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
apt_get() { $sudo apt-get -o DPkg::Lock::Timeout=$lock_wait "$@"; }
# The lists lock of an update is not covered by the timeout on every apt release: retry.
# Only the optional peers missing: one attempt, so an offline build is not held up.
attempts=6
[ ${#missing[@]} -gt 0 ] || attempts=1
updated=0
for attempt in $(seq "$attempts"); do
  if apt_get update -qq; then updated=1; break; fi
  [ "$attempt" -lt "$attempts" ] || break
  echo "setup: package lists busy, retrying"; sleep 10
done
# Without fresh lists only the optional peers may be skipped.
[ "$updated" -eq 1 ] || [ ${#missing[@]} -eq 0 ] || { echo "setup: apt-get update failed" >&2; exit 1; }
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
for p in "${missing_optional[@]}"; do
  apt_get install -y -qq --no-install-recommends "$p" >/dev/null 2>&1 || echo "setup: optional $p not installed"
done
