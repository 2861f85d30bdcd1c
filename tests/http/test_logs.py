"""The access log's file and formats, its reopening on SIGUSR1, and the event log without syslog."""

import http.client
import json
import os
import re
import signal
import time

import pytest


def get(server, target, headers=None):
    conn = http.client.HTTPConnection(server.host, server.port, timeout=10)
    conn.request("GET", target, headers=headers or {})
    response = conn.getresponse()
    response.read()
    conn.close()
    return response


def wait_for_lines(path, count, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists():
            lines = path.read_text().splitlines()
            if len(lines) >= count:
                return lines
        time.sleep(0.05)
    return path.read_text().splitlines() if path.exists() else []


CLF = (r'(?P<remote>\S+) - - \[(?P<time>[^\]]+)\] "(?P<request>[^"]*)" (?P<status>\d{3}) '
       r'(?P<bytes>\d+|-)')
PARSERS = {
    "common": re.compile(CLF + r' (?P<duration_us>\d+)'),
    "combined": re.compile(CLF + r' "(?P<referer>[^"]*)" "(?P<user_agent>[^"]*)" '
                           r'(?P<duration_us>\d+)'),
}


@pytest.mark.parametrize("log_format", ["common", "combined", "json"])
def test_each_format_parses_back(start_server, site, tmp_path, log_format):
    log = tmp_path / "access.log"
    server = start_server(site, "--access-log", str(log), "--access-log-format", log_format)
    get(server, "/slow.py?ms=60", {"Referer": "http://example.org/a\"b", "User-Agent": "tester/1"})
    get(server, "/sub/notes.txt")
    lines = wait_for_lines(log, 2)
    if log_format == "json":
        records = [json.loads(line) for line in lines]
    else:
        records = [PARSERS[log_format].fullmatch(line).groupdict() for line in lines]
    # Each line is written once its response is out: the two may come in either order.
    first, second = sorted(records, key=lambda r: not r["request"].startswith("GET /slow.py"))
    assert first["remote"] == "127.0.0.1"
    assert first["request"] == "GET /slow.py?ms=60 HTTP/1.1"
    assert int(first["status"]) == 200 and int(second["status"]) == 200
    assert int(second["bytes"]) == len((site / "sub" / "notes.txt").read_bytes())
    assert int(first["duration_us"]) >= 60000 > int(second["duration_us"])
    if log_format == "json":
        assert first["referer"] == 'http://example.org/a"b' and first["user_agent"] == "tester/1"
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", first["time"])
    elif log_format == "combined":
        assert first["referer"] == "http://example.org/a\\x22b"
        assert first["user_agent"] == "tester/1" and second["referer"] == "-"


def test_sigusr1_reopens_the_access_log(start_server, site, tmp_path):
    log = tmp_path / "access.log"
    server = start_server(site, "--access-log", str(log))
    get(server, "/app.py?first")
    assert len(wait_for_lines(log, 1)) == 1
    rotated = tmp_path / "access.log.1"
    os.rename(log, rotated)
    get(server, "/app.py?second")  # still written to the moved file
    assert len(wait_for_lines(rotated, 2)) == 2
    server.proc.send_signal(signal.SIGUSR1)
    deadline = time.monotonic() + 10
    while not log.exists() and time.monotonic() < deadline:
        time.sleep(0.02)
    get(server, "/app.py?third")
    assert [l.split('"')[1] for l in wait_for_lines(rotated, 2)] == \
        ["GET /app.py?first HTTP/1.1", "GET /app.py?second HTTP/1.1"]
    assert [l.split('"')[1] for l in wait_for_lines(log, 1)] == ["GET /app.py?third HTTP/1.1"]
    assert server.access_lines() == []  # nothing on standard output


def test_unwritable_access_log_is_reported(build_dir, test_extension, site):
    import subprocess
    out = subprocess.run([str(build_dir / "quoril-server"), "--root", str(site), "--listen",
                          "127.0.0.1:0", "--extension", str(test_extension), "--access-log",
                          "/nonexistent/dir/access.log"], capture_output=True, text=True,
                         timeout=10)
    assert out.returncode == 1 and "/nonexistent/dir/access.log" in out.stderr


@pytest.mark.skipif(os.path.exists("/dev/log"), reason="a syslog daemon listens on /dev/log")
def test_events_go_to_standard_error_without_syslog(build_dir, real_extension, start_server,
                                                    tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    server = start_server(root, extension=real_extension)
    assert get(server, "/missing.py").status == 404
    assert server.wait_for_output(lambda line: line.startswith("quoril: ") and "missing.py" in line,
                                  stream="err")
