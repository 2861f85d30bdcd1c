"""An HTML form that posts to itself and shows what it received."""

import html
from urllib.parse import parse_qs


def application(environ, start_response):
    received = ""
    if environ["REQUEST_METHOD"] == "POST":
        length = int(environ.get("CONTENT_LENGTH") or 0)
        data = environ["wsgi.input"].read(length).decode("utf-8", "replace")
        fields = parse_qs(data, keep_blank_values=True)
        rows = "\n".join(f"<tr><td>{html.escape(name)}</td><td>{html.escape(value)}</td></tr>"
                         for name, values in sorted(fields.items()) for value in values)
        received = f"<h2>Received</h2>\n<table>\n{rows}\n</table>\n"
    action = html.escape(environ.get("URL") or environ.get("PATH_INFO", "/form.py"), quote=True)
    page = f"""<!DOCTYPE html>
<html>
<head><meta charset="utf-8"><title>Form</title></head>
<body>
<h1>Form</h1>
<form method="post" action="{action}">
  <label>Name <input name="name"></label>
  <label>Colour <select name="colour"><option>red</option><option>green</option></select></label>
  <button type="submit">Send</button>
</form>
{received}</body>
</html>
"""
    body = page.encode("utf-8")
    start_response("200 OK", [("Content-Type", "text/html; charset=utf-8"),
                              ("Content-Length", str(len(body)))])
    return [body]
