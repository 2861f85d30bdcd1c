"""The request queue limit: with every worker busy, script requests beyond --max-queue, or
waiting longer than --queue-timeout, get 503 with Retry-After; other URLs are not held up."""

import shutil
import socket
import time

import pytest

from conftest import RawClient, ServerProcess, request, wait_for_report

SLEEPERS = 300
SLEEP_MS = 2500


def open_sleepers(server, target, count=SLEEPERS):
    socks = []
    for _ in range(count):
        s = socket.create_connection((server.host, server.port), timeout=20)
        s.sendall(request("GET", target))
        socks.append(s)
    return socks


def status_of(sock):
    data = b""
    while b"\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return None
        data += chunk
    return int(data.split(b" ", 2)[1])


def timed(server, target):
    start = time.monotonic()
    with RawClient(server) as c:
        c.send(request("GET", target))
        r = c.read_response()
    return r, time.monotonic() - start


def started(report, marker):
    return report.read_text().count(marker) if report.exists() else 0


def fill_workers(server, target, workers, report, marker, batch=8):
    """Opens one sleeper per worker, a few at a time, until every worker has one; counting a
    request as waiting ends only when a worker takes it up, so a burst would fill the queue."""
    socks = []
    while len(socks) < workers:
        socks += open_sleepers(server, target, min(batch, workers - len(socks)))
        deadline = time.monotonic() + 10
        while started(report, marker) < len(socks):
            assert time.monotonic() < deadline, (started(report, marker), len(socks))
            time.sleep(0.01)
    return socks


def test_a_request_waiting_past_the_queue_time_out_gets_503(start_server, site):
    server = start_server(site, "--queue-timeout", "0.5", "--quiet")
    socks = open_sleepers(server, "/slow.py?ms=3000", count=32)
    try:
        time.sleep(0.2)  # the 32 workers have them
        r, took = timed(server, "/vars.py")
        assert r.status == 503 and 0.4 < took < 2, (r.status, took)
        assert r.header("Retry-After") == "1"
        assert r.header("Connection") is None, "the connection stays usable"
    finally:
        for s in socks:
            s.close()


@pytest.fixture
def sleeping_root(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    (root / "sleep.py").write_text(
        "import os, time\n"
        "def application(environ, start_response):\n"
        "    with open(os.environ['QUORIL_TEST_REPORT'], 'a') as report:\n"
        "        report.write('sleeping\\n')\n"
        f"    time.sleep({SLEEP_MS / 1000})\n"
        "    start_response('200 OK', [('Content-Type', 'text/plain')])\n"
        "    return [b'slept']\n")
    # Half a second asleep, with no report: for many requests at once.
    (root / "nap.py").write_text(
        "import time\n"
        "def application(environ, start_response):\n"
        "    time.sleep(0.5)\n"
        "    start_response('200 OK', [('Content-Type', 'text/plain')])\n"
        "    return [b'rested']\n")
    hello = ("def application(environ, start_response):\n"
             "    start_response('200 OK', [('Content-Type', 'text/plain')])\n"
             "    return [b'hello']\n")
    (root / "hello.py").write_text(hello)
    (root / "sub").mkdir()
    (root / "sub" / "index.py").write_text(hello)
    return root


@pytest.fixture
def fixture_value(request):
    return request.getfixturevalue


@pytest.mark.parametrize("extension, root, workers, max_queue, sleeper, marker, script", [
    # The stand-in extension has 32 workers, the real one 255.
    ("test_extension", "site", 32, 10, f"/slow.py?ms={SLEEP_MS}", "slow started", "/vars.py"),
    ("real_extension", "sleeping_root", 255, 20, "/sleep.py", "sleeping", "/hello.py"),
], ids=["stand-in extension", "real extension"])
def test_busy_workers_give_other_script_requests_a_quick_503_and_other_urls_stay_fast(
        fixture_value, start_server, tmp_path, extension, root, workers, max_queue, sleeper,
        marker, script):
    report = tmp_path / "report.txt"
    server = start_server(fixture_value(root), "--max-queue", str(max_queue),
                          "--queue-timeout", "1", "--quiet",
                          extension=fixture_value(extension),
                          env={"QUORIL_TEST_REPORT": str(report)})
    assert timed(server, script)[0].status == 200
    # 300 sleepers fill the workers; max_queue more may wait.
    socks = fill_workers(server, sleeper, workers, report, marker)
    try:
        start = time.monotonic()
        socks += open_sleepers(server, sleeper, SLEEPERS - workers)
        r, took = timed(server, script)
        assert r.status == 503 and took < 0.5, (r.status, took)
        assert r.header("Retry-After") == "1"
        # An upload waiting for "100 Continue" is told at once instead, and never sends its body.
        with RawClient(server) as c:
            c.send(request("POST", script, [("Content-Length", 10 ** 6),
                                            ("Expect", "100-continue")]))
            r = c.read_response(skip_interim=False)
            assert r.status == 503 and r.header("Connection") == "close"
        for target, status in (("/missing", 404), ("/sub", 301)):
            r, took = timed(server, target)
            assert r.status == status and took < 0.5, (target, r.status, took)

        waiting = socks[workers:workers + max_queue]
        for s in waiting:
            assert status_of(s) == 503
        # Those that waited got their 503 at the time-out, long before a worker was free.
        assert time.monotonic() - start < SLEEP_MS / 1000 - 0.2
        statuses = [status_of(s) for s in socks[:workers] + socks[workers + max_queue:]]
        assert statuses.count(200) == workers, statuses
        assert statuses.count(503) == SLEEPERS - workers - max_queue, statuses
    finally:
        for s in socks:
            s.close()
    # Once the workers are free again, scripts are served; the requests given up on never ran.
    deadline = time.monotonic() + 15
    while timed(server, script)[0].status != 200:
        assert time.monotonic() < deadline
        time.sleep(0.1)
    assert started(report, marker) == workers
    if extension == "test_extension":
        # The stand-in reports the requests it was told were given up: at least those that
        # waited (more if some of the rest were dispatched only after those had left the queue).
        assert wait_for_report(report, lambda l: started(report, "given up slow") >= max_queue)


def test_workers_that_sleep_let_the_others_run(build_dir, real_extension, sleeping_root):
    """One worker at a time runs Python, but one that sleeps lets the next one go: 40 requests
    that each sleep half a second end together, not one after another."""
    server = ServerProcess(build_dir / "quoril-server", sleeping_root, real_extension,
                           ["--quiet"])
    try:
        assert timed(server, "/hello.py")[0].body == b"hello"
        start = time.monotonic()
        socks = open_sleepers(server, "/nap.py", count=40)
        try:
            statuses = [status_of(s) for s in socks]
            took = time.monotonic() - start
        finally:
            for s in socks:
                s.close()
        assert statuses == [200] * 40
        assert took < 1.5, took
    finally:
        server.shutdown()


def test_a_burst_that_idle_workers_can_take_is_served_whole(build_dir, real_extension,
                                                            sleeping_root):
    """Requests that only wait for an idle worker to wake do not count against --max-queue:
    200 half-second requests at once, fewer than the 255 workers, are all served."""
    server = ServerProcess(build_dir / "quoril-server", sleeping_root, real_extension,
                           ["--quiet", "--max-queue", "10"])
    try:
        assert timed(server, "/hello.py")[0].body == b"hello"
        socks = open_sleepers(server, "/nap.py", count=200)
        try:
            statuses = [status_of(s) for s in socks]
        finally:
            for s in socks:
                s.close()
        assert statuses.count(200) == 200, statuses.count(503)
    finally:
        server.shutdown()
