"""A 30-line script: a little routing, formatting and header work per request."""

import json

GREETINGS = {"en": "Hello", "fr": "Bonjour", "de": "Hallo", "es": "Hola"}


def parse_query(query):
    pairs = {}
    for part in query.split("&"):
        if part:
            name, _, value = part.partition("=")
            pairs[name] = value
    return pairs


def render(name, language, count):
    greeting = GREETINGS.get(language, GREETINGS["en"])
    lines = [f"{greeting}, {name}! ({i + 1}/{count})" for i in range(count)]
    return json.dumps({"lines": lines, "language": language}).encode("utf-8")


def application(environ, start_response):
    query = parse_query(environ.get("QUERY_STRING", ""))
    name = query.get("name", "world")
    count = min(int(query.get("count", "3")), 10)
    body = render(name, query.get("lang", "en"), count)
    headers = [("Content-Type", "application/json"), ("Content-Length", str(len(body))),
               ("Cache-Control", "no-store")]
    start_response("200 OK", headers)
    return [body]
