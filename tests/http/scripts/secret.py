# Lives outside the test's document root; reaching it through the server would be a breach.
def application(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"SECRET\n"]
