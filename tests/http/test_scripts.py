"""Scripts as users write them, through libquoril.so: the Flask example under load, import paths
(--python-path, --venv), a Django project kept outside the root."""

import http.client
import json
import subprocess
import sys
import sysconfig
import textwrap
import threading
import time

import pytest

from conftest import REPO, RawClient, ServerProcess, request

EXAMPLES = REPO / "examples"
EXAMPLES_LIB = REPO / "examples-lib"
PYTHON_VERSION = f"python{sys.version_info.major}.{sys.version_info.minor}"


def get(server, target, headers=None):
    conn = http.client.HTTPConnection(server.host, server.port, timeout=30)
    conn.request("GET", target, headers=headers or {})
    response = conn.getresponse()
    data = response.read()
    conn.close()
    return response, data


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text))
    return path


@pytest.fixture(scope="module")
def examples(build_dir, real_extension, tmp_path_factory):
    events = tmp_path_factory.mktemp("events") / "events.jsonl"
    server = ServerProcess(build_dir / "quoril-server", EXAMPLES, real_extension,
                           ["--event-log", str(events), "--python-path", str(EXAMPLES_LIB),
                            "--quiet"])
    server.events = events
    yield server
    server.shutdown()


def test_flask_example_under_32_connections_for_5_seconds(examples):
    targets = ["/flask_app.py/", "/flask_app.py/hello/load", "/flask_app.py/static/style.css"]
    statuses = {}
    failures = []
    lock = threading.Lock()
    deadline = time.monotonic() + 5

    def client(number):
        conn = http.client.HTTPConnection(examples.host, examples.port, timeout=30)
        i = number
        try:
            while time.monotonic() < deadline:
                conn.request("GET", targets[i % len(targets)])
                response = conn.getresponse()
                body = response.read()
                with lock:
                    statuses[response.status] = statuses.get(response.status, 0) + 1
                    if response.status != 200 and len(failures) < 3:
                        failures.append(body[:500])
                i += 1
        finally:
            conn.close()

    clients = [threading.Thread(target=client, args=(n,)) for n in range(32)]
    for c in clients:
        c.start()
    for c in clients:
        c.join(60)
    assert set(statuses) == {200}, (statuses, failures)
    assert sum(statuses.values()) > 100
    time.sleep(0.2)
    assert not examples.events.exists() or examples.events.read_text() == ""


def test_pipelined_clients_get_whole_responses_in_order_while_requests_wait(build_dir,
                                                                             real_extension,
                                                                             tmp_path):
    """With requests queued for the worker, the network threads send the responses: each
    keep-alive client still gets its answers whole and in order, HEAD without a body, the
    connection closed after the one that asks for it, and every request logged."""
    root = tmp_path / "root"
    write(root / "who.py", """\
        def application(environ, start_response):
            body = environ["QUERY_STRING"].encode() * 50
            start_response("200 OK", [("Content-Type", "text/plain"),
                                      ("Content-Length", str(len(body)))])
            return [body]
    """)
    log = tmp_path / "access.log"
    server = ServerProcess(build_dir / "quoril-server", root, real_extension,
                           ["--access-log", str(log)])
    clients, rounds = 24, 5
    try:
        socks = [RawClient(server) for _ in range(clients)]
        for n, c in enumerate(socks):
            wire = b""
            for i in range(rounds):
                wire += request("HEAD" if i == 2 else "GET", f"/who.py?{n}-{i}",
                                [("Connection", "close")] if i == rounds - 1 else [])
            c.send(wire)
        for n, c in enumerate(socks):
            for i in range(rounds):
                r = c.read_response(head_request=i == 2)
                assert r.status == 200, (n, i, r.raw_head)
                expected = f"{n}-{i}".encode() * 50
                assert r.header("Content-Length") == str(len(expected))
                assert r.body == (b"" if i == 2 else expected), (n, i)
            assert r.header("Connection") == "close"
            assert c.closed()
            c.close()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            lines = log.read_text().splitlines() if log.exists() else []
            if len(lines) >= clients * rounds:
                break
            time.sleep(0.05)
        for n in range(clients):
            mine = [line for line in lines if f"/who.py?{n}-" in line]
            assert [f"?{n}-{i} " in line for i, line in enumerate(mine)] == [True] * rounds
    finally:
        server.shutdown()


def test_helper_module_imported_from_outside_the_root(examples):
    response, data = get(examples, "/helper.py")
    assert (response.status, data) == (200, b"Hello, visitor, from a module outside the root!\n")
    # The folder is on the import path, not in the root: no URL reaches the helper.
    assert get(examples, "/greetings.py")[0].status == 404


SYS_PATH_SCRIPT = """\
    import json, sys
    import markupsafe, from_pth, shadowed

    def application(environ, start_response):
        body = json.dumps({"path": sys.path, "markupsafe": markupsafe.__file__,
                           "version": markupsafe.__version__, "shadowed": shadowed.WHERE,
                           "from_pth": from_pth.WHERE}).encode()
        start_response("200 OK", [("Content-Type", "application/json")])
        return [body]
"""


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A real virtual environment holding its own markupsafe (Debian has one too) and a .pth file
    that adds one more folder."""
    base = tmp_path_factory.mktemp("venv")
    venv = base / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    site_packages = venv / "lib" / PYTHON_VERSION / "site-packages"
    write(site_packages / "markupsafe" / "__init__.py", "__version__ = 'the venv copy'\n")
    write(site_packages / "shadowed.py", "WHERE = 'venv'\n")
    write(base / "pth-folder" / "from_pth.py", "WHERE = 'pth'\n")
    (site_packages / "extra.pth").write_text(str(base / "pth-folder") + "\n")
    return venv


def test_venv_packages_come_before_debians_and_after_the_python_path(
        build_dir, real_extension, tmp_path, venv):
    root = tmp_path / "root"
    write(root / "paths.py", SYS_PATH_SCRIPT)
    lib = write(tmp_path / "lib" / "shadowed.py", "WHERE = 'python-path'\n").parent
    # Neither PYTHONPATH nor PYTHONHOME counts, not even while the interpreter starts.
    ran = tmp_path / "sitecustomize-ran"
    write(tmp_path / "ignored" / "sitecustomize.py", f"open({str(ran)!r}, 'w')\n")
    server = ServerProcess(build_dir / "quoril-server", root, real_extension,
                           ["--python-path", str(lib), "--venv", str(venv)],
                           env={"PYTHONPATH": str(tmp_path / "ignored"),
                                "PYTHONHOME": str(tmp_path / "no-such-home")})
    try:
        response, data = get(server, "/paths.py")
        assert response.status == 200, data
        found = json.loads(data)
    finally:
        server.shutdown()
    assert not ran.exists()
    site_packages = str(venv.resolve() / "lib" / PYTHON_VERSION / "site-packages")
    stdlib = sysconfig.get_path("stdlib")
    assert found["path"] == [stdlib + "/lib-dynload", stdlib, str(lib.resolve()), site_packages,
                             str(venv.parent.resolve() / "pth-folder"),
                             "/usr/lib/python3/dist-packages"]
    assert found["markupsafe"] == site_packages + "/markupsafe/__init__.py"
    assert found["version"] == "the venv copy"
    assert (found["shadowed"], found["from_pth"]) == ("python-path", "pth")


@pytest.mark.parametrize("option, folder, message", [
    ("--python-path", "missing", "--python-path {p}: {p} is not a folder"),
    ("--venv", "missing", "--venv {p}: {p}/lib/" + PYTHON_VERSION + "/site-packages is not a folder"),
    ("--venv", ".", "--venv {p}: {p}/lib/" + PYTHON_VERSION + "/site-packages is not a folder"),
])
def test_a_folder_that_is_not_there_stops_the_server_at_start(build_dir, real_extension,
                                                               tmp_path, option, folder, message):
    path = tmp_path / folder if folder != "." else tmp_path
    done = subprocess.run([str(build_dir / "quoril-server"), "--root", str(tmp_path), "--listen",
                           "127.0.0.1:0", "--extension", str(real_extension), option, str(path)],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode != 0
    assert message.format(p=path) in done.stderr
    assert "serving" not in done.stdout


DJANGO_SETTINGS = """\
    from pathlib import Path

    BASE_DIR = Path(__file__).resolve().parent
    SECRET_KEY = "test-only-secret"
    DEBUG = False
    ALLOWED_HOSTS = ["127.0.0.1"]
    INSTALLED_APPS = ["django.contrib.admin", "django.contrib.auth",
                      "django.contrib.contenttypes", "django.contrib.sessions",
                      "django.contrib.messages", "django.contrib.staticfiles"]
    MIDDLEWARE = ["django.contrib.sessions.middleware.SessionMiddleware",
                  "django.middleware.common.CommonMiddleware",
                  "django.middleware.csrf.CsrfViewMiddleware",
                  "django.contrib.auth.middleware.AuthenticationMiddleware",
                  "django.contrib.messages.middleware.MessageMiddleware"]
    ROOT_URLCONF = "mysite.urls"
    TEMPLATES = [{"BACKEND": "django.template.backends.django.DjangoTemplates", "APP_DIRS": True,
                  "OPTIONS": {"context_processors": [
                      "django.template.context_processors.request",
                      "django.contrib.auth.context_processors.auth",
                      "django.contrib.messages.context_processors.messages"]}}]
    DATABASES = {"default": {"ENGINE": "django.db.backends.sqlite3",
                             "NAME": BASE_DIR / "db.sqlite3"}}
    STATIC_URL = "/static/"
    USE_TZ = True
"""

DJANGO_URLS = """\
    from django.contrib import admin
    from django.urls import path

    urlpatterns = [path("admin/", admin.site.urls)]
"""

DJANGO_SCRIPT = """\
    import os

    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "mysite.settings")
    if "application" not in globals():
        from django.core.wsgi import get_wsgi_application
        application = get_wsgi_application()
"""


def test_django_project_outside_the_root_serves_its_admin_login(build_dir, real_extension,
                                                                tmp_path):
    import django  # noqa: F401  (installed by scripts/setup.sh: a missing one fails here)
    project = tmp_path / "project"
    write(project / "mysite" / "__init__.py", "")
    write(project / "mysite" / "settings.py", DJANGO_SETTINGS)
    write(project / "mysite" / "urls.py", DJANGO_URLS)
    root = tmp_path / "root"
    write(root / "site.py", DJANGO_SCRIPT)
    events = tmp_path / "events.jsonl"
    server = ServerProcess(build_dir / "quoril-server", root, real_extension,
                           ["--python-path", str(project), "--event-log", str(events)])
    try:
        response, page = get(server, "/site.py/admin/login/")
        assert response.status == 200, page[:2000]
        assert b'action="/site.py/admin/login/"' in page  # reversed under SCRIPT_NAME
        assert b'name="csrfmiddlewaretoken"' in page
        response, _ = get(server, "/site.py/admin/")
        assert response.status == 302
        assert response.getheader("Location") == "/site.py/admin/login/?next=/site.py/admin/"
        assert get(server, "/site.py/nowhere/")[0].status == 404
    finally:
        server.shutdown()
    assert not events.exists() or events.read_text() == ""


NAMED_SCRIPT = """\
    import linecache

    def application(environ, start_response):
        if "/fail/" in environ["PATH_INFO"]:
            raise ValueError("failed")
        names = sorted(n for n in linecache.cache if n.startswith(("/app", "/shop", "/index")))
        start_response("200 OK", [("Content-Type", "text/plain")])
        return [repr(names).encode()]
"""


def test_tracebacks_and_linecache_name_the_script_not_each_url_that_reached_it(
        build_dir, real_extension, tmp_path):
    write(tmp_path / "app.py", NAMED_SCRIPT)
    write(tmp_path / "shop" / "index.py", NAMED_SCRIPT)
    write(tmp_path / "index.py", NAMED_SCRIPT)
    write(tmp_path / "notes.txt", "notes")
    server = ServerProcess(build_dir / "quoril-server", tmp_path, real_extension, ["--quiet"])
    try:
        for i in range(20):
            for target, name in (("/app.py/fail/client-{}", "/app.py"),
                                 ("//app.py/fail/client-{}", "/app.py"),
                                 ("/shop/fail/client-{}", "/shop/index.py"),
                                 ("//shop/fail/client-{}", "/shop/index.py"),
                                 ("/fail/client-{}", "/index.py"),
                                 ("/notes.txt/fail/client-{}.py", "/index.py")):
                response, body = get(server, target.format(i))
                assert response.status == 500
                assert f'File "{name}", line 5, in application'.encode() in body, body
                assert b"client-" not in body
        response, body = get(server, "/app.py/names")
        assert body == b"['/app.py', '/index.py', '/shop/index.py']"
    finally:
        server.shutdown()


SPIN_SCRIPT = """\
import time


def application(environ, start_response):
    end = time.time() + float(environ.get("QUERY_STRING") or 0)
    n = 0
    while time.time() < end:
        n += 1
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [str(n).encode()]
"""


def test_a_request_that_computes_for_long_does_not_hold_up_the_others(build_dir, real_extension,
                                                                      tmp_path):
    write(tmp_path / "spin.py", SPIN_SCRIPT)
    server = ServerProcess(build_dir / "quoril-server", tmp_path, real_extension, ["--quiet"])
    try:
        assert get(server, "/spin.py")[0].status == 200  # loaded before the timing
        spun = []
        spinner = threading.Thread(target=lambda: spun.append(get(server, "/spin.py?1.5")))
        spinner.start()
        time.sleep(0.2)
        started = time.monotonic()
        response, _ = get(server, "/spin.py")
        elapsed = time.monotonic() - started
        spinner.join()
        assert response.status == 200
        assert spun[0][0].status == 200
        assert elapsed < 0.5, f"answered after {elapsed:.3f} s, behind the spinning request"
    finally:
        server.shutdown()
