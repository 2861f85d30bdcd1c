"""The access log's file and formats, its reopening on SIGUSR1, and the event log without syslog."""

import http.client
import os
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
