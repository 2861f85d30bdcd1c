"""Slow or stalled clients are dropped, and the extension's calls fail fast once they are."""

import time

import pytest

from conftest import RawClient, request, still_serving, wait_for_report

MIB = 1024 * 1024
# The server below gives every phase half a second; a dropped connection must be seen well
# before this bound.
BOUND = 10


@pytest.fixture(scope="module")
def server(build_dir, test_extension, site, report_file):
    from conftest import ServerProcess
    s = ServerProcess(build_dir / "quoril-server", site, test_extension,
                      ["--header-timeout", "0.5", "--body-timeout", "0.5",
                       "--keep-alive-timeout", "0.5", "--send-timeout", "0.5"],
                      {"QUORIL_TEST_REPORT": str(report_file)})
    yield s
    s.shutdown()


def test_idle_keep_alive_connection_is_closed(server):
    with RawClient(server) as c:
        c.send(request("GET", "/length.py?declare=2"))
        assert c.read_response().body == b"xx"
        assert c.closed(BOUND)


def test_connection_that_never_sends_is_closed(server):
    with RawClient(server) as c:
        assert c.closed(BOUND)


@pytest.mark.parametrize("begin, piece", [
    (b"GET /vars.py HTTP/1.1\r\n", b"X: y\r\n"),  # never a whole head
    # A body trickling below the minimum rate (240 bytes a second), each byte in time.
    (request("POST", "/echo.py", [("Content-Length", 10000)]), b"b"),
], ids=["head", "body"])
def test_slow_head_or_body_is_dropped_even_while_bytes_trickle(server, begin, piece):
    with RawClient(server) as c:
        c.send(begin)
        start = time.monotonic()
        dropped = False
        while time.monotonic() - start < BOUND:
            try:
                c.send(piece)  # well within each read's patience
            except (BrokenPipeError, ConnectionResetError):
                dropped = True
                break
            if c.closed(0.1):
                dropped = True
                break
        assert dropped
    still_serving(server)


def test_stalled_body_before_dispatch_is_dropped(server):
    with RawClient(server) as c:
        c.send(request("POST", "/echo.py", [("Content-Length", 100)], b"only ten.."))
        assert c.closed(BOUND)
        assert c.buffer == b"", "no response for a request that never arrived"
    still_serving(server)


def test_stalled_upload_past_the_first_mib_never_reaches_the_extension(server, report_file):
    # Bodies are received whole before dispatch: no worker ever waits on this client.
    total = 3 * MIB
    with RawClient(server) as c:
        c.send(request("POST", "/echo.py?report=1&id=stall", [("Content-Length", total)],
                       b"s" * (MIB + MIB // 2)))
        assert c.closed(BOUND)
        assert c.buffer == b""
    still_serving(server)
    assert wait_for_report(report_file, lambda l: l.startswith("echo"), timeout=0.5) is None


def test_client_that_stops_reading_is_dropped_and_writes_fail_fast(server, report_file):
    with RawClient(server, rcvbuf=4096) as c:
        c.send(request("GET", "/flood.py?mib=256"))
        line = wait_for_report(report_file, lambda l: l.startswith("flood "), timeout=60)
    assert line is not None
    words = line.split()
    assert words[1] == "refused", line
    assert int(words[-1]) < 1000, "WriteClient on a dropped connection must not wait"
    still_serving(server)
