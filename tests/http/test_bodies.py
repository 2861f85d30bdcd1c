"""Request bodies: read-ahead, ReadClient, chunked uploads, 100-continue and the body limit."""

import hashlib
import os
import pathlib
import subprocess
import time
import urllib.parse

import pytest

from conftest import RawClient, request, wait_for_report

MIB = 1024 * 1024


@pytest.fixture(scope="module")
def server(build_dir, test_extension, site, report_file):
    from conftest import ServerProcess
    s = ServerProcess(build_dir / "quoril-server", site, test_extension,
                      ["--max-body-size", str(8 * MIB)], {"QUORIL_TEST_REPORT": str(report_file)})
    yield s
    s.shutdown()


def payload(size):
    return os.urandom(size)


def chunked(data, piece):
    out = b""
    for pos in range(0, len(data), piece):
        part = data[pos:pos + piece]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\n\r\n"


PRELOAD = 48 * 1024


@pytest.mark.parametrize("size, available, calls", [
    (1, 1, 0),
    (PRELOAD, PRELOAD, 0),          # read ahead whole
    (PRELOAD + 1, PRELOAD, 1),      # the first 48 KiB ahead, the rest through ReadClient
    (3 * MIB + 17, PRELOAD, None),
])
def test_post_echoes_byte_for_byte(server, report_file, size, available, calls):
    data = payload(size)
    with RawClient(server, timeout=30) as c:
        c.send(request("POST", f"/echo.py?report=1&id={size}", [("Content-Length", size)], data))
        r = c.read_response()
    assert r.status == 200 and r.body == data
    line = wait_for_report(report_file, lambda l: l.startswith(f"echo complete {size} of {size} "))
    assert line is not None
    fields = line.split()
    assert int(fields[fields.index("available") + 1]) == available
    if calls is not None:
        assert int(fields[fields.index("calls") + 1]) == calls


@pytest.mark.parametrize("size, piece", [(0, 1), (10, 3), (MIB + 5, 65536), (3 * MIB, 1000003)])
def test_chunked_upload_is_presented_with_its_length(server, size, piece):
    data = payload(size)
    with RawClient(server, timeout=30) as c:
        c.send(request("POST", "/echo.py", [("Transfer-Encoding", "chunked")], chunked(data, piece)))
        r = c.read_response()
        assert r.status == 200 and r.header("Content-Length") == str(size) and r.body == data
        c.send(request("POST", "/vars.py", [("Transfer-Encoding", "chunked")],
                       b"3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n"))
        v = __import__("json").loads(c.read_response().body)
    assert v["CONTENT_LENGTH"] == "5" and v["ecb.total_bytes"] == 5 and v["ecb.available"] == 5
    assert v["HTTP_X_TRAILER"] is None if "HTTP_X_TRAILER" in v else True
    assert "X-Trailer" not in v["ALL_RAW"]


@pytest.mark.parametrize("size", [100000, MIB, MIB + 70000])
def test_body_in_pieces_with_the_next_request_behind_it(server, size):
    data = payload(size)
    wire = (request("POST", "/echo.py", [("Content-Length", size)], data)
            + request("GET", "/length.py?declare=2"))
    with RawClient(server, timeout=30) as c:
        # Pieces that straddle the end of the head and the end of the body.
        for pos in range(0, len(wire), 65537):
            c.send(wire[pos:pos + 65537])
            time.sleep(0.001)
        assert c.read_response().body == data
        assert c.read_response().body == b"xx"


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_a_body_whose_rest_cannot_be_kept_gets_500(build_dir, test_extension, site, framing):
    from conftest import ServerProcess
    s = ServerProcess(build_dir / "quoril-server", site, test_extension,
                      ["--max-body-size", str(8 * MIB)], {"TMPDIR": "/nonexistent/quoril"})
    try:
        data = payload(MIB + 100)  # the first 48 KiB in memory, the rest needs the file
        if framing == "chunked":
            wire = request("POST", "/echo.py", [("Transfer-Encoding", "chunked")],
                           chunked(data, 65536))
        else:
            wire = request("POST", "/echo.py", [("Content-Length", len(data))], data)
        with RawClient(s, timeout=30) as c:
            c.send(wire)
            r = c.read_response()
        assert r.status == 500 and b"could not be kept" in r.body
        assert s.wait_for_output(lambda line: "/nonexistent/quoril" in line, stream="err")
    finally:
        s.shutdown()


def test_small_reads_through_read_client(server):
    data = payload(MIB + 1000)
    with RawClient(server, timeout=30) as c:
        c.send(request("POST", "/echo.py?read=7&chunked=1", [("Content-Length", len(data))], data))
        r = c.read_response()
    assert r.header("Transfer-Encoding") == "chunked" and r.body == data


def test_unread_body_is_skipped_before_the_next_request(server):
    data = payload(2 * MIB)
    with RawClient(server, timeout=30) as c:
        c.send(request("POST", "/length.py?declare=3", [("Content-Length", len(data))], data)
               + request("GET", "/length.py?declare=2"))
        assert c.read_response().body == b"xxx"
        assert c.read_response().body == b"xx"


def test_expect_100_continue(server):
    data = payload(2 * MIB)
    with RawClient(server, timeout=30) as c:
        c.send(request("POST", "/echo.py", [("Content-Length", len(data)),
                                            ("Expect", "100-continue")]))
        interim = c.read_response(skip_interim=False)
        assert interim.status == 100
        c.send(data)
        assert c.read_response().body == data


def test_curl_upload_with_expect(server, tmp_path):
    source = tmp_path / "upload.bin"
    source.write_bytes(payload(3 * MIB))
    out = subprocess.run(["curl", "-sS", "--max-time", "30", "--data-binary", f"@{source}",
                          "-H", "Content-Type: application/octet-stream",
                          f"{server.url}echo.py"], capture_output=True, check=True)
    assert out.stdout == source.read_bytes()
    chunked_out = subprocess.run(["curl", "-sS", "--max-time", "30", "--data-binary",
                                  f"@{source}", "-H", "Transfer-Encoding: chunked",
                                  f"{server.url}echo.py"], capture_output=True, check=True)
    assert chunked_out.stdout == source.read_bytes()


@pytest.mark.parametrize("headers, body", [
    ([("Content-Length", 8 * MIB + 1)], b""),
    ([("Transfer-Encoding", "chunked")], chunked(b"z" * (8 * MIB + 1), MIB)),
    ([("Transfer-Encoding", "chunked")], b"%x\r\n" % (8 * MIB + 1)),
])
def test_body_over_the_limit_gets_413(server, headers, body):
    with RawClient(server, timeout=30) as c:
        c.send(request("POST", "/echo.py", headers))
        try:
            c.send(body)
        except (BrokenPipeError, ConnectionResetError):
            pass
        r = c.read_response()
        assert r.status == 413 and r.header("Connection") == "close"
        assert c.closed()


def test_body_for_a_non_script_is_not_read(server):
    with RawClient(server) as c:
        c.send(request("POST", "/missing", [("Content-Length", 5)], b"hello"))
        r = c.read_response()
        assert r.status == 404 and r.header("Connection") == "close"
        assert c.closed()


READER = """\
import hashlib
import urllib.parse


def application(environ, start_response):
    query = dict(urllib.parse.parse_qsl(environ["QUERY_STRING"]))
    stream = environ["wsgi.input"]
    size = int(query.get("size", -1))
    digest, total, calls, longest = hashlib.sha256(), 0, 0, 0
    if query["how"] == "two lines":
        pieces = [stream.readline(size), stream.readline(size)]
    elif query["how"] == "rest":
        pieces = [stream.read(1), stream.read(*eval(query["argument"])), stream.read()]
    else:
        read = stream.readline if query["how"] == "readline" else stream.read
        pieces = iter(lambda: read(size), b"")
    for piece in pieces:
        digest.update(piece)
        total, calls, longest = total + len(piece), calls + 1, max(longest, len(piece))
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [f"{total} {calls} {longest} {digest.hexdigest()}".encode()]
"""


@pytest.fixture(scope="module")
def reader(build_dir, real_extension, tmp_path_factory):
    from conftest import ServerProcess
    root = tmp_path_factory.mktemp("reader")
    (root / "reader.py").write_text(READER)
    s = ServerProcess(build_dir / "quoril-server", root, real_extension,
                      ["--quiet", "--max-body-size", str(128 * MIB)])
    yield s
    s.shutdown()


def read_through(server, query, data):
    with RawClient(server, timeout=60) as c:
        c.send(request("POST", "/reader.py?" + query, [("Content-Length", len(data))], data))
        r = c.read_response()
    assert r.status == 200, r.body
    total, calls, longest, digest = r.body.decode().split()
    return int(total), int(calls), int(longest), digest


@pytest.mark.parametrize("size", [100, 65536, 2000000, 3000001])
@pytest.mark.parametrize("length", [10, 100000, 3000000])
def test_the_read_loop_gets_every_byte_in_pieces_of_the_size_asked(reader, length, size):
    data = payload(length)
    total, calls, longest, digest = read_through(reader, f"how=read&size={size}", data)
    assert (total, digest) == (length, hashlib.sha256(data).hexdigest())
    # Whole pieces of the size asked; fewer bytes only in the last.
    assert calls == -(-length // size) and longest == min(size, length)


@pytest.mark.parametrize("size", [100, 65536, 3000001])
@pytest.mark.parametrize("length", [10, 100000, 3000000])
def test_the_readline_loop_gets_every_byte_in_lines_no_longer_than_asked(reader, length, size):
    data = payload(length)
    total, _, longest, digest = read_through(reader, f"how=readline&size={size}", data)
    assert (total, digest) == (length, hashlib.sha256(data).hexdigest())
    assert longest <= size


@pytest.mark.parametrize("argument", ["()", "(-1,)", "(None,)"])
def test_read_without_a_bound_gives_the_rest_of_the_body(reader, argument):
    data = payload(3000000)
    total, calls, longest, digest = read_through(
        reader, "how=rest&argument=" + urllib.parse.quote(argument), data)
    # One byte, then the rest at once, then nothing.
    assert (total, calls, longest) == (len(data), 3, len(data) - 1)
    assert digest == hashlib.sha256(data).hexdigest()


def test_readline_of_a_100_mb_line_gives_the_size_asked(reader):
    data = b"x" * (100 * 1000 * 1000) + b"\n"
    total, calls, longest, _ = read_through(reader, "how=two%20lines&size=1000", data)
    assert (total, calls, longest) == (2000, 2, 1000)


def worker_rss(server):
    """Resident bytes of the server's one worker process."""
    master = server.proc.pid
    children = pathlib.Path(f"/proc/{master}/task/{master}/children").read_text().split()
    assert len(children) == 1, children
    for line in pathlib.Path(f"/proc/{children[0]}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def test_stalled_uploads_cost_little_memory(server):
    size, sent = 1_500_000, 1_000_000
    data = payload(size)
    # Warm: the first uploads' buffers and the pool's first threads are counted before.
    with RawClient(server, timeout=30) as c:
        c.send(request("POST", "/echo.py", [("Content-Length", size)], data))
        assert c.read_response().body == data
    before = worker_rss(server)
    stalled = []
    try:
        for _ in range(400):
            c = RawClient(server, timeout=30)
            stalled.append(c)
            c.send(request("POST", "/echo.py", [("Content-Length", size)], data[:sent]))
        # Each stalls with a third of its body still to come, once the server has read the rest.
        deadline = time.monotonic() + 5
        grown = 0
        while time.monotonic() < deadline:
            grown = max(grown, worker_rss(server) - before)
            time.sleep(0.2)
        assert grown < 100 * MIB, grown / MIB
        with RawClient(server, timeout=30) as c:
            c.send(request("POST", "/echo.py", [("Content-Length", size)], data))
            r = c.read_response()
        assert r.status == 200 and r.body == data
    finally:
        for c in stalled:
            c.close()
