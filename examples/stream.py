"""A response made by a generator: each item goes out as it is produced, with no length known
beforehand (HTTP/1.1 clients get it chunked)."""

import time


def application(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain; charset=utf-8")])
    return generate()


def generate():
    for i in range(1, 6):
        yield f"line {i} of 5\n".encode("ascii")
        time.sleep(0.05)
