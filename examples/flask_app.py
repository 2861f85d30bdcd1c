"""A small Flask application served under its script's URL (/flask_app.py/...).

quoril gives it SCRIPT_NAME = "/flask_app.py" and PATH_INFO = the rest of the URL, so its routes
and url_for work as under any WSGI server. Flask finds templates/ and static/ beside this file
through the module's __file__.
"""

from flask import Flask, redirect, render_template, request, url_for
from markupsafe import escape


def create_app():
    app = Flask(__name__)

    @app.route("/")
    def index():
        return render_template("index.html")

    @app.route("/hello/<name>")
    def hello(name):
        seen = request.cookies.get("greeted")
        note = f" (last greeted: {escape(seen)})" if seen else ""
        return (f"Hello, {escape(name)}!{note}\n", 200,
                {"Content-Type": "text/plain; charset=utf-8"})

    @app.route("/greet", methods=["POST"])
    def greet():
        name = request.form.get("name", "").strip() or "stranger"
        response = redirect(url_for("hello", name=name))
        response.set_cookie("greeted", name)
        response.set_cookie("visits", str(int(request.cookies.get("visits", "0")) + 1))
        return response

    return app


# quoril executes this file again for every request, in the same module. Building the app only
# when the module has none yet keeps it (and its set-up cost) across requests; edits to
# create_app then need a restart of the server. application is bound once, to the finished app.
if "application" not in globals():
    application = create_app()
