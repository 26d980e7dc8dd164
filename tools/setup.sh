#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Does nothing when everything is present already.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build ccache pkg-config
  python3-dev python3-numpy python3-pytest python3-scipy
  zlib1g-dev libboost-dev libeigen3-dev nlohmann-json3-dev
  libqhull-dev libgtest-dev libpolyclipping-dev libcgal-dev libgmp-dev libmpfr-dev
)
optional=(python3-gdspy)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# Peers for the benchmarks only; their absence is not an error.
for p in "${optional[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$p" >/dev/null 2>&1 || echo "setup: optional $p not installed"
  fi
done
