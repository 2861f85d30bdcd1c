"""Requests through the test extension: server variables, script map, framing, keep-alive."""

import http.client
import json
import re
import socket
import time

import pytest

from conftest import IncompleteBody, RawClient, request


@pytest.fixture(scope="module")
def server(request_factory):
    return request_factory()


@pytest.fixture(scope="module")
def request_factory(build_dir, test_extension, site, report_file, tmp_path_factory):
    from conftest import ServerProcess
    servers = []

    def make(*args):
        s = ServerProcess(build_dir / "quoril-server", site, test_extension, args,
                          {"QUORIL_TEST_REPORT": str(report_file)})
        servers.append(s)
        return s

    yield make
    for s in servers:
        if s.proc.poll() is None:
            s.shutdown()


def get(server, target, method="GET", headers=None, body=None):
    conn = http.client.HTTPConnection(server.host, server.port, timeout=10)
    conn.request(method, target, body=body, headers=headers or {})
    response = conn.getresponse()
    data = response.read()
    conn.close()
    return response, data


def variables(server, target, **kwargs):
    response, data = get(server, target, **kwargs)
    assert response.status == 200, data
    return json.loads(data)


def test_start_line_names_the_url_and_the_extension(server):
    assert re.match(r"quoril-server: serving http://127\.0\.0\.1:\d+/ from .* with quoril test "
                    r"extension \(", server.start_line)


def test_server_variables_in_iis_form(server, site):
    v = variables(server, "/vars.py/users/7?a=1&b=%20",
                  headers={"User-Agent": "suite/1", "X-Custom-Thing": "yes"})
    assert v["PATH_INFO"] == "/vars.py/users/7"
    assert v["URL"] == "/vars.py/users/7"
    assert v["SCRIPT_NAME"] == "/vars.py"  # the part of the URL that selected the script
    assert v["PATH_TRANSLATED"] == str(site.resolve() / "vars.py")
    assert v["SCRIPT_TRANSLATED"] == str(site.resolve() / "vars.py")
    assert v["UNENCODED_URL"] == "/vars.py/users/7?a=1&b=%20"
    assert v["QUERY_STRING"] == "a=1&b=%20"
    assert v["REQUEST_METHOD"] == "GET"
    assert v["SERVER_PROTOCOL"] == "HTTP/1.1"
    assert v["SERVER_PORT"] == str(server.port)
    assert v["SERVER_NAME"] == "127.0.0.1"
    assert v["REMOTE_ADDR"] == "127.0.0.1" and v["REMOTE_HOST"] == "127.0.0.1"
    assert int(v["REMOTE_PORT"]) > 0
    assert v["LOCAL_ADDR"] == "127.0.0.1"
    assert v["HTTPS"] == "off"
    assert v["GATEWAY_INTERFACE"] == "CGI/1.1"
    assert v["SERVER_SOFTWARE"].startswith("quoril-server/")
    assert v["CONTENT_LENGTH"] == "0"
    assert v["HTTP_USER_AGENT"] == "suite/1"
    assert v["HTTP_X_CUSTOM_THING"] == "yes"
    assert "HTTP_X_CUSTOM_THING:yes\n" in v["ALL_HTTP"]
    assert "X-Custom-Thing: yes\r\n" in v["ALL_RAW"]
    for unknown in ("APP_POOL_ID", "INSTANCE_ID", "AUTH_TYPE"):
        assert v[unknown] is None
    assert v["ecb.path_info"] == v["PATH_INFO"]
    assert v["ecb.path_translated"] == v["PATH_TRANSLATED"]
    assert v["ecb.query"] == v["QUERY_STRING"]
    assert v["ecb.method"] == "GET"


def test_decoded_path_and_body_variables(server):
    v = variables(server, "/v%61rs.py/caf%C3%A9", method="POST", body=b"abc",
                  headers={"Content-Type": "text/x-test"})
    assert v["PATH_INFO"] == "/vars.py/caf\u00c3\u00a9"  # the UTF-8 bytes, read as latin-1
    assert v["SCRIPT_NAME"] == "/vars.py"
    assert v["UNENCODED_URL"] == "/v%61rs.py/caf%C3%A9"
    assert v["CONTENT_LENGTH"] == "3" and v["ecb.total_bytes"] == 3 and v["ecb.available"] == 3
    assert v["CONTENT_TYPE"] == "text/x-test" and v["ecb.content_type"] == "text/x-test"
    assert "CONTENT" not in v["ALL_HTTP"]


def test_header_variables_join_repeats_and_skip_underscore_names(server):
    with RawClient(server) as c:
        c.send(request("GET", "/vars.py?var=HTTP_X_USER", [
            ("Accept", "a"), ("Accept", "b"), ("X_User", "spoofed")]))
        v = json.loads(c.read_response().body)
    assert v["HTTP_ACCEPT"] == "a, b"
    assert v["HTTP_X_USER"] is None
    assert "X_USER" not in v["ALL_HTTP"]
    assert "X_User: spoofed\r\n" in v["ALL_RAW"]


def test_many_headers_each_once_in_all_http_and_as_received_in_all_raw(server):
    # Forty fields of many lengths, one longer than any first buffer, a repeat in other case.
    fields = [(f"X-Many-{i}", "v" * (i * 37 % 300 + 1)) for i in range(40)]
    fields += [("X-Long", "L" * 3000), ("x-many-3", "again"), ("Accept", "*/*")]
    with RawClient(server) as c:
        c.send(request("GET", "/vars.py?var=HTTP_X_MANY_39&var=http_x_long", fields))
        v = json.loads(c.read_response().body)
    lines = v["ALL_HTTP"].split("\n")
    assert lines[-1] == ""
    names = [line.split(":", 1)[0] for line in lines[:-1]]
    assert names == ["HTTP_HOST"] + [f"HTTP_X_MANY_{i}" for i in range(40)] + [
        "HTTP_X_LONG", "HTTP_ACCEPT"]
    for i in range(40):
        expected = "v" * (i * 37 % 300 + 1) + (", again" if i == 3 else "")
        assert v[f"HTTP_X_MANY_{i}"] == expected
        assert f"HTTP_X_MANY_{i}:{expected}\n" in v["ALL_HTTP"]
    assert v["http_x_long"] == "L" * 3000
    raw = "".join(f"{k}: {val}\r\n" for k, val in [("Host", "test")] + fields)
    assert v["ALL_RAW"] == raw


def test_get_server_variable_contract(server):
    response, data = get(server, "/contract.py?q=abcdefghijklmnopqrstuvwxyz")
    assert (response.status, data) == (200, b"ok\n")


@pytest.mark.parametrize("target, status, location", [
    ("/sub/", 200, None),
    ("/sub", 301, "/sub/"),
    ("/sub?x=1", 301, "/sub/?x=1"),
    ("//sub", 301, "/sub/"),          # never "//sub/": that names the host "sub"
    ("///sub?x=1", 301, "/sub/?x=1"),
    ("/pkg.py/inner.py", 200, None),
    ("/nope.py", 200, None),          # every *.py URL goes to the extension
    ("/no/such/dir/x.py", 200, None),
    ("/", 404, None),
    ("/sub/notes.txt", 200, None),  # a static file
    ("/sub/notes.txt/more", 200, None),  # names no file: /sub/index.py
    ("/missing", 404, None),
    ("/nope.py/more", 404, None),
])
def test_script_map(server, site, target, status, location):
    response, data = get(server, target)
    assert response.status == status, data
    assert response.getheader("Location") == location
    if status == 200 and response.getheader("Content-Type") == "application/json":
        v = json.loads(data)
        assert v["PATH_TRANSLATED"].startswith(str(site.resolve()) + "/")
    elif status == 200:
        assert data == (site / target.lstrip("/")).read_bytes()


def test_directory_index_answers_as_its_script(server, site):
    v = variables(server, "/sub/")
    assert (v["SCRIPT_NAME"], v["PATH_INFO"], v["URL"]) == ("/sub", "/sub/", "/sub/")
    assert v["PATH_TRANSLATED"] == str(site.resolve() / "sub" / "index.py")
    assert variables(server, "/nope.py")["PATH_TRANSLATED"] == str(site.resolve() / "nope.py")


def test_stream_is_chunked_and_empty_writes_do_not_end_it(server):
    with RawClient(server) as c:
        c.send(request("GET", "/stream.py?n=4"))
        r = c.read_response()
    assert r.status == 200
    assert r.header("Transfer-Encoding") == "chunked"
    assert r.header("Content-Length") is None
    assert r.body == b"".join(b"chunk %d\n" % i for i in range(4))
    assert r.chunked_raw.endswith(b"\r\n0\r\n\r\n") and r.chunked_raw.count(b"0\r\n\r\n") == 1


def test_content_length_frames_and_clips_the_body(server):
    with RawClient(server) as c:
        c.send(request("GET", "/length.py?declare=10&send=25&name=content-LENGTH"))
        r = c.read_response()
        assert r.header("Content-Length") == "10" and r.header("Transfer-Encoding") is None
        assert r.body == b"x" * 10
        # Nothing beyond the declared length: the next response follows at once.
        c.send(request("GET", "/length.py?declare=3"))
        assert c.read_response().body == b"xxx"
        assert c.buffer == b""


def test_keep_alive_and_pipelining_on_one_connection(server):
    with RawClient(server) as c:
        c.send(request("GET", "/stream.py?n=2") + request("HEAD", "/length.py?declare=7")
               + request("GET", "/length.py?declare=4") + request("GET", "/nothing"))
        first = c.read_response()
        head = c.read_response(head_request=True)
        third = c.read_response()
        fourth = c.read_response()
    assert first.body == b"chunk 0\nchunk 1\n"
    assert head.status == 200 and head.header("Content-Length") == "7"
    assert third.body == b"xxxx"
    assert fourth.status == 404
    assert all(r.header("Connection") is None for r in (first, head, third, fourth))


@pytest.mark.parametrize("pipelined", [False, True])
def test_each_request_on_a_connection_sees_its_own_head_whatever_the_last_ones_size(server,
                                                                                   pipelined):
    # Small, larger than the room a connection keeps between requests, below it, small again.
    sizes = [1, 6000, 3000, 0, 20]
    heads = [[("X-Pad", "p" * n)] if n else [] for n in sizes]
    targets = [f"/vars.py/{i}?n={n}&var=HTTP_X_PAD" for i, n in enumerate(sizes)]
    with RawClient(server) as c:
        if pipelined:
            c.send(b"".join(request("GET", t, h) for t, h in zip(targets, heads)))
        answers = []
        for target, head in zip(targets, heads):
            if not pipelined:
                c.send(request("GET", target, head))
            answers.append(c.read_response())
    for target, head, r in zip(targets, heads, answers):
        assert r.status == 200, target
        v = json.loads(r.body)
        assert v["UNENCODED_URL"] == target
        assert v["ALL_RAW"] == "Host: test\r\n" + "".join(f"{k}: {x}\r\n" for k, x in head)
        assert v.get("HTTP_X_PAD") == (head[0][1] if head else None)


@pytest.mark.parametrize("meanwhile", ["next request", "half-close", "next request, then close"])
def test_what_a_client_sends_while_its_request_runs_waits_for_the_response(server, meanwhile):
    with RawClient(server) as c:
        c.send(request("GET", "/slow.py?ms=300"))
        time.sleep(0.1)  # the request is in the extension now
        if meanwhile.startswith("next request"):
            c.send(request("GET", "/length.py?declare=3"))
        if meanwhile.endswith("close"):
            c.sock.shutdown(socket.SHUT_WR)
        assert c.read_response().body == b"slow done\n"
        if meanwhile.startswith("next request"):
            assert c.read_response().body == b"xxx"
        if meanwhile.endswith("close"):
            assert c.closed()


def test_http_client_reuses_the_connection(server):
    conn = http.client.HTTPConnection(server.host, server.port, timeout=10)
    ports = set()
    for target in ("/vars.py", "/stream.py", "/length.py?declare=5", "/vars.py"):
        conn.request("GET", target)
        response = conn.getresponse()
        data = response.read()
        assert response.status == 200
        if target == "/vars.py":
            ports.add(json.loads(data)["REMOTE_PORT"])
    conn.close()
    assert len(ports) == 1


@pytest.mark.parametrize("target", ["/stream.py?n=3", "/length.py?declare=9", "/vars.py",
                                    "/nothing", "/nohead.py"])
def test_head_has_the_head_and_no_body(server, target):
    with RawClient(server) as c:
        c.send(request("HEAD", target) + request("GET", "/length.py?declare=2"))
        head = c.read_response(head_request=True)
        after = c.read_response()
    assert head.header("Transfer-Encoding") is None
    assert after.body == b"xx", "a HEAD body would show up in front of the next response"


def test_http10_without_length_is_close_delimited(server):
    with RawClient(server) as c:
        c.send(request("GET", "/stream.py?n=2", version="HTTP/1.0", host=False))
        r = c.read_response()
        assert r.header("Transfer-Encoding") is None
        assert r.header("Connection") == "close"
        assert r.body == b"chunk 0\nchunk 1\n"


def test_http10_keep_alive_with_length(server):
    with RawClient(server) as c:
        c.send(request("GET", "/length.py?declare=3", [("Connection", "keep-alive")],
                       version="HTTP/1.0"))
        r = c.read_response()
        assert r.header("Connection") == "keep-alive" and r.body == b"xxx"
        c.send(request("GET", "/length.py?declare=1", version="HTTP/1.0"))
        assert c.read_response().body == b"x"
        assert c.closed()


def test_client_connection_close_is_honoured(server):
    with RawClient(server) as c:
        c.send(request("GET", "/length.py?declare=2", [("Connection", "close")]))
        assert c.read_response().header("Connection") == "close"
        assert c.closed()


@pytest.mark.parametrize("target", ["/error.py", "/length.py?declare=10&send=4"])
def test_failure_or_short_body_closes_without_a_clean_end(server, target):
    with RawClient(server) as c:
        c.send(request("GET", target))
        with pytest.raises(IncompleteBody) as failed:
            c.read_response()
        if "error" in target:
            assert failed.value.response.chunked_raw.startswith(b"7\r\npartial\r\n")
            assert b"0\r\n\r\n" not in failed.value.response.chunked_raw
        else:
            assert failed.value.response.body == b"xxxx"
    response, data = get(server, "/length.py?declare=2")
    assert data == b"xx"


@pytest.mark.parametrize("status, keep", [(2, True), (4, False)])
def test_done_without_a_head_gives_500(server, status, keep):
    with RawClient(server) as c:
        c.send(request("GET", f"/nohead.py?status={status}"))
        r = c.read_response()
        assert r.status == 500 and r.body == b"The application sent no response.\n"
        assert (r.header("Connection") is None) == keep
        if not keep:
            assert c.closed()


def test_extension_answering_at_once(server):
    with RawClient(server) as c:
        c.send(request("GET", "/sync.py") + request("GET", "/sync.py"))
        assert c.read_response().body == b"sync\n"
        assert c.read_response().body == b"sync\n"


@pytest.mark.parametrize("kind, check", [
    # The application's own chunking is only bytes of its body: the server frames them.
    ("te", lambda r, c: r.all("Transfer-Encoding") == ["chunked"]
     and r.body == b"5\r\nhello\r\n0\r\n\r\n" and r.header("Content-Length") is None
     and r.header("Connection") is None),
    ("smuggle", lambda r, c: r.header("Connection") is None and r.body.endswith(b"fake")
     and r.body.startswith(b"5\r\nhello\r\n0\r\n\r\nHTTP/1.1 200 OK")),
    ("hopbyhop", lambda r, c: r.all("Connection") == ["close"] and r.header("X-Kept") == "yes"
     and not any(r.header(n) for n in ("Keep-Alive", "Upgrade", "TE", "Trailer",
                                       "Proxy-Authenticate", "Proxy-Connection"))
     and r.body == b"ok" and c.closed()),
    ("twolengths", lambda r, c: r.header("Content-Length") is None and r.body == b"hello"
     and r.header("Transfer-Encoding") == "chunked"),
    ("samelengths", lambda r, c: r.all("Content-Length") == ["5"] and r.body == b"hello"),
    ("trailing", lambda r, c: r.body == b"helloworld"),
    ("close", lambda r, c: r.header("Connection") == "close" and r.body == b"ok" and c.closed()),
    ("cookies", lambda r, c: r.all("Set-Cookie") == ["a=1; Path=/", "b=2; Path=/"]),
    ("twice", lambda r, c: r.status == 200 and r.body == b"ok"),
    ("server", lambda r, c: r.all("Server") == ["app/1"] and len(r.all("Date")) == 1),
    ("status&status=204", lambda r, c: r.status == 204 and r.header("Transfer-Encoding") is None),
    ("status&status=304", lambda r, c: r.status == 304 and r.header("X-Status") == "set"),
    # A head larger than what a write may leave unsent goes out whole, at once, with its body.
    ("big&bytes=1048576", lambda r, c: len(r.header("X-Big")) == 1048576 and r.body == b"ok"),
    ("big&bytes=4000000", lambda r, c: len(r.header("X-Big")) == 4000000 and r.body == b"ok"),
])
def test_extension_heads(server, kind, check):
    with RawClient(server) as c:
        c.send(request("GET", f"/head.py?kind={kind}"))
        r = c.read_response()
        assert check(r, c), r.raw_head
        if r.header("Connection") is None:
            c.send(request("GET", "/length.py?declare=2"))
            assert c.read_response().body == b"xx", "framing left stray bytes"


@pytest.mark.parametrize("kind", ["split", "badstatus"])
def test_a_head_that_would_split_the_response_becomes_500(server, report_file, kind):
    with RawClient(server) as c:
        c.send(request("GET", f"/head.py?kind={kind}"))
        r = c.read_response()
        assert r.status == 500 and b"Injected" not in r.raw_head
        assert c.closed()
    if kind == "split":
        from conftest import wait_for_report
        assert wait_for_report(report_file, lambda l: l.startswith("split head")) == \
            "split head FALSE write FALSE"


def test_access_log_has_one_common_log_format_line_per_request(server):
    get(server, "/length.py?declare=6&log=marker")
    line = server.wait_for_output(lambda l: "log=marker" in l)
    assert re.fullmatch(r'127\.0\.0\.1 - - \[\d\d/\w\w\w/\d{4}:\d\d:\d\d:\d\d \+0000\] '
                        r'"GET /length\.py\?declare=6&log=marker HTTP/1\.1" 200 6 \d+\n', line)


def test_quiet_server_logs_nothing(request_factory):
    quiet = request_factory("--quiet")
    assert get(quiet, "/length.py?declare=1")[1] == b"x"
    assert get(quiet, "/nothing")[0].status == 404
    assert quiet.stop() == 0
    assert quiet.access_lines() == []


def test_event_log_option_reaches_the_extension(request_factory, tmp_path):
    log = tmp_path / "events.jsonl"
    s = request_factory("--event-log", str(log))
    assert get(s, "/log.py")[1] == b"logged\n"
    assert json.loads(log.read_text().splitlines()[0])["source"] == "quoril-test"
