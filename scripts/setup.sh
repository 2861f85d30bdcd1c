#!/usr/bin/env bash
# Installs the Debian packages quoril needs (only those missing) and builds it in build/.
# Usage: scripts/setup.sh [extra cmake arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake python3.11-dev libssl-dev libboost-dev libgtest-dev libgmock-dev
          python3-pytest python3-flask curl)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi

cmake -S . -B build -DPython3_EXECUTABLE=/usr/bin/python3.11 "$@"
cmake --build build -j "$(nproc)"
