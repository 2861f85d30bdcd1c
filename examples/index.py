"""The examples' front page: links to each of them."""

PAGES = [
    ("hello.py", "Hello, world"),
    ("environ.py?a=1&b=two", "The WSGI environ of this request"),
    ("echo.py", "Echo: a POST body comes back as it was sent"),
    ("stream.py", "A response streamed from a generator"),
    ("form.py", "An HTML form that posts to itself"),
    ("flask_app.py/", "A small Flask application"),
    ("helper.py", "A helper module imported from outside the root (--python-path)"),
]


def application(environ, start_response):
    items = "\n".join(f'  <li><a href="/{href}">{text}</a> <code>/{href}</code></li>'
                      for href, text in PAGES)
    page = f"""<!DOCTYPE html>
<html>
<head><meta charset="utf-8"><title>quoril examples</title></head>
<body>
<h1>quoril examples</h1>
<p>Each page is a WSGI script in <code>examples/</code>, run by quoril inside quoril-server.</p>
<ul>
{items}
</ul>
</body>
</html>
"""
    body = page.encode("utf-8")
    start_response("200 OK", [("Content-Type", "text/html; charset=utf-8"),
                              ("Content-Length", str(len(body)))])
    return [body]
