"""Shows the WSGI environ of the request, one key per line."""


def application(environ, start_response):
    lines = [f"{key} = {environ[key]!r}" for key in sorted(environ)]
    body = ("\n".join(lines) + "\n").encode("utf-8")
    start_response("200 OK", [("Content-Type", "text/plain; charset=utf-8"),
                              ("Content-Length", str(len(body)))])
    return [body]
