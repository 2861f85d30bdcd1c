"""No client and no script can stall, wedge or outlast the server (libquoril.so, real scripts)."""

import os
import signal
import statistics
import threading
import time

import pytest

from conftest import RawClient, ServerProcess, exchange, request, wait_for_report

MIB = 1024 * 1024

# What endless.py and bulk.py share: each tells the test (QUORIL_TEST_REPORT) when it starts
# and when its finally has run.
REPORTER = """
import os

def report(text):
    with open(os.environ["QUORIL_TEST_REPORT"], "a") as f:
        f.write(text + "\\n")
"""

SCRIPTS = {
    "hello.py": """
def application(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", "6")])
    return [b"hello\\n"]
""",
    "echo.py": """
def application(environ, start_response):
    length = int(environ.get("CONTENT_LENGTH") or 0)
    body = environ["wsgi.input"].read(length) if length else b""
    start_response("200 OK", [("Content-Length", str(len(body)))])
    return [body]
""",
    "lines.py": """
def application(environ, start_response):
    lines = list(environ["wsgi.input"])
    body = b"%d %d" % (len(lines), sum(map(len, lines)))
    start_response("200 OK", [("Content-Length", str(len(body)))])
    return [body]
""",
    # Yields 64 KiB pieces until the client goes.
    "endless.py": REPORTER + """
def application(environ, start_response):
    name = environ.get("QUERY_STRING", "")
    start_response("200 OK", [("Content-Type", "application/octet-stream")])
    report("started " + name)
    chunk = b"e" * 65536
    try:
        while True:
            yield chunk
    finally:
        report("closed " + name)
""",
    # One write far larger than the socket takes at once.
    "bulk.py": REPORTER + """
def application(environ, start_response):
    name = environ.get("QUERY_STRING", "")
    body = b"b" * (16 * 1024 * 1024)
    start_response("200 OK", [("Content-Length", str(len(body)))])
    report("started " + name)
    try:
        yield body
    finally:
        report("closed " + name)
""",
    # 8 MiB of a known pattern in 64 KiB pieces, for clients slower than the script.
    "big.py": REPORTER + """
def application(environ, start_response):
    name = environ.get("QUERY_STRING", "")
    piece = bytes(range(256)) * 256
    start_response("200 OK", [("Content-Length", str(128 * len(piece)))])
    try:
        for _ in range(128):
            yield piece
        report("done " + name)
    finally:
        report("closed " + name)
""",
    "bad_header.py": """
def application(environ, start_response):
    start_response("200 OK", [("Set-Cookie: session=attacker; x", "1")])
    return [b"never"]
""",
}


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    return tmp_path_factory.mktemp("report") / "report.txt"


def write_scripts(root, names=None):
    root.mkdir(parents=True, exist_ok=True)
    for name, text in SCRIPTS.items():
        if names is None or name in names:
            (root / name).write_text(text)
    return root


@pytest.fixture(scope="module")
def server(build_dir, real_extension, tmp_path_factory, report):
    root = write_scripts(tmp_path_factory.mktemp("reliability") / "root")
    s = ServerProcess(build_dir / "quoril-server", root, real_extension,
                      ["--quiet", "--send-timeout", "5", "--body-timeout", "5"],
                      {"QUORIL_TEST_REPORT": str(report)})
    yield s
    s.shutdown()


def latencies(server, count=10):
    times = []
    for _ in range(count):
        start = time.monotonic()
        response, data = exchange(server, "GET", "/hello.py")
        times.append(time.monotonic() - start)
        assert (response.status, data) == (200, b"hello\n")
    return times


@pytest.mark.parametrize("script", ["endless", "bulk"])
def test_a_response_is_closed_when_its_clients_hang_up(server, report, script):
    clients = []
    for i in range(3):
        c = RawClient(server)
        c.send(request("GET", f"/{script}.py?{script}{i}"))
        clients.append(c)
    for c in clients:
        received = 0
        while received < MIB:
            received += len(c.sock.recv(65536))
    hung_up = time.monotonic()
    for c in clients:
        c.close()
    for i in range(3):
        assert wait_for_report(report, lambda line: line == f"closed {script}{i}", timeout=1.0), i
    assert time.monotonic() - hung_up < 1.5
    # The workers are free again: every one of a few more requests is served at once.
    assert max(latencies(server, 5)) < 1.0


def test_a_head_request_ends_an_endless_response_once_its_head_is_out(server, report):
    with RawClient(server) as c:
        c.send(request("HEAD", "/endless.py?head0"))
        r = c.read_response(head_request=True)
        sent = time.monotonic()
        assert r.status == 200 and r.body == b""
        assert wait_for_report(report, lambda line: line == "closed head0", timeout=1.0)
        assert time.monotonic() - sent < 1.5
        # Its response was whole: the connection carries the next request.
        c.send(request("GET", "/hello.py"))
        assert c.read_response().body == b"hello\n"


def test_header_name_with_a_colon_is_refused(server):
    with RawClient(server) as c:
        c.send(request("GET", "/bad_header.py"))
        r = c.read_response()
    assert r.status == 500
    assert r.all("Set-Cookie") == []
    assert b"ValueError: Header 'Set-Cookie: session=attacker; x': its name is not an HTTP " \
           b"token" in r.body


@pytest.mark.parametrize("size", [3_000_000, MIB + 1])
def test_large_upload_echoes_whole(server, size):
    body = bytes(i % 251 for i in range(size))
    response, data = exchange(server, "POST", "/echo.py", body)
    assert response.status == 200
    assert len(data) == size and data == body


def test_lines_across_read_client_chunks_are_whole(server):
    line = b"l" * 999 + b"\n"
    response, data = exchange(server, "POST", "/lines.py", line * 3000)
    assert (response.status, data) == (200, b"3000 3000000")


def stalled_reader(server, report):
    c = RawClient(server, rcvbuf=4096)
    c.send(request("GET", "/endless.py?stalled"))
    assert wait_for_report(report, lambda line: line == "started stalled")
    time.sleep(0.5)  # long enough for its worker to be blocked in WriteClient
    return c


def stalled_uploader(server, report):
    c = RawClient(server)
    c.send(request("POST", "/echo.py", [("Content-Length", 3 * MIB)], b"u" * (MIB + MIB // 2)))
    time.sleep(0.5)  # its worker now waits in ReadClient for the rest
    return c


@pytest.mark.parametrize("stall", [stalled_reader, stalled_uploader])
def test_a_stalled_client_leaves_other_requests_at_their_latency(server, report, stall):
    usual = statistics.median(latencies(server))
    c = stall(server, report)
    try:
        during = latencies(server)
    finally:
        c.close()
    assert max(during) < usual + 0.5, (usual, during)


# --- Slow readers: their responses are buffered, their workers go back to the pool ------------

BIG = bytes(range(256)) * (8 * MIB // 256)


def slow_server(build_dir, real_extension, tmp_path, *args):
    root = write_scripts(tmp_path / "root", {"hello.py", "big.py"})
    (root / "big.bin").write_bytes(BIG)
    report = tmp_path / "report.txt"
    return ServerProcess(build_dir / "quoril-server", root, real_extension, ["--quiet", *args],
                         {"QUORIL_TEST_REPORT": str(report)}), report


def reports(path, prefix):
    return sum(1 for line in path.read_text().splitlines() if line.startswith(prefix)) \
        if path.exists() else 0


def nibble(clients):
    """A byte for each client that has one, never waiting for it."""
    for c in clients:
        try:
            c.buffer += os.read(c.sock.fileno(), 1)
        except BlockingIOError:
            pass


def test_slow_readers_of_large_responses_leave_hello_at_once(build_dir, real_extension, tmp_path):
    # More slow readers than the pool has workers (255), each response buffered whole: the
    # bound of all responses' buffers raised from its 1 GiB to hold the 2.4 GB.
    server, report = slow_server(build_dir, real_extension, tmp_path,
                                 "--response-buffer-total", str(3 * 1024 * MIB))
    readers = []
    try:
        for i in range(300):
            c = RawClient(server, timeout=30, rcvbuf=4096)
            c.send(request("GET", f"/big.py?r{i}"))
            readers.append(c)
        time.sleep(2)
        nibble(readers)
        start = time.monotonic()
        with RawClient(server, timeout=10) as c:
            c.send(request("GET", "/hello.py"))
            assert c.read_response().body == b"hello\n"
        assert time.monotonic() - start < 1.0
        deadline = time.monotonic() + 20
        while reports(report, "done ") < 300 and time.monotonic() < deadline:
            nibble(readers)
            time.sleep(0.5)
        assert reports(report, "done ") == 300, "every script finished, none waits"
        # Once a slow reader reads, it gets its response whole and in order.
        for c in readers[:3]:
            r = c.read_response()
            assert r.status == 200 and r.body == BIG
    finally:
        for c in readers:
            c.close()
    server.shutdown()


@pytest.mark.parametrize("target", ["/big.py?paced", "/big.bin"])
@pytest.mark.parametrize("pause, cut", [(0, False), (0.15, True)])
def test_a_reader_below_the_minimum_rate_is_cut(build_dir, real_extension, tmp_path, target,
                                                pause, cut):
    # 64 KiB each 0.15 s is at most 430 KB/s: the server's socket gets room (a third of its
    # 4 MB buffer) every 3 s or so, within each 5 s send time-out, yet the client stays below
    # the rate. A script's response and a static file alike.
    server, _ = slow_server(build_dir, real_extension, tmp_path,
                            "--send-timeout", "5", "--min-send-rate", "1000000")
    got, start = 0, time.monotonic()
    with RawClient(server, timeout=30, rcvbuf=65536) as c:
        c.send(request("GET", target, [("Connection", "close")]))
        try:
            while time.monotonic() - start < 30:
                chunk = c.sock.recv(65536)
                if not chunk:
                    break
                got += len(chunk)
                time.sleep(pause)
        except ConnectionResetError:
            pass
    took = time.monotonic() - start
    if cut:
        assert got < len(BIG) and took < 15, (got, took)
    else:
        assert got > len(BIG), "the head and the whole body, then the end"
    server.shutdown()


# --- SIGTERM: bounded whatever the scripts left behind ---------------------------------------

SHUTDOWN_TIMEOUT = 1
# The bound the server keeps: --shutdown-timeout plus 10 seconds.
BOUND = SHUTDOWN_TIMEOUT + 10

STUCK = {
    "sleeper.py": """
import os, time

def application(environ, start_response):
    with open(os.environ["QUORIL_TEST_REPORT"], "a") as f:
        f.write("sleeper\\n")
    time.sleep(3600)
""",
    "spinner.py": """
import os

def application(environ, start_response):
    with open(os.environ["QUORIL_TEST_REPORT"], "a") as f:
        f.write("spinner\\n")
    while True:
        pass
""",
    "leftover.py": """
import threading, time

def forever():
    while True:
        time.sleep(0.05)

def application(environ, start_response):
    threading.Thread(target=forever, daemon=False).start()
    start_response("200 OK", [("Content-Length", "8")])
    return [b"started\\n"]
""",
}


def stop_timed(server):
    start = time.monotonic()
    server.proc.send_signal(signal.SIGTERM)
    code = server.proc.wait(BOUND + 20)
    return code, time.monotonic() - start


def shutdown_server(build_dir, real_extension, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    for name, text in STUCK.items():
        (root / name).write_text(text)
    report = tmp_path / "report.txt"
    return ServerProcess(build_dir / "quoril-server", root, real_extension,
                         ["--shutdown-timeout", str(SHUTDOWN_TIMEOUT)],
                         {"QUORIL_TEST_REPORT": str(report)}), report


def test_sigterm_with_stuck_workers_exits_1_within_the_bound(build_dir, real_extension, tmp_path):
    server, report = shutdown_server(build_dir, real_extension, tmp_path)
    clients = []
    try:
        for name in ("sleeper", "spinner"):
            c = RawClient(server)
            c.send(request("GET", f"/{name}.py"))
            clients.append(c)
            assert wait_for_report(report, lambda line, n=name: line == n)
        code, took = stop_timed(server)
        assert code == 1
        assert SHUTDOWN_TIMEOUT <= took < BOUND, took
        assert not server.sanitizer_reports(), "".join(server.err)
    finally:
        for c in clients:
            c.close()
        server.kill()


def test_sigterm_with_a_leftover_thread_exits_0_at_once(build_dir, real_extension, tmp_path):
    server, _ = shutdown_server(build_dir, real_extension, tmp_path)
    try:
        response, data = exchange(server, "GET", "/leftover.py")
        assert (response.status, data) == (200, b"started\n")
        code, took = stop_timed(server)
        assert code == 0, "".join(server.err)
        assert took < SHUTDOWN_TIMEOUT + 2, took
        assert not server.sanitizer_reports(), "".join(server.err)
    finally:
        server.kill()
