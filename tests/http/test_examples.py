"""The examples and real WSGI applications through libquoril.so (skipped until it is built)."""

import http.client
import json
import os
import re
import shutil

import pytest

from conftest import REPO, RawClient, ServerProcess, request

EXAMPLES = REPO / "examples"
SCRIPTS = REPO / "tests" / "http" / "scripts"
MIB = 1024 * 1024
MISSING = b"An error occurred accessing resource (/nope.py). Error number (2)."


@pytest.fixture(scope="module")
def events(tmp_path_factory):
    return tmp_path_factory.mktemp("events") / "events.jsonl"


@pytest.fixture(scope="module")
def examples(build_dir, real_extension, events):
    s = ServerProcess(build_dir / "quoril-server", EXAMPLES, real_extension,
                      ["--event-log", str(events), "--python-path", str(REPO / "examples-lib")])
    yield s
    s.shutdown()


@pytest.fixture(scope="module")
def scripts(build_dir, real_extension, tmp_path_factory):
    base = tmp_path_factory.mktemp("scripts")
    root = base / "root"
    root.mkdir()
    for name in ("validated.py", "broken.py"):
        shutil.copy(SCRIPTS / name, root / name)
    (root / "checked").mkdir()
    shutil.copy(SCRIPTS / "validated.py", root / "checked" / "index.py")
    outside = base / "outside"
    outside.mkdir()
    shutil.copy(SCRIPTS / "secret.py", outside / "secret.py")
    (root / "leak.py").symlink_to(outside / "secret.py")
    (root / "out").symlink_to(outside)
    s = ServerProcess(build_dir / "quoril-server", root, real_extension)
    yield s
    s.shutdown()


def get(server, target, method="GET", body=None, headers=None, conn=None):
    own = conn is None
    conn = conn or http.client.HTTPConnection(server.host, server.port, timeout=30)
    conn.request(method, target, body=body, headers=headers or {})
    response = conn.getresponse()
    data = response.read()
    if own:
        conn.close()
    return response, data


def test_index_links_every_example_and_each_answers(examples):
    response, page = get(examples, "/")
    assert response.status == 200
    assert response.getheader("Content-Type").startswith("text/html")
    links = re.findall(r'href="(/[^"]+)"', page.decode())
    names = {link.split("?")[0].split("/")[1] for link in links}
    assert names == {"hello.py", "environ.py", "echo.py", "stream.py", "form.py",
                     "flask_app.py", "helper.py"}
    conn = http.client.HTTPConnection(examples.host, examples.port, timeout=30)
    for link in links:
        assert get(examples, link, conn=conn)[0].status == 200, link
    conn.close()


def test_hello(examples):
    response, data = get(examples, "/hello.py")
    assert (response.status, data) == (200, b"Hello, world!\n")
    assert response.getheader("Content-Length") == "14"


def test_environ_shows_the_request(examples):
    response, data = get(examples, "/environ.py?a=1&b=two", headers={"X-Probe": "p"})
    text = data.decode()
    for line in ("QUERY_STRING = 'a=1&b=two'", "SCRIPT_NAME = '/environ.py'",
                 "REQUEST_METHOD = 'GET'", "HTTP_X_PROBE = 'p'", "wsgi.url_scheme = 'http'",
                 "wsgi.version = (1, 0)", "wsgi.multithread = True"):
        assert line in text
    assert "\nPATH_INFO = ''\n" in "\n" + text  # nothing follows the script's URL


def test_echo_one_mebibyte_and_a_chunked_upload(examples):
    data = os.urandom(MIB)
    response, echoed = get(examples, "/echo.py", "POST", data,
                           {"Content-Type": "application/x-test"})
    assert response.status == 200 and echoed == data
    assert response.getheader("Content-Type") == "application/x-test"
    upload = os.urandom(300000)
    chunks = b"".join(b"%x\r\n" % len(upload[i:i + 70001]) + upload[i:i + 70001] + b"\r\n"
                      for i in range(0, len(upload), 70001)) + b"0\r\n\r\n"
    with RawClient(examples, timeout=30) as c:
        c.send(request("POST", "/echo.py", [("Transfer-Encoding", "chunked")], chunks))
        assert c.read_response().body == upload


def test_generator_is_sent_chunked_and_length_framed_responses_by_length(examples):
    with RawClient(examples) as c:
        c.send(request("GET", "/stream.py") + request("GET", "/hello.py"))
        streamed = c.read_response()
        framed = c.read_response()
    assert streamed.header("Transfer-Encoding") == "chunked"
    assert streamed.body == b"".join(b"line %d of 5\n" % i for i in range(1, 6))
    assert streamed.chunked_raw.count(b"\r\n") >= 10  # one chunk per item
    assert framed.header("Content-Length") == "14" and framed.body == b"Hello, world!\n"


def test_head_has_no_body(examples):
    with RawClient(examples) as c:
        c.send(request("HEAD", "/hello.py") + request("HEAD", "/stream.py")
               + request("GET", "/hello.py"))
        assert c.read_response(head_request=True).header("Content-Length") == "14"
        assert c.read_response(head_request=True).status == 200
        assert c.read_response().body == b"Hello, world!\n"


def test_form_posts_to_itself(examples):
    response, page = get(examples, "/form.py")
    assert b'action="/form.py"' in page
    response, page = get(examples, "/form.py", "POST", b"name=Zed+%26+co&colour=green",
                         {"Content-Type": "application/x-www-form-urlencoded"})
    assert b"<tr><td>name</td><td>Zed &amp; co</td></tr>" in page
    assert b"<tr><td>colour</td><td>green</td></tr>" in page


def test_flask_routes_form_cookies_and_redirect(examples):
    response, page = get(examples, "/flask_app.py/")
    assert response.status == 200 and b'href="/flask_app.py/hello/world"' in page
    response, data = get(examples, "/flask_app.py/hello/bob")
    assert (response.status, data) == (200, b"Hello, bob!\n")
    response, _ = get(examples, "/flask_app.py/greet", "POST", b"name=Ann",
                      {"Content-Type": "application/x-www-form-urlencoded",
                       "Cookie": "visits=2"})
    assert response.status == 302
    assert response.getheader("Location") == "/flask_app.py/hello/Ann"
    cookies = [v for k, v in response.getheaders() if k.lower() == "set-cookie"]
    assert sorted(c.split(";")[0] for c in cookies) == ["greeted=Ann", "visits=3"]
    response, data = get(examples, "/flask_app.py/hello/Ann", headers={"Cookie": "greeted=Ann"})
    assert data == b"Hello, Ann! (last greeted: Ann)\n"
    assert get(examples, "/flask_app.py/nowhere")[0].status == 404


def test_flask_finds_its_templates_and_static_files_through_file(examples):
    response, page = get(examples, "/flask_app.py/")
    assert response.status == 200
    assert b"<h1>Flask on quoril</h1>" in page  # templates/index.html
    assert b'href="/flask_app.py/static/style.css"' in page
    response, css = get(examples, "/flask_app.py/static/style.css")
    assert response.status == 200
    assert css == (EXAMPLES / "static" / "style.css").read_bytes()


def test_missing_script_gives_404_with_the_loaders_message_and_one_event(examples, events):
    response, data = get(examples, "/nope.py")
    assert (response.status, response.reason) == (404, "NOT FOUND")
    assert data == MISSING
    lines = [json.loads(line) for line in events.read_text().splitlines()]
    matching = [e for e in lines if e["message"] == MISSING.decode()]
    assert len(matching) == 1
    assert matching[0]["source"] == "quoril" and matching[0]["type"] == "error"


def test_several_requests_reuse_one_connection(examples):
    conn = http.client.HTTPConnection(examples.host, examples.port, timeout=30)
    ports = set()
    for target in ("/environ.py", "/stream.py", "/nope.py", "/hello.py", "/environ.py"):
        response, data = get(examples, target, conn=conn)
        if target == "/environ.py":
            ports.add(re.search(rb"REMOTE_PORT = '(\d+)'", data).group(1))
    conn.close()
    assert len(ports) == 1


def test_syntax_error_gives_500(scripts):
    response, data = get(scripts, "/broken.py")
    assert response.status == 500
    assert data


@pytest.mark.parametrize("target, method, body, expected", [
    ("/validated.py", "GET", None, b"valid\n"),
    ("/validated.py/post", "POST", b"line one\nline two\n" * 1000, b"line one\nline two\n" * 1000),
    ("/validated.py/stream", "GET", None, b"chunk 0\nchunk 1\nchunk 2\nchunk 3\n"),
    ("/checked/", "GET", None, b"valid\n"),  # SCRIPT_NAME "/checked", PATH_INFO "/"
    ("/checked/index.py/post", "POST", b"x" * 70000, b"x" * 70000),
])
def test_wsgiref_validator_passes(scripts, target, method, body, expected):
    response, data = get(scripts, target, method, body)
    assert (response.status, data) == (200, expected)


@pytest.mark.parametrize("target", ["/leak.py", "/out/secret.py", "/%2e%2e/outside/secret.py",
                                    "/../outside/secret.py", "/out%2fsecret.py"])
def test_nothing_outside_the_root_is_served(scripts, target):
    with RawClient(scripts) as c:
        c.send(request("GET", target))
        r = c.read_response()
    assert r.status in (400, 404) and b"SECRET" not in r.body
