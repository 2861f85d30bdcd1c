"""What never reaches the extension: paths out of the root, smuggling shapes, oversize heads."""

import http.client

import pytest

from conftest import RawClient, request, still_serving


@pytest.fixture(scope="module")
def server(build_dir, test_extension, site):
    from conftest import ServerProcess
    s = ServerProcess(build_dir / "quoril-server", site, test_extension,
                      ["--max-request-line", "1024", "--max-header-size", "4096"])
    yield s
    s.shutdown()


@pytest.mark.parametrize("target, status", [
    ("/../outside/secret.py", 400),
    ("/sub/../../outside/secret.py", 400),
    ("/%2e%2e/outside/secret.py", 400),
    ("/%2E%2E/outside/secret.py", 400),
    ("/.%2e/outside/secret.py", 400),
    ("/sub/..%2f..%2foutside/secret.py", 400),
    ("/out%2fsecret.py", 400),
    ("/vars.py%00.txt", 400),
    ("/vars%00.py", 400),
    ("/sub%5c..%5c..%5coutside%5csecret.py", 400),
    ("/bad%zzescape.py", 400),
    ("/leak.py", 404),          # a link to a file outside the root
    ("/out/secret.py", 404),    # through a linked directory
    ("/out/new.py", 404),
    ("/out/", 404),
])
def test_paths_out_of_the_root_are_refused(server, target, status):
    with RawClient(server) as c:
        c.send(request("GET", target))
        r = c.read_response()
    assert r.status == status
    assert b"SECRET" not in r.body and b"PATH_TRANSLATED" not in r.body
    still_serving(server)


def test_raw_dot_segments_from_a_client_that_does_not_normalise(server):
    conn = http.client.HTTPConnection(server.host, server.port, timeout=10)
    conn.request("GET", "/sub/../vars.py")
    assert conn.getresponse().status == 400
    conn.close()


SMUGGLING = [
    ("TE with CL", request("POST", "/echo.py", [("Content-Length", 4),
                                                ("Transfer-Encoding", "chunked")],
                           b"0\r\n\r\n")),
    ("CL with TE", request("POST", "/echo.py", [("Transfer-Encoding", "chunked"),
                                                ("Content-Length", 4)], b"0\r\n\r\n")),
    ("CL with non-chunked TE", request("POST", "/echo.py", [("Content-Length", 5),
                                                            ("Transfer-Encoding", "gzip")],
                                       b"hello")),
    ("duplicate CL, differing", request("POST", "/echo.py", [("Content-Length", 4),
                                                             ("Content-Length", 5)], b"hello")),
    ("duplicate CL, equal", request("POST", "/echo.py", [("Content-Length", 5),
                                                         ("Content-Length", 5)], b"hello")),
    ("CL list", request("POST", "/echo.py", [("Content-Length", "5, 5")], b"hello")),
    ("CL signed", request("POST", "/echo.py", [("Content-Length", "+5")], b"hello")),
    ("TE not ending in chunked", request("POST", "/echo.py", [("Transfer-Encoding",
                                                               "chunked, identity")],
                                         b"0\r\n\r\n")),
    ("TE without chunked", request("POST", "/echo.py", [("Transfer-Encoding", "gzip")],
                                   b"0\r\n\r\n")),
    ("TE twice", request("POST", "/echo.py", [("Transfer-Encoding", "chunked"),
                                              ("Transfer-Encoding", "chunked")], b"0\r\n\r\n")),
    ("chunked on HTTP/1.0", request("POST", "/echo.py", [("Transfer-Encoding", "chunked")],
                                    b"5\r\nhello\r\n0\r\n\r\n", version="HTTP/1.0")),
    ("folded TE", b"POST /echo.py HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:\r\n chunked\r\n\r\n"
                  b"0\r\n\r\n"),
    ("space before colon", b"POST /echo.py HTTP/1.1\r\nHost: t\r\nTransfer-Encoding : chunked"
                           b"\r\n\r\n0\r\n\r\n"),
    ("bare LF in the head", b"POST /echo.py HTTP/1.1\r\nHost: t\nContent-Length: 5\r\n\r\nhello"),
    ("oversize chunk-size line", request("POST", "/echo.py", [("Transfer-Encoding", "chunked")],
                                         b"5;" + b"e" * 9000 + b"\r\nhello\r\n0\r\n\r\n")),
    ("zero-padded chunk size", request("POST", "/echo.py", [("Transfer-Encoding", "chunked")],
                                       b"0" * 9000 + b"5\r\nhello\r\n0\r\n\r\n")),
    ("chunk size overflow", request("POST", "/echo.py", [("Transfer-Encoding", "chunked")],
                                    b"fffffffffffffffff\r\nhello\r\n0\r\n\r\n")),
    ("bad chunk size", request("POST", "/echo.py", [("Transfer-Encoding", "chunked")],
                               b"5x\r\nhello\r\n0\r\n\r\n")),
    ("chunk without CRLF", request("POST", "/echo.py", [("Transfer-Encoding", "chunked")],
                                   b"5\r\nhelloXX0\r\n\r\n")),
    ("CL in the trailers", request("POST", "/echo.py", [("Transfer-Encoding", "chunked")],
                                   b"5\r\nhello\r\n0\r\nContent-Length: 50\r\n\r\n")),
    ("no Host", request("GET", "/vars.py", host=False)),
    ("two Hosts", request("GET", "/vars.py", [("Host", "other")])),
]


@pytest.mark.parametrize("name, raw", SMUGGLING, ids=[s[0] for s in SMUGGLING])
def test_smuggling_shapes_get_400_and_a_closed_connection(server, name, raw):
    with RawClient(server) as c:
        c.send(raw + request("GET", "/length.py?declare=2"))
        r = c.read_response()
        assert r.status == 400, name
        assert r.header("Connection") == "close"
        assert c.closed()
        assert b"xx" not in c.buffer, "nothing after the refused request may be answered"
    still_serving(server)


@pytest.mark.parametrize("host", ["bad host", "user@example.org", "example.org:99999",
                                  "example.org:http", "[::1", "example.org/path", "a%zzb"])
def test_a_malformed_host_gets_400(server, host):
    with RawClient(server) as c:
        c.send(request("GET", "/vars.py", [("Host", host)], host=False))
        r = c.read_response()
        assert r.status == 400 and b"Host" in r.body
        assert c.closed()


@pytest.mark.parametrize("target, host, status, server_name, http_host", [
    ("http://example.org:81/vars.py", "other", 200, "example.org", "example.org:81"),
    ("HTTP://[::1]/vars.py?x=1", "other", 200, "[::1]", "[::1]"),
    ("/vars.py", "", 200, "127.0.0.1", ""),
    ("http://user@example.org/vars.py", "other", 400, None, None),
    ("http:///vars.py", "other", 400, None, None),
])
def test_an_absolute_target_names_the_host(server, target, host, status, server_name, http_host):
    import json
    with RawClient(server) as c:
        c.send(request("GET", target, [("Host", host)], host=False))
        r = c.read_response()
    assert r.status == status, r.body
    if status == 200:
        v = json.loads(r.body)
        assert (v["SERVER_NAME"], v["HTTP_HOST"]) == (server_name, http_host)
        assert f"Host: {host}\r\n" in v["ALL_RAW"], "the head as received"


def test_unknown_transfer_coding_before_chunked_is_not_implemented(server):
    with RawClient(server) as c:
        c.send(request("POST", "/echo.py", [("Transfer-Encoding", "gzip, chunked")],
                       b"0\r\n\r\n"))
        assert c.read_response().status == 501
        assert c.closed()


@pytest.mark.parametrize("raw, status", [
    (request("GET", "/vars.py?" + "q" * 2000), 414),
    (request("GET", "/vars.py", [("X-Big", "b" * 5000)]), 431),
    (request("GET", "/vars.py", [(f"X-H{i}", "v" * 60) for i in range(80)]), 431),
    (request("GET", "/vars.py", version="HTTP/2.0"), 400),
    (request("GET", "/vars.py", [("Expect", "something")]), 417),
    (b"GET /vars.py HTTP/1.1 extra\r\nHost: t\r\n\r\n", 400),
    (b"G@T /vars.py HTTP/1.1\r\nHost: t\r\n\r\n", 400),
    (b"GET vars.py HTTP/1.1\r\nHost: t\r\n\r\n", 400),
    (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\0" * 64, 400),
])
def test_malformed_or_oversize_requests(server, raw, status):
    with RawClient(server) as c:
        c.send(raw)
        assert c.read_response().status == status
        assert c.closed()
    still_serving(server)


@pytest.mark.parametrize("raw, status", [
    # The request line is short; only the head as a whole is longer than a request line.
    (request("GET", "/vars.py", [(f"X-H{i}", "v" * 60) for i in range(40)]), 200),
    (request("GET", "/vars.py?" + "q" * 2000), 414),
])
def test_a_head_arriving_in_parts_is_judged_by_its_request_line(server, raw, status):
    import time
    with RawClient(server) as c:
        # The parser looks for the head's end once a request line came in pieces.
        for part in (raw[:10], raw[10:1500], raw[1500:]):
            c.send(part)
            time.sleep(0.2)
        assert c.read_response().status == status
