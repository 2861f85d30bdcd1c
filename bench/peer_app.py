"""The peers' WSGI entry point: one application that serves every bench workload by URL path.

hello, echo and Flask are loaded once, as these servers are meant to run applications; the
30-line script is read, compiled and executed on every request, the work quoril does for every
script."""

import os
import sys

SCRIPTS = os.path.dirname(os.path.abspath(__file__))
# The modules a script imports (bench/lib), as quoril-server gets them with --python-path.
sys.path.insert(0, os.path.join(os.path.dirname(SCRIPTS), "lib"))


def _load(name):
    namespace = {"__name__": name[:-3], "__file__": os.path.join(SCRIPTS, name)}
    with open(namespace["__file__"]) as source:
        exec(compile(source.read(), namespace["__file__"], "exec"), namespace)
    return namespace["application"]


def _script30(environ, start_response):
    path = os.path.join(SCRIPTS, "script30.py")
    with open(path) as source:
        code = compile(source.read(), path, "exec")
    namespace = {"__name__": "script30", "__file__": path}
    exec(code, namespace)
    return namespace["application"](environ, start_response)


ROUTES = {
    "/hello.py": _load("hello.py"),
    "/echo.py": _load("echo.py"),
    "/flask_kept.py": _load("flask_kept.py"),
    "/flask_entry.py": _load("flask_entry.py"),
    "/script30.py": _script30,
}


def application(environ, start_response):
    path = environ.get("SCRIPT_NAME", "") + environ.get("PATH_INFO", "")
    route = ROUTES.get(path)
    if route is None:
        start_response("404 Not Found", [("Content-Type", "text/plain")])
        return [b"no such workload\n"]
    return route(environ, start_response)
