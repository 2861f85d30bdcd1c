"""Flask hello as a module on the server's Python path: imported once, kept in sys.modules."""

from flask import Flask

app = Flask(__name__)


@app.route("/", defaults={"path": ""})
@app.route("/<path:path>")
def hello(path):
    return "Hello, world!\n", 200, {"Content-Type": "text/plain; charset=utf-8"}
