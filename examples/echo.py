"""Sends a POST body back as it came, with the request's content type."""


def application(environ, start_response):
    if environ["REQUEST_METHOD"] != "POST":
        body = b"POST something to this URL and it comes back.\n"
        start_response("200 OK", [("Content-Type", "text/plain; charset=utf-8"),
                                  ("Content-Length", str(len(body)))])
        return [body]
    length = int(environ.get("CONTENT_LENGTH") or 0)
    body = environ["wsgi.input"].read(length) if length else b""
    start_response("200 OK", [("Content-Type",
                               environ.get("CONTENT_TYPE") or "application/octet-stream"),
                              ("Content-Length", str(len(body)))])
    return [body]
