#!/usr/bin/env bash
# The Windows build (windows/): installs what is missing (mingw-w64, Wine), cross-builds the
# parts of quoril that need no interpreter, quoril.dll and their unit tests for i686 and x86_64
# with warnings as errors, checks the DLLs' export and import tables, and runs the x86_64 test
# program under Wine in a fresh prefix. The i686 test program is built but not run: that needs
# the i386 architecture and wine32, whose installation upgrades many of the machine's packages.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-packages.sh cmake make g++ googletest g++-mingw-w64-i686-posix \
    g++-mingw-w64-x86-64-posix wine wine64 -- --no-install-recommends

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

# The platform headers declare what Windows declares: the same checks against the Linux layer
# (the Windows builds below make them against the system headers).
g++ -std=c++17 -Wall -Wextra -Werror -I src -fsyntax-only windows/platform_headers.cpp

mkdir -p build-windows
for arch in i686 x86_64; do
    echo "== Windows build, $arch"
    cmake -S windows -B "build-windows/$arch" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-$arch.cmake" \
          -DQUORIL_WERROR=ON > "build-windows/$arch.configure.log" 2>&1 ||
        { cat "build-windows/$arch.configure.log"; exit 1; }
    cmake --build "build-windows/$arch" -j "$jobs"
done

# The names under the export table's name pointer table, one a line.
exported_names() {
    "$1-objdump" -p "$2" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p'
}
imported_dlls() {
    "$1-objdump" -p "$2" | sed -n 's/^\s*DLL Name: //p' | tr '[:lower:]' '[:upper:]' | sort
}
failures=0
for arch in i686 x86_64; do
    dll="build-windows/$arch/quoril.dll"
    exports=$(exported_names "$arch-w64-mingw32" "$dll" | sort | tr '\n' ' ')
    if [ "$exports" != "GetExtensionVersion HttpExtensionProc TerminateExtension " ]; then
        echo "FAIL: $dll exports: $exports"
        failures=$((failures + 1))
    fi
    imports=$(imported_dlls "$arch-w64-mingw32" "$dll" | tr '\n' ' ')
    if [ "$imports" != "ADVAPI32.DLL KERNEL32.DLL MSVCRT.DLL " ]; then
        echo "FAIL: $dll imports: $imports"
        failures=$((failures + 1))
    fi
done
[ "$failures" -eq 0 ] && echo "quoril.dll (i686, x86_64) exports exactly the three entry points, undecorated"

# A fresh 64-bit prefix; Wine's output always goes to files (its service processes would keep a
# pipe open until the wineserver ends).
prefix=$(mktemp -d /tmp/quoril-wine.XXXXXX)
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
    wineserver -k > /dev/null 2>&1 || true
    rm -rf "$prefix"
}
trap cleanup EXIT

log=build-windows/x86_64/wine-tests.log
wineboot -i > build-windows/x86_64/wineboot.log 2>&1
wineserver -w
status=0
(cd build-windows/x86_64 && timeout 900 wine quoril_windows_tests.exe > wine-tests.log 2>&1) || status=$?
# After a failure the clean-up ends whatever is left instead of waiting for it.
[ "$status" -ne 0 ] || wineserver -w
cat "$log"
if [ "$status" -ne 0 ]; then
    echo "FAIL: the Windows test program under Wine exited with $status"
    failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] || exit 1
echo "Windows build: all checks passed"
