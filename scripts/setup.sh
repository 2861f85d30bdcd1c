#!/usr/bin/env bash
# Installs the Debian packages quoril needs (only those missing) and builds it in build/.
# Usage: scripts/setup.sh [--serve] [extra cmake arguments]
# --serve: only what serving needs: the packages of the server and the extension, and those two
# targets (no test programs), so that a first start is quick.
set -euo pipefail
cd "$(dirname "$0")/.."

serve=0
if [ "${1:-}" = "--serve" ]; then
    serve=1
    shift
fi
packages=(build-essential cmake pkg-config python3.11-dev libssl-dev libboost-dev libsystemd-dev
          media-types)
# The examples include a Flask application.
serve_packages=(python3-flask)
jobs=$(nproc)
if [ "$serve" -eq 1 ]; then
    scripts/install-packages.sh "${packages[@]}" "${serve_packages[@]}"
    cmake -S . -B build -DPython3_EXECUTABLE=/usr/bin/python3.11 -DQUORIL_BUILD_TESTS=OFF "$@"
    cmake --build build -j "$jobs" --target quoril-server quoril
    exit 0
fi
# The tests also need real frameworks, curl and openssl, groff for the man page; the package test
# man-db and dpkg-dev.
scripts/install-packages.sh "${packages[@]}" "${serve_packages[@]}" libgtest-dev libgmock-dev \
    python3-pytest python3-django curl openssl groff-base man-db dpkg-dev file

cmake -S . -B build -DPython3_EXECUTABLE=/usr/bin/python3.11 -DQUORIL_BUILD_TESTS=ON "$@"
cmake --build build -j "$jobs"
