#!/usr/bin/env bash
# Builds the Debian package in build-package/ (installation prefix /usr, no test programs), so that
# the developer's build/ keeps its own configuration; installs it with dpkg -i, starts the
# installed server on a free port with a script from a temporary root, checks its answers, then
# removes the package again. Needs root (or sudo) for dpkg.
set -euo pipefail
cd "$(dirname "$0")/.."
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

build=build-package
cmake -S . -B "$build" -DPython3_EXECUTABLE=/usr/bin/python3.11 -DCMAKE_INSTALL_PREFIX=/usr \
      -DQUORIL_BUILD_TESTS=OFF > /dev/null
cmake --build "$build" -j "$(nproc)" > /dev/null
(cd "$build" && cpack -G DEB > /dev/null 2>&1) || (cd "$build" && cpack -G DEB)
deb=$(ls "$build"/quoril_*.deb)
echo "== $deb: $(dpkg-deb --field "$deb" Depends)"

work=$(mktemp -d /tmp/quoril-package.XXXXXX)
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2> /dev/null || true
    $sudo dpkg --purge quoril > /dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
$sudo dpkg -i "$deb" > /dev/null

mkdir "$work/root"
chmod 755 "$work" "$work/root"
cat > "$work/root/hello.py" << 'PY'
def application(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"hello from the installed quoril\n"]
PY
echo "static" > "$work/root/page.txt"
port=$(/usr/bin/python3.11 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

if command -v systemd-analyze > /dev/null; then
    systemd-analyze verify /lib/systemd/system/quoril-server.service \
        /lib/systemd/system/quoril-server.socket
fi
# The installed server finds the installed extension by itself.
/usr/bin/quoril-server --version
# The installed man page renders, with each of its sections.
page=$(MANWIDTH=100 man -l "$(man -w quoril-server)" 2> "$work/man.err")
[ ! -s "$work/man.err" ] || { echo "FAIL: man -l warns:"; cat "$work/man.err"; exit 1; }
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "CONFIGURATION FILE" SIGNALS FILES ENVIRONMENT \
               "EXIT STATUS" EXAMPLES; do
    grep -qx "$section" <<< "$page" || { echo "FAIL: the man page has no $section"; exit 1; }
done
/usr/bin/quoril-server --root "$work/root" --listen "127.0.0.1:$port" > "$work/server.log" 2>&1 &
pid=$!
url="http://127.0.0.1:$port"
for _ in $(seq 100); do
    curl -s -o /dev/null "$url/page.txt" && break
    sleep 0.1
done
body=$(curl -sf "$url/hello.py")
static=$(curl -sf "$url/page.txt")
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
# The installed configuration serves the installed examples, their import folder included.
/usr/bin/quoril-server --config /etc/quoril/quoril-server.conf --listen "127.0.0.1:$port" \
    --quiet > "$work/examples.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
    curl -s -o /dev/null "$url/" && break
    sleep 0.1
done
helper=$(curl -s -o /dev/null -w "%{http_code}" "$url/helper.py")
kill -TERM "$pid"
wait "$pid" || status=$?
pid=""
if [ "$helper" != "200" ]; then
    echo "FAIL: the installed examples answered /helper.py with $helper"
    cat "$work/examples.log"
    exit 1
fi
if [ "$body" != "hello from the installed quoril" ] || [ "$static" != "static" ] || [ "$status" -ne 0 ]; then
    echo "FAIL: the installed server answered '$body' / '$static', exit status $status"
    cat "$work/server.log"
    exit 1
fi
$sudo dpkg --purge quoril > /dev/null
if [ -e /usr/bin/quoril-server ] || [ -e /etc/quoril/quoril-server.conf ]; then
    echo "FAIL: the package left files behind"
    exit 1
fi
echo "Debian package: installed, served a script, a file and the installed examples, removed"
