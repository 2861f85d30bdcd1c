"""An application wrapped in wsgiref.validate.validator: any breach of PEP 3333 by the gateway
raises inside the request and turns it into an error response."""

from wsgiref.validate import validator


def app(environ, start_response):
    path = environ.get("PATH_INFO", "")  # absent when nothing follows the script
    if path.endswith("/post"):
        stream = environ["wsgi.input"]
        length = int(environ.get("CONTENT_LENGTH") or 0)
        first = stream.readline(length)
        rest = stream.read(length - len(first))
        body = first + rest
        environ["wsgi.errors"].write("")
        environ["wsgi.errors"].flush()
        start_response("200 OK", [("Content-Type", "application/octet-stream"),
                                  ("Content-Length", str(len(body)))])
        return [body]
    if path.endswith("/stream"):
        start_response("200 OK", [("Content-Type", "text/plain")])
        return (f"chunk {i}\n".encode() for i in range(4))
    body = b"valid\n"
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(body)))])
    return [body]


application = validator(app)
