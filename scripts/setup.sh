#!/usr/bin/env bash
# Installs the Debian packages quoril needs (only those missing) and builds it in build/.
# Usage: scripts/setup.sh [extra cmake arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh build-essential cmake pkg-config python3.11-dev libssl-dev libboost-dev \
    libsystemd-dev media-types help2man dpkg-dev file openssl libgtest-dev libgmock-dev \
    python3-pytest python3-flask curl

cmake -S . -B build -DPython3_EXECUTABLE=/usr/bin/python3.11 "$@"
cmake --build build -j "$(nproc)"
