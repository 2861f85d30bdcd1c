"""Imports a helper module from examples-lib/, a folder outside the document root that
quoril-server adds to sys.path with --python-path."""

import greetings


def application(environ, start_response):
    body = greetings.greeting("visitor").encode("utf-8")
    start_response("200 OK", [("Content-Type", "text/plain; charset=utf-8"),
                              ("Content-Length", str(len(body)))])
    return [body]
