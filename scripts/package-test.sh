#!/usr/bin/env bash
# Builds the Debian package in build-package/ (installation prefix /usr, no test programs), so that
# the developer's build/ keeps its own configuration; checks it with lintian, installs it with
# dpkg -i, rates the installed unit with systemd-analyze security, starts the installed server on a
# free port with a script from a temporary root, checks its answers, rotates its log with the
# installed logrotate file, then purges the package again. Needs root (or sudo) for dpkg.
set -euo pipefail
cd "$(dirname "$0")/.."
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

build=build-package
cmake -S . -B "$build" -DPython3_EXECUTABLE=/usr/bin/python3.11 -DCMAKE_INSTALL_PREFIX=/usr \
      -DQUORIL_BUILD_TESTS=OFF > /dev/null
cmake --build "$build" -j "$(nproc)" > /dev/null
(cd "$build" && cpack -G DEB > /dev/null 2>&1) || (cd "$build" && cpack -G DEB)
deb=$(ls "$build"/quoril-server_*.deb)
echo "== $deb: $(dpkg-deb --field "$deb" Depends)"
scripts/install-packages.sh lintian logrotate
# No error and no warning but those the package overrides (packaging/lintian-overrides says why).
if ! lint=$(lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2>&1); then
    echo "FAIL: lintian on $deb:"
    echo "$lint"
    exit 1
fi
grep -v "^running with root" <<< "$lint" || true

work=$(mktemp -d /tmp/quoril-package.XXXXXX)
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2> /dev/null || true
    $sudo dpkg --purge quoril-server > /dev/null 2>&1 || true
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
url="http://127.0.0.1:$port"
status=0
# The installed server on the port, with the arguments after the first two, its output in $1;
# back once the path $2 answers.
start_server() {
    local log=$1 ready=$2
    shift 2
    /usr/bin/quoril-server "$@" --listen "127.0.0.1:$port" > "$log" 2>&1 &
    pid=$!
    for _ in $(seq 100); do
        curl -s -o /dev/null "$url$ready" && break
        sleep 0.1
    done
}
# Stopped as systemd stops it; a non-zero exit is kept in status.
stop_server() {
    kill -TERM "$pid"
    wait "$pid" || status=$?
    pid=""
}

if command -v systemd-analyze > /dev/null; then
    systemd-analyze verify /lib/systemd/system/quoril-server.service \
        /lib/systemd/system/quoril-server.socket
    # The unit's exposure, as systemd rates it: at most 3.0 (below 2.0 is "OK").
    rating=$(systemd-analyze security --offline=true /lib/systemd/system/quoril-server.service 2>&1 |
             sed -n 's/.*Overall exposure level for quoril-server.service: \([0-9.]*\).*/\1/p')
    echo "== systemd-analyze security: quoril-server.service rated ${rating:-?}"
    awk -v r="$rating" 'BEGIN { exit !(r != "" && r <= 3.0) }' ||
        { echo "FAIL: the unit's exposure is above 3.0"; exit 1; }
fi
# Enabled as Debian enables a service; both files of /etc kept over upgrades.
[ -L /etc/systemd/system/multi-user.target.wants/quoril-server.service ] ||
    { echo "FAIL: the unit is not enabled"; exit 1; }
conffiles=$(dpkg-query -W -f='${Conffiles}' quoril-server)
for file in /etc/quoril/quoril-server.conf /etc/logrotate.d/quoril-server; do
    grep -q " $file " <<< "$conffiles" || { echo "FAIL: $file is not a conffile"; exit 1; }
done
doc=/usr/share/doc/quoril-server
head -1 "$doc/copyright" | grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ||
    { echo "FAIL: $doc/copyright is not machine-readable"; exit 1; }
zcat "$doc/changelog.Debian.gz" | head -1 | grep -q "^quoril-server ($(dpkg-query -W -f='${Version}' quoril-server))" ||
    { echo "FAIL: $doc/changelog.Debian.gz does not start with this version"; exit 1; }
[ -s "$doc/README.md" ] || { echo "FAIL: no $doc/README.md"; exit 1; }
# The installed server finds the installed extension by itself.
/usr/bin/quoril-server --version
# The installed man page renders, with each of its sections.
page=$(MANWIDTH=100 man -l "$(man -w quoril-server)" 2> "$work/man.err")
[ ! -s "$work/man.err" ] || { echo "FAIL: man -l warns:"; cat "$work/man.err"; exit 1; }
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "CONFIGURATION FILE" SIGNALS FILES ENVIRONMENT \
               "EXIT STATUS" EXAMPLES; do
    grep -qx "$section" <<< "$page" || { echo "FAIL: the man page has no $section"; exit 1; }
done
start_server "$work/server.log" /page.txt --root "$work/root"
body=$(curl -sf "$url/hello.py")
static=$(curl -sf "$url/page.txt")
stop_server
# The installed configuration serves the installed examples, their import folder included.
start_server "$work/examples.log" / --config /etc/quoril/quoril-server.conf --quiet
helper=$(curl -s -o /dev/null -w "%{http_code}" "$url/helper.py")
stop_server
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

# The installed logrotate file, pointed at a folder of the test's and at this server instead of
# the service: the log moves, SIGUSR1 makes the server write a new one under the old name.
mkdir "$work/logs"
sed -e "s#/var/log/quoril/#$work/logs/#" -e "s#systemctl kill .*#kill -USR1 \$(cat $work/pid)#" \
    /etc/logrotate.d/quoril-server > "$work/logrotate.conf"
grep -q "kill -USR1" "$work/logrotate.conf" || { echo "FAIL: no postrotate signal"; exit 1; }
start_server "$work/rotate.log" "/page.txt?before" --root "$work/root" \
    --access-log "$work/logs/access.log"
echo "$pid" > "$work/pid"
logrotate --force --state "$work/logrotate.state" "$work/logrotate.conf"
for _ in $(seq 50); do
    [ -e "$work/logs/access.log" ] && break
    sleep 0.1
done
sleep 0.3
curl -sf -o /dev/null "$url/page.txt?after"
sleep 0.3
stop_server
if ! grep -q "page.txt?before" "$work/logs/access.log.1" ||
   ! grep -q "page.txt?after" "$work/logs/access.log" || [ "$status" -ne 0 ]; then
    echo "FAIL: the rotated access log: $(ls "$work/logs")"
    cat "$work/rotate.log"
    exit 1
fi

$sudo dpkg --purge quoril-server > /dev/null
if [ -e /usr/bin/quoril-server ] || [ -e /etc/quoril/quoril-server.conf ] ||
   [ -e /etc/logrotate.d/quoril-server ] ||
   [ -L /etc/systemd/system/multi-user.target.wants/quoril-server.service ]; then
    echo "FAIL: the package left files behind"
    exit 1
fi
echo "Debian package: lintian-clean, unit rated $rating, installed, served a script, a file and the installed examples, rotated its log, purged"
