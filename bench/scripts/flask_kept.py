"""Flask hello. The app is built once: every later run of this module finds it in place."""

try:
    app
except NameError:
    from flask import Flask

    app = Flask(__name__)

    @app.route("/", defaults={"path": ""})
    @app.route("/<path:path>")
    def hello(path):
        return "Hello, world!\n", 200, {"Content-Type": "text/plain; charset=utf-8"}


def application(environ, start_response):
    return app.wsgi_app(environ, start_response)
