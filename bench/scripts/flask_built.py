"""Flask hello with the app built on every run of the script: each request executes the module
again, under its lock, so a burst of them queues on that lock."""

from flask import Flask

app = Flask(__name__)


@app.route("/", defaults={"path": ""})
@app.route("/<path:path>")
def hello(path):
    return "Hello, world!\n", 200, {"Content-Type": "text/plain; charset=utf-8"}


application = app.wsgi_app
