#!/usr/bin/env bash
# Installs those of the named Debian packages that are missing (apt-get update first, since a
# fresh machine has no package lists); sudo when not root. Nothing happens when all are there.
# Usage: scripts/install-packages.sh PACKAGE... [-- APT-GET-INSTALL-OPTION...]
set -euo pipefail
packages=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do packages+=("$1"); shift; done
[ $# -gt 0 ] && shift
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=600 "$@" \
    "${missing[@]}"
