"""The app entry with the frameworks a user brings: a Flask package with its static folder, and a
Django project whose admin works with its collected static files, both served by quoril alone."""

import http.cookies
import re
import subprocess
import sys
import urllib.parse

import pytest

from conftest import exchange

FLASK_PACKAGE = """\
from flask import Flask, request, session, url_for

app = Flask(__name__)
app.secret_key = "test only"
hits = 0


@app.route("/")
def index():
    global hits
    hits += 1
    session["seen"] = session.get("seen", 0) + 1
    return "%d %d %s" % (hits, session["seen"], url_for("static", filename="site.css"))


@app.route("/users/<int:number>")
def user(number):
    return {"user": number, "script_root": request.script_root, "path": request.path}
"""


@pytest.fixture
def flask_project(tmp_path):
    pytest.importorskip("flask")
    package = tmp_path / "shop"
    (package / "static").mkdir(parents=True)
    (package / "__init__.py").write_text(FLASK_PACKAGE)
    (package / "static" / "site.css").write_text("body { margin: 0 }\n")
    return tmp_path


@pytest.mark.parametrize("mount", ["/", "/shop"])
def test_flask_package_keeps_its_state_and_its_static_files_come_from_the_server(
        start_server, real_extension, flask_project, mount):
    prefix = "" if mount == "/" else mount
    server = start_server(None, "shop:app", "--mount", mount, "--static",
                          f"{prefix}/static=shop/static", "--static-max-age", "3600",
                          extension=real_extension, cwd=flask_project)
    cookie = None
    for expected in (1, 2, 3):
        response, body = exchange(server, "GET", prefix + "/",
                                 headers={"Cookie": cookie} if cookie else {})
        assert response.status == 200, body
        assert body.decode() == f"{expected} {expected} {prefix}/static/site.css"
        cookie = response.getheader("Set-Cookie").split(";")[0]
    response, body = exchange(server, "GET", prefix + "/users/7")
    assert response.status == 200
    assert response.getheader("Content-Type") == "application/json"
    assert b'"script_root":"' + prefix.encode() + b'"' in body.replace(b" ", b"")
    assert b'"path":"/users/7"' in body.replace(b" ", b"")
    # The link Flask made is served by the server itself, with a cache lifetime.
    response, body = exchange(server, "GET", prefix + "/static/site.css")
    assert response.status == 200 and body == b"body { margin: 0 }\n"
    assert response.getheader("Cache-Control") == "public, max-age=3600"
    assert response.getheader("Content-Type").startswith("text/css")
    assert exchange(server, "GET", prefix + "/nowhere")[0].status == 404
    server.shutdown()


DJANGO_SETTINGS_EXTRA = """
STATIC_ROOT = BASE_DIR / "collected"
ALLOWED_HOSTS = ["127.0.0.1", "localhost"]
DEBUG = False
"""


@pytest.fixture(scope="module")
def django_project(tmp_path_factory):
    """A fresh Django project, migrated, with a superuser and its static files collected."""
    pytest.importorskip("django")
    base = tmp_path_factory.mktemp("django")

    def manage(*args, cwd=base / "mysite"):
        subprocess.run([sys.executable, "manage.py", *args], cwd=cwd, check=True,
                       capture_output=True, timeout=120,
                       env={"DJANGO_SUPERUSER_PASSWORD": "s3cret-Pass", "PATH": "/usr/bin:/bin"})

    subprocess.run([sys.executable, "-m", "django", "startproject", "mysite"], cwd=base,
                   check=True, timeout=60)
    settings = base / "mysite" / "mysite" / "settings.py"
    settings.write_text(settings.read_text() + DJANGO_SETTINGS_EXTRA)
    manage("migrate", "--noinput")
    manage("createsuperuser", "--noinput", "--username", "admin", "--email", "a@example.org")
    manage("collectstatic", "--noinput")
    return base / "mysite"


def test_django_admin_logs_in_with_its_css_from_a_static_folder(start_server, real_extension,
                                                                django_project):
    server = start_server(None, "mysite.wsgi:application", "--static", "/static=collected",
                          extension=real_extension, cwd=django_project)
    response, body = exchange(server, "GET", "/admin/login/?next=/admin/")
    assert response.status == 200, body[:2000]
    page = body.decode()
    stylesheet = re.search(r'href="(/static/admin/css/[^"]+\.css)"', page).group(1)
    token = re.search(r'name="csrfmiddlewaretoken" value="([^"]+)"', page).group(1)
    cookies = http.cookies.SimpleCookie(response.getheader("Set-Cookie"))
    css, css_body = exchange(server, "GET", stylesheet)
    assert css.status == 200 and css.getheader("Content-Type").startswith("text/css")
    assert css_body and css.getheader("ETag")

    form = urllib.parse.urlencode({"csrfmiddlewaretoken": token, "username": "admin",
                                   "password": "s3cret-Pass", "next": "/admin/"})
    response, body = exchange(server, "POST", "/admin/login/?next=/admin/", form, {
        "Content-Type": "application/x-www-form-urlencoded",
        "Cookie": f"csrftoken={cookies['csrftoken'].value}",
        "Referer": f"http://127.0.0.1:{server.port}/admin/login/"})
    assert response.status == 302, body[:2000]
    assert response.getheader("Location") == "/admin/"
    session = http.cookies.SimpleCookie(response.getheader("Set-Cookie"))["sessionid"].value
    response, body = exchange(server, "GET", "/admin/",
                             headers={"Cookie": f"sessionid={session}"})
    assert response.status == 200 and b"Site administration" in body
    server.shutdown()
