#!/usr/bin/env bash
# Installs what is missing, builds, and serves examples/ at http://127.0.0.1:8080/, with
# examples-lib/ (outside the root) on the scripts' import path.
# Extra arguments go to quoril-server (see build/quoril-server --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --serve
exec build/quoril-server --root examples --python-path examples-lib "$@"
