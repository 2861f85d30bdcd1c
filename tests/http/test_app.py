"""The app entry: quoril-server MODULE:CALLABLE serves one WSGI callable under a mount, imported once
per worker before it accepts; an app that cannot be imported stops the start; static folders."""

import http.client
import os
import signal
import subprocess
import threading
import time

import pytest

from conftest import ASAN_OPTIONS, LSAN_OPTIONS, TSAN_OPTIONS

COUNTER_APP = """\
import os
count = 0
VERSION = {version!r}
def app(environ, start_response):
    global count
    count += 1
    # Empty ones may be absent (PEP 3333).
    body = "%d %d %s %s|%s|%s" % (count, os.getpid(), VERSION, environ.get("SCRIPT_NAME", ""),
                                  environ.get("PATH_INFO", ""), environ.get("QUERY_STRING", ""))
    body = body.encode()
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(body)))])
    return [body]
"""

SCRIPT = """\
def application(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"script ran"]
"""


def get(server, path, headers=None, timeout=10):
    conn = http.client.HTTPConnection(server.host, server.port, timeout=timeout)
    try:
        conn.request("GET", path, headers=headers or {})
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read().decode()
    finally:
        conn.close()


def app_answer(body):
    """count, pid, version, SCRIPT_NAME, PATH_INFO, QUERY_STRING of the counter app's body."""
    count, pid, version, paths = body.split(" ", 3)
    script_name, path_info, query = paths.split("|")
    return int(count), int(pid), version, script_name, path_info, query


@pytest.fixture
def project(tmp_path):
    """A project folder holding the app's module, and a document root beside it."""
    folder = tmp_path / "project"
    folder.mkdir()
    (folder / "counter_app.py").write_text(COUNTER_APP.format(version="v1"))
    root = tmp_path / "root"
    (root / "sub").mkdir(parents=True)
    (root / "shop").mkdir()
    for name, text in (("logo.txt", "LOGO"), ("shop/logo.txt", "LOGO"), ("page.py", SCRIPT),
                       ("shop/page.py", SCRIPT), ("sub/index.py", SCRIPT)):
        (root / name).write_text(text)
    return folder, root


@pytest.mark.parametrize("mount", ["/", "/shop"])
def test_app_under_its_mount_counts_within_one_worker(start_server, real_extension, project, mount):
    folder, root = project
    # Imported from the working directory, as gunicorn imports it.
    server = start_server(root, "counter_app:app", "--mount", mount, extension=real_extension,
                          cwd=folder)
    prefix = "" if mount == "/" else mount
    cases = [
        # URL, SCRIPT_NAME, PATH_INFO, QUERY_STRING
        (prefix + "/", prefix, "/", ""),
        (prefix + "/users/7?x=1", prefix, "/users/7", "x=1"),
        # A script of the root under the mount is not run: the app has the URL.
        (prefix + "/page.py", prefix, "/page.py", ""),
        (prefix + "/sub/", prefix, "/sub/", ""),
        (prefix + "/logo.txt/more", prefix, "/logo.txt/more", ""),
    ]
    if mount != "/":
        cases.append((mount, mount, "", ""))
    pids = set()
    for expected_count, (url, script_name, path_info, query) in enumerate(cases, start=1):
        status, _, body = get(server, url)
        assert status == 200, (url, body)
        count, pid, _, seen_script_name, seen_path_info, seen_query = app_answer(body)
        # Module state lives on between requests: the module was imported once.
        assert (count, seen_script_name, seen_path_info, seen_query) == \
            (expected_count, script_name, path_info, query), url
        pids.add(pid)
        # A static file of the root is served as it is, without the app.
        status, _, body = get(server, prefix + "/logo.txt")
        assert (status, body) == (200, "LOGO")
    assert len(pids) == 1
    if mount != "/":
        # Outside the mount the script map serves the root as ever.
        assert get(server, "/page.py")[2] == "script ran"
        assert get(server, "/shopping")[0] == 404
    server.shutdown()


def test_app_alone_has_every_url_and_its_private_folder_goes_at_exit(start_server, real_extension,
                                                                     project, tmp_path):
    folder, _ = project
    private_parent = tmp_path / "tmp"
    private_parent.mkdir()
    # Through a link: the extension opens scripts by paths without any.
    (tmp_path / "tmp-link").symlink_to(private_parent)
    server = start_server(None, "counter_app:app", "--python-path", str(folder),
                          extension=real_extension, env={"TMPDIR": str(tmp_path / "tmp-link")})
    for expected_count, url in enumerate(["/", "/logo.txt", "/x.py", "/.well-known/y"], start=1):
        status, _, body = get(server, url)
        assert status == 200, (url, body)
        assert app_answer(body)[0] == expected_count and app_answer(body)[4] == url
    (private,) = list(private_parent.iterdir())
    assert private.name.startswith("quoril-app-")
    assert private.stat().st_mode & 0o777 == 0o700
    assert "quoril-app-" not in get(server, "/")[2]
    server.shutdown()
    assert list(private_parent.iterdir()) == []


def run_to_end(build_dir, extension, args, cwd, timeout=30):
    """Runs a server that is expected to stop by itself; (exit status, stdout, stderr, seconds)."""
    started = time.monotonic()
    proc = subprocess.run([str(build_dir / "quoril-server"), "--listen", "127.0.0.1:0",
                           "--extension", str(extension), *args],
                          cwd=cwd, capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, "TSAN_OPTIONS": TSAN_OPTIONS,
                               "LSAN_OPTIONS": LSAN_OPTIONS, "ASAN_OPTIONS": ASAN_OPTIONS,
                               "TMPDIR": str(cwd)})
    return proc.returncode, proc.stdout, proc.stderr, time.monotonic() - started


@pytest.mark.parametrize("source, entry, processes, expected", [
    ("# password = hunter2\nimport missing_dependency\n", "broken:app", 1,
     ["ModuleNotFoundError: No module named 'missing_dependency'", "import missing_dependency",
      "broken.py\", line 2"]),
    ("# password = hunter2\nimport missing_dependency\n", "broken:app", 3,
     ["ModuleNotFoundError: No module named 'missing_dependency'", "import missing_dependency"]),
    ("raise RuntimeError('boom at import')\n", "broken:app", 3, ["RuntimeError: boom at import"]),
    ("def app(:\n", "broken:app", 1, ["SyntaxError"]),
    ("def other(environ, start_response): pass\n", "broken:app", 1,
     ["ImportError: cannot import name 'app' from 'broken'"]),
    ("app = 5\n", "broken:app", 1, ["TypeError: broken:app is not callable"]),
    ("class Holder: pass\n", "broken:Holder.app", 1, ["AttributeError", "app"]),
    ("app = None\n", "missing_module:app", 1, ["No module named 'missing_module'"]),
])
def test_an_app_that_cannot_be_imported_stops_the_start(build_dir, real_extension, tmp_path, source,
                                                       entry, processes, expected):
    (tmp_path / "broken.py").write_text(source)
    status, out, err, seconds = run_to_end(build_dir, real_extension,
                                           [entry, "--processes", str(processes)], tmp_path)
    assert status == 3, err
    assert "serving" not in out
    assert "could not import the app; stopping" in err
    for text in expected:
        assert text in err, err
    # One traceback from the master, whatever the number of workers.
    assert err.count("could not import the app") == 1, err
    assert seconds < 10
    assert not [p for p in tmp_path.iterdir() if p.name.startswith("quoril-app-")]


def test_a_reload_to_a_broken_app_leaves_the_old_workers_serving(start_server, real_extension,
                                                                 project):
    folder, _ = project
    module = folder / "counter_app.py"
    server = start_server(None, "counter_app:app", "--processes", "2", extension=real_extension,
                          cwd=folder)
    assert app_answer(get(server, "/")[2])[2] == "v1"
    module.write_text("import missing_dependency\n")
    server.proc.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + 20
    while sum("could not import the app; worker" in line and "keeps serving" in line
              for line in list(server.err)) < 2:
        assert time.monotonic() < deadline, "".join(server.err)
        time.sleep(0.05)
    assert server.wait_for_output(lambda line: "No module named 'missing_dependency'" in line,
                                  stream="err") is not None
    time.sleep(0.5)
    for _ in range(20):
        status, _, body = get(server, "/")
        assert status == 200 and app_answer(body)[2] == "v1", body
    # Mended, the next reload takes it (a longer text: no stale bytecode of the same size).
    module.write_text(COUNTER_APP.format(version="v2-mended"))
    server.proc.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + 20
    while app_answer(get(server, "/")[2])[2] != "v2-mended":
        assert time.monotonic() < deadline, "".join(server.err)
        time.sleep(0.1)
    server.shutdown()


def test_a_stop_during_a_reloads_import_is_clean(start_server, real_extension, project):
    folder, _ = project
    slow = folder / "slow"
    (folder / "counter_app.py").write_text(
        f"import os, time\nif os.path.exists({str(slow)!r}):\n    time.sleep(30)\n"
        + COUNTER_APP.format(version="v1"))
    server = start_server(None, "counter_app:app", extension=real_extension, cwd=folder)
    slow.write_text("")
    server.proc.send_signal(signal.SIGHUP)
    # The new worker is importing; the old one still serves.
    time.sleep(1)
    assert get(server, "/")[0] == 200
    server.shutdown()  # exit status 0, and no sanitizer report


def test_static_folders_with_a_cache_lifetime(start_server, real_extension, project, tmp_path):
    folder, root = project
    assets = tmp_path / "assets"
    (assets / "css").mkdir(parents=True)
    (assets / "css" / "site.css").write_text("body { color: red }")
    (assets / "tool.py").write_text(SCRIPT)
    (assets / ".secret").write_text("hidden")
    (tmp_path / "outside.txt").write_text("outside")
    (assets / "out.txt").symlink_to(tmp_path / "outside.txt")
    server = start_server(root, "counter_app:app", "--static", f"/assets={assets}",
                          "--static-max-age", "600", extension=real_extension, cwd=folder)
    status, headers, body = get(server, "/assets/css/site.css")
    assert (status, body) == (200, "body { color: red }")
    assert headers["Cache-Control"] == "public, max-age=600"
    etag = headers["ETag"]
    cases = [
        # URL, request headers, status, body (None: not checked), Cache-Control
        ("/assets/css/site.css", {"If-None-Match": etag}, 304, "", "public, max-age=600"),
        ("/assets/css/site.css", {"Range": "bytes=0-3"}, 206, "body", "public, max-age=600"),
        ("/assets/tool.py", {}, 200, SCRIPT, "public, max-age=600"),
        ("/logo.txt", {}, 200, "LOGO", "public, max-age=600"),
        ("/assets/missing.css", {}, 404, None, None),
        ("/assets/.secret", {}, 404, None, None),
        ("/assets/out.txt", {}, 404, None, None),
        ("/assets/css/", {}, 404, None, None),
        ("/assets", {}, 404, None, None),
    ]
    for url, request_headers, expected_status, expected_body, cache_control in cases:
        status, headers, body = get(server, url, request_headers)
        assert status == expected_status, (url, body)
        if expected_body is not None:
            assert body == expected_body, url
        assert headers.get("Cache-Control") == cache_control, url
    # The app's own responses are its own.
    status, headers, body = get(server, "/assetsx")
    assert status == 200 and "Cache-Control" not in headers
    assert app_answer(body)[4] == "/assetsx"
    server.shutdown()


def test_reload_takes_an_edited_module_without_a_failed_request(start_server, real_extension,
                                                                project):
    folder, _ = project
    (folder / "helpers").mkdir()
    (folder / "helpers" / "__init__.py").write_text("")
    server = start_server(None, "counter_app:app", "--reload", "--processes", "2",
                          extension=real_extension, cwd=folder)
    failures, versions, stop = [], [], threading.Event()

    def load():
        conn = None
        while not stop.is_set():
            try:
                conn = conn or http.client.HTTPConnection(server.host, server.port, timeout=10)
                conn.request("GET", "/")
                response = conn.getresponse()
                body = response.read().decode()
                if response.status != 200:
                    failures.append((response.status, body))
                else:
                    versions.append(app_answer(body)[2])
                if response.getheader("Connection", "").lower() == "close":
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException) as error:
                failures.append(repr(error))
                conn = None
        if conn:
            conn.close()

    threads = [threading.Thread(target=load) for _ in range(3)]
    for thread in threads:
        thread.start()
    try:
        time.sleep(0.5)
        # Files that are no sources change nothing; a module's edit does, once however it is
        # written, as does a module of a package made after the start.
        (folder / "notes.txt").write_text("not a source")
        (folder / "counter_app.py").write_text(COUNTER_APP.format(version="v2-edited"))
        deadline = time.monotonic() + 20
        while not versions or versions[-1] != "v2-edited":
            assert time.monotonic() < deadline, "".join(server.err)
            time.sleep(0.1)
        (folder / "helpers" / "more").mkdir()
        time.sleep(0.2)
        (folder / "helpers" / "more" / "extra.py").write_text("X = 1\n")
        assert server.wait_for_output(lambda line: "extra.py changed" in line, stream="err")
        time.sleep(1)
    finally:
        stop.set()
        for thread in threads:
            thread.join(30)
    assert failures == []
    reloads = [line for line in server.err if "changed: starting" in line]
    assert len(reloads) == 2, reloads
    assert "counter_app.py changed" in reloads[0] and "notes.txt" not in "".join(server.err)
    assert versions[-1] == "v2-edited"
    server.shutdown()


def test_a_stop_during_an_import_that_hangs_ends_the_server_at_once(build_dir, real_extension,
                                                                    tmp_path):
    (tmp_path / "hangs.py").write_text("import time\ntime.sleep(120)\napp = None\n")
    proc = subprocess.Popen([str(build_dir / "quoril-server"), "hangs:app", "--processes", "2",
                             "--listen", "127.0.0.1:0", "--extension", str(real_extension)],
                            cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env={**os.environ, "TSAN_OPTIONS": TSAN_OPTIONS,
                                            "LSAN_OPTIONS": LSAN_OPTIONS,
                                            "ASAN_OPTIONS": ASAN_OPTIONS, "TMPDIR": str(tmp_path)})
    try:
        time.sleep(1.5)  # the workers are in the import by now
        stopped = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
        assert time.monotonic() - stopped < 5, err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 1, err
    assert "serving" not in out
    assert not [p for p in tmp_path.iterdir() if p.name.startswith("quoril-app-")]
