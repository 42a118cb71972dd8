#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, only those
# that are missing. Uses sudo when not run as root.
set -euo pipefail

# gfortran brings libgfortran.a, which the LAPACK inside OpenBLAS's static
# archive is linked with.
packages=(cmake ninja-build g++ gfortran pkg-config python3 libopenblas-serial-dev libxc-dev
          libzstd-dev libgtest-dev libbenchmark-dev)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
