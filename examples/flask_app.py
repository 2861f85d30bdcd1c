"""A small Flask application served under its script's URL (/flask_app.py/...)."""

from flask import Flask, redirect, request, url_for
from markupsafe import escape

app = Flask(__name__)


@app.route("/")
def index():
    return f"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Flask on quoril</title></head>
<body>
<h1>Flask on quoril</h1>
<p><a href="{url_for('hello', name='world')}">Say hello</a></p>
<form method="post" action="{url_for('greet')}">
  <label>Name <input name="name"></label> <button type="submit">Greet</button>
</form>
</body></html>
"""


@app.route("/hello/<name>")
def hello(name):
    seen = request.cookies.get("greeted")
    note = f" (last greeted: {escape(seen)})" if seen else ""
    return f"Hello, {escape(name)}!{note}\n", 200, {"Content-Type": "text/plain; charset=utf-8"}


@app.route("/greet", methods=["POST"])
def greet():
    name = request.form.get("name", "").strip() or "stranger"
    response = redirect(url_for("hello", name=name))
    response.set_cookie("greeted", name)
    response.set_cookie("visits", str(int(request.cookies.get("visits", "0")) + 1))
    return response


def application(environ, start_response):
    # The server hands the whole URL path over as PATH_INFO with an empty SCRIPT_NAME; the part
    # up to this script belongs in SCRIPT_NAME, so that routes and url_for work under it.
    path = environ.get("PATH_INFO", "")
    end = path.find(".py")
    if end >= 0 and (end + 3 == len(path) or path[end + 3] == "/"):
        environ["SCRIPT_NAME"] = environ.get("SCRIPT_NAME", "") + path[:end + 3]
        environ["PATH_INFO"] = path[end + 3:] or "/"
    return app.wsgi_app(environ, start_response)
