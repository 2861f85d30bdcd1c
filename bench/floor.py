"""The design floor: the Python work of one quoril request, in one thread, with no server.

For each workload: test the script's access, read it, compile it, hash its path, execute it
into the module kept from the last run, build an environ, call the application and collect its
body, as quoril does per request. Prints one JSON object: workload -> microseconds per request
(the best of several rounds).

Usage: floor.py ROOT SECONDS_PER_WORKLOAD"""

import hashlib
import io
import json
import os
import sys
import time
import types

WORKLOADS = {  # name -> (script, method, body, query)
    "hello": ("hello.py", "GET", b"", ""),
    "script30": ("script30.py", "GET", b"", "name=bench&count=3"),
    "echo 1 KiB": ("echo.py", "POST", b"x" * 1024, ""),
    "echo 1 MiB": ("echo.py", "POST", b"x" * (1024 * 1024), ""),
    "flask": ("flask_kept.py", "GET", b"", ""),
    "flask entry": ("flask_entry.py", "GET", b"", ""),
    "flask app": ("flask_entry.py", "GET", b"", ""),
}


def environ_for(script, method, body, query):
    environ = {
        "REQUEST_METHOD": method, "SCRIPT_NAME": "/" + script, "PATH_INFO": "",
        "QUERY_STRING": query, "CONTENT_TYPE": "application/octet-stream" if body else "",
        "CONTENT_LENGTH": str(len(body)) if body else "", "SERVER_NAME": "127.0.0.1",
        "SERVER_PORT": "8080", "SERVER_PROTOCOL": "HTTP/1.1", "SERVER_SOFTWARE": "floor",
        "GATEWAY_INTERFACE": "CGI/1.1", "REMOTE_ADDR": "127.0.0.1", "REMOTE_PORT": "40000",
        "REMOTE_HOST": "127.0.0.1", "LOCAL_ADDR": "127.0.0.1", "HTTPS": "off",
        "URL": "/" + script, "UNENCODED_URL": "/" + script, "PATH_TRANSLATED": script,
        "SCRIPT_TRANSLATED": script, "HTTP_HOST": "127.0.0.1:8080", "HTTP_ACCEPT": "*/*",
        "HTTP_USER_AGENT": "wrk", "ALL_HTTP": "HTTP_HOST:127.0.0.1:8080\nHTTP_ACCEPT:*/*\n",
        "ALL_RAW": "Host: 127.0.0.1:8080\r\nAccept: */*\r\n",
        "wsgi.version": (1, 0), "wsgi.url_scheme": "http", "wsgi.errors": sys.stderr,
        "wsgi.multithread": True, "wsgi.multiprocess": False, "wsgi.run_once": False,
    }
    return {k: v for k, v in environ.items() if v != ""}


def one_request(path, module, template, body):
    if not os.access(path, os.R_OK):
        raise OSError(path)
    with open(path) as source:
        text = source.read()
    code = compile(text, "/" + os.path.basename(path), "exec")
    hashlib.md5(path.encode()).hexdigest()
    exec(code, module.__dict__)
    environ = dict(template)
    environ["wsgi.input"] = io.BytesIO(body)
    seen = []
    result = module.application(environ, lambda status, headers, exc_info=None: seen.append(status))
    out = b"".join(result)
    if not seen or not seen[0].startswith("200") or (body and out != body):
        raise RuntimeError("unexpected response")


def measure(root, seconds, script, method, body, query):
    path = os.path.join(root, script)
    module = types.ModuleType(hashlib.md5(path.encode()).hexdigest())
    module.__file__ = path
    sys.modules[module.__name__] = module
    template = environ_for(script, method, body, query)
    best = float("inf")
    rounds = 5
    for _ in range(rounds):
        count = 0
        start = time.perf_counter()
        deadline = start + seconds / rounds
        while True:
            for _ in range(20):
                one_request(path, module, template, body)
            count += 20
            now = time.perf_counter()
            if now >= deadline:
                break
        best = min(best, (now - start) / count * 1e6)
    return best


def main():
    root, seconds = sys.argv[1], float(sys.argv[2])
    sys.path[:0] = [root, os.path.join(os.path.dirname(root), "lib")]
    print(json.dumps({name: round(measure(root, seconds, *workload), 2)
                      for name, workload in WORKLOADS.items()}))


if __name__ == "__main__":
    main()
