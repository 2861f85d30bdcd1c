"""Static files served by the server itself: types, validators, conditional and range requests,
hidden segments, the index.py fall-through, and a large file sent without reading it in."""

import email.utils
import http.client
import json
import os
import socket
import subprocess
import time

import pytest

from conftest import RawClient, request

CSS = b"body { color: #123; }\n" * 50


@pytest.fixture(scope="module")
def static_root(tmp_path_factory):
    root = tmp_path_factory.mktemp("static")
    (root / "shop" / "static").mkdir(parents=True)
    (root / "empty").mkdir()
    (root / ".git").mkdir()
    (root / "shop" / "index.py").write_text("application = None\n")
    (root / "shop" / "static" / "site.css").write_bytes(CSS)
    (root / "shop" / "static" / "logo.png").write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(100))
    (root / "shop" / "notes.unknownext").write_bytes(b"?")
    (root / ".git" / "config").write_text("[core]\n")
    (root / "shop" / ".env").write_text("SECRET=1\n")
    (root / "big.bin").write_bytes(b"")
    os.truncate(root / "big.bin", 100 * 1024 * 1024)
    return root


@pytest.fixture(scope="module")
def server(build_dir, test_extension, static_root):
    from conftest import ServerProcess
    s = ServerProcess(build_dir / "quoril-server", static_root, test_extension, ["--quiet"])
    yield s
    s.shutdown()


def fetch(server, method, target, headers=None):
    conn = http.client.HTTPConnection(server.host, server.port, timeout=10)
    conn.request(method, target, headers=headers or {})
    response = conn.getresponse()
    body = response.read()
    conn.close()
    return response, body


def test_a_file_with_its_type_and_validators(server, static_root):
    response, body = fetch(server, "GET", "/shop/static/site.css")
    assert response.status == 200 and body == CSS
    assert response.getheader("Content-Type") == "text/css; charset=utf-8"
    assert response.getheader("Content-Length") == str(len(CSS))
    assert response.getheader("Accept-Ranges") == "bytes"
    mtime = os.stat(static_root / "shop" / "static" / "site.css").st_mtime
    assert email.utils.parsedate_to_datetime(response.getheader("Last-Modified")).timestamp() \
        == int(mtime)
    etag = response.getheader("ETag")
    assert etag.startswith('"') and etag.endswith('"') and not etag.startswith("W/")

    head, head_body = fetch(server, "HEAD", "/shop/static/site.css")
    assert head.status == 200 and head_body == b""
    assert head.getheader("Content-Length") == str(len(CSS)) and head.getheader("ETag") == etag

    assert fetch(server, "GET", "/shop/static/logo.png")[0].getheader("Content-Type") == "image/png"
    assert fetch(server, "GET", "/shop/notes.unknownext")[0].getheader("Content-Type") == \
        "application/octet-stream"


def test_conditional_requests(server):
    first, _ = fetch(server, "GET", "/shop/static/site.css")
    etag, modified = first.getheader("ETag"), first.getheader("Last-Modified")
    cases = [
        ({"If-None-Match": etag}, 304),
        ({"If-None-Match": f'"nope", {etag}'}, 304),
        ({"If-None-Match": '"nope"'}, 200),
        ({"If-Modified-Since": modified}, 304),
        ({"If-Modified-Since": "Sun, 06 Nov 1994 08:49:37 GMT"}, 200),
        ({"If-None-Match": '"nope"', "If-Modified-Since": modified}, 200),
        ({"If-Match": etag}, 200),
        ({"If-Match": '"nope"'}, 412),
        ({"If-Match": "W/" + etag}, 412),
        ({"If-Unmodified-Since": modified}, 200),
        ({"If-Unmodified-Since": "Sun, 06 Nov 1994 08:49:37 GMT"}, 412),
        # Checked before the conditions of a cache, If-Match before If-Unmodified-Since.
        ({"If-Match": '"nope"', "If-None-Match": etag}, 412),
        ({"If-Unmodified-Since": "Sun, 06 Nov 1994 08:49:37 GMT", "If-Modified-Since": modified},
         412),
        ({"If-Match": etag, "If-Unmodified-Since": "Sun, 06 Nov 1994 08:49:37 GMT"}, 200),
    ]
    for headers, status in cases:
        response, body = fetch(server, "GET", "/shop/static/site.css", headers)
        assert response.status == status, headers
        if status in (304, 412):
            assert body == b"" and response.getheader("ETag") == etag


def test_ranges(server):
    cases = [
        ("bytes=0-9", 206, CSS[:10], f"bytes 0-9/{len(CSS)}"),
        ("bytes=-5", 206, CSS[-5:], f"bytes {len(CSS) - 5}-{len(CSS) - 1}/{len(CSS)}"),
        (f"bytes={len(CSS) - 3}-", 206, CSS[-3:], f"bytes {len(CSS) - 3}-{len(CSS) - 1}/{len(CSS)}"),
        (f"bytes={len(CSS)}-", 416, b"", f"bytes */{len(CSS)}"),
        ("bytes=0-1,4-5", 200, CSS, None),
    ]
    for header, status, body, content_range in cases:
        response, data = fetch(server, "GET", "/shop/static/site.css", {"Range": header})
        assert (response.status, data) == (status, body), header
        assert response.getheader("Content-Range") == content_range, header


def test_curl_sees_the_same(server):
    url = f"http://{server.host}:{server.port}/shop/static/site.css"
    out = subprocess.run(["curl", "-s", "-D", "-", "-o", "/dev/null", "-r", "10-19", url],
                         capture_output=True, text=True, timeout=10)
    head = out.stdout.lower()
    assert head.startswith("http/1.1 206") and f"content-range: bytes 10-19/{len(CSS)}" in head
    etag = [l.split(":", 1)[1].strip() for l in out.stdout.splitlines()
            if l.lower().startswith("etag:")][0]
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                          f"If-None-Match: {etag}", url], capture_output=True, text=True,
                         timeout=10)
    assert out.stdout == "304"


def test_other_methods_get_405_with_allow(server):
    with RawClient(server) as client:
        client.send(request("POST", "/shop/static/site.css", [("Content-Length", "3")], b"abc"))
        response = client.read_response()
        assert response.status == 405 and response.header("Allow") == "GET, HEAD"
    with RawClient(server) as client:
        client.send(request("DELETE", "/shop/static/site.css"))
        assert client.read_response().status == 405
        client.send(request("GET", "/shop/static/site.css"))  # the connection is kept
        assert client.read_response().status == 200


@pytest.mark.parametrize("target", ["/.git/config", "/.git/", "/shop/.env", "/shop/.env/x",
                                    "/shop/%2eenv", "/empty/", "/empty"])
def test_hidden_segments_and_directories_without_index_are_not_found(server, target):
    assert fetch(server, "GET", target)[0].status == 404


@pytest.mark.parametrize("target", ["/shop/users/7", "/shop/static/missing.css", "/shop/",
                                    "/shop/static/"])
def test_urls_naming_no_file_go_to_the_nearest_index(server, static_root, target):
    response, body = fetch(server, "GET", target)
    assert response.status == 200, target
    variables = json.loads(body)
    assert variables["ecb.path_translated"] == str(static_root / "shop" / "index.py")
    assert variables["URL"] == variables["PATH_INFO"] == target  # as asked, also for "/shop/"
    assert variables["SCRIPT_NAME"] == "/shop"


def rss_kib(pid):
    """The resident memory of the server: its master and the worker processes that serve."""
    with open(f"/proc/{pid}/task/{pid}/children") as children:
        pids = [pid] + [int(child) for child in children.read().split()]
    total = 0
    for one in pids:
        with open(f"/proc/{one}/status") as status:
            total += next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    return total


def test_a_100_mib_file_is_sent_at_constant_memory(server):
    fetch(server, "GET", "/shop/static/site.css")  # warm the server up
    before = rss_kib(server.proc.pid)
    with server.connect(timeout=30) as sock:
        # A slow reader first: the server must not buffer what the socket cannot take.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        sock.sendall(request("GET", "/big.bin"))
        time.sleep(0.3)
        peak = rss_kib(server.proc.pid)
        received = 0
        while received < 100 * 1024 * 1024:
            chunk = sock.recv(1 << 20)
            assert chunk
            received += len(chunk)
            if received % (16 << 20) < len(chunk):
                peak = max(peak, rss_kib(server.proc.pid))
    head_size = received - 100 * 1024 * 1024
    assert 0 < head_size < 1024
    assert peak - before < 16 * 1024, f"RSS grew by {peak - before} KiB"
