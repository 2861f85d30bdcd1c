"""Fixtures for the end-to-end suite: real quoril-server processes on free ports, and raw HTTP."""

import http.client
import os
import pathlib
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
START_TIMEOUT = 30
IO_TIMEOUT = 10
# Read only by a ThreadSanitizer build.
TSAN_OPTIONS = os.environ.get("TSAN_OPTIONS",
                              f"suppressions={REPO / 'tests' / 'sanitizers' / 'tsan.supp'}")
# Read only by an AddressSanitizer build. The interpreter's own memory is told apart by the
# stacks of its allocations, which the fast unwinder loses in libraries built without frame
# pointers (OpenSSL's, under hashlib): those stacks are walked the slow way.
LSAN_OPTIONS = os.environ.get("LSAN_OPTIONS",
                              f"suppressions={REPO / 'tests' / 'sanitizers' / 'lsan.supp'}")
ASAN_OPTIONS = os.environ.get("ASAN_OPTIONS", "fast_unwind_on_malloc=0")


def pytest_addoption(parser):
    parser.addoption("--build-dir", default=os.environ.get("QUORIL_BUILD_DIR", str(REPO / "build")),
                     help="the build directory holding quoril-server")


@pytest.fixture(scope="session")
def build_dir(request):
    return pathlib.Path(request.config.getoption("--build-dir")).resolve()


@pytest.fixture(scope="session")
def test_extension(build_dir):
    path = build_dir / "tests" / "libquoril_test_extension.so"
    assert path.exists(), f"{path} is not built"
    return path


@pytest.fixture(scope="session")
def real_extension(build_dir):
    path = build_dir / "libquoril.so"
    assert path.exists(), f"{path} is not built"
    return path


class ServerProcess:
    """One quoril-server process; its standard output and error are collected as they come."""

    def __init__(self, binary, root, extension, args=(), env=None, cwd=None):
        # root None: an app alone, without a document root.
        self.root = pathlib.Path(root) if root is not None else None
        command = [str(binary), *(("--root", str(root)) if root is not None else ()),
                   "--listen", "127.0.0.1:0", "--extension", str(extension), *args]
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     cwd=cwd, env={**os.environ, "TSAN_OPTIONS": TSAN_OPTIONS,
                                          "LSAN_OPTIONS": LSAN_OPTIONS,
                                          "ASAN_OPTIONS": ASAN_OPTIONS,
                                          **(env or {})})
        self.out, self.err = [], []
        self._changed = threading.Condition()
        self._readers = [threading.Thread(target=self._collect, args=(s, l), daemon=True)
                         for s, l in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for reader in self._readers:
            reader.start()
        first = self.wait_for_output(lambda line: "serving http://" in line, START_TIMEOUT)
        if first is None:
            self.kill()
            raise RuntimeError("server did not start: " + "".join(self.err))
        self.start_line = first
        self.url = re.search(r"http://\S+/", first).group(0)
        self.host, port = self.url[len("http://"):-1].rsplit(":", 1)
        self.port = int(port)

    def _collect(self, stream, lines):
        for raw in iter(stream.readline, b""):
            with self._changed:
                lines.append(raw.decode("utf-8", "replace"))
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def wait_for_output(self, predicate, timeout=IO_TIMEOUT, stream="out"):
        lines = self.out if stream == "out" else self.err
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for line in lines:
                    if predicate(line):
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self.proc.poll() is not None and
                                      not any(r.is_alive() for r in self._readers)):
                    return None
                self._changed.wait(min(remaining, 0.2))

    def access_lines(self):
        with self._changed:
            return [line for line in self.out if '" ' in line and " - - [" in line]

    def stop(self, sig=signal.SIGTERM, timeout=40):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        finally:
            for reader in self._readers:
                reader.join(5)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)

    def sanitizer_reports(self):
        with self._changed:
            return [line for line in self.err
                    if "Sanitizer" in line or "runtime error:" in line or "LeakSanitizer" in line]

    def shutdown(self):
        """Ends the server as an operator would, and checks that it ended cleanly."""
        try:
            code = self.stop(signal.SIGTERM, timeout=40) if self.proc.poll() is None \
                else self.proc.returncode
        finally:
            self.kill()
        reports = self.sanitizer_reports()
        assert not reports, "".join(self.err)
        assert code == 0, f"exit status {code}: " + "".join(self.err)

    def connect(self, timeout=IO_TIMEOUT):
        return socket.create_connection((self.host, self.port), timeout=timeout)


@pytest.fixture
def start_server(build_dir, test_extension):
    started = []

    def start(root, *args, extension=None, env=None, cwd=None):
        server = ServerProcess(build_dir / "quoril-server", root, extension or test_extension,
                               args, env, cwd)
        started.append(server)
        return server

    yield start
    for server in started:
        if server.proc.poll() is None:
            server.shutdown()
        else:
            assert not server.sanitizer_reports(), "".join(server.err)


def make_root(base):
    """A document root for the test extension (which picks its behaviour by file name), with
    links that leave the root and a secret beside it."""
    root = base / "root"
    (root / "sub").mkdir(parents=True)
    (root / "pkg.py").mkdir()
    for name in ("vars.py", "app.py", "sub/index.py", "sub/notes.txt", "pkg.py/inner.py"):
        (root / name).write_text("application = None\n")
    outside = base / "outside"
    outside.mkdir()
    (outside / "secret.py").write_text("SECRET\n")
    (root / "leak.py").symlink_to(outside / "secret.py")
    (root / "out").symlink_to(outside)
    return root


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    return make_root(tmp_path_factory.mktemp("site"))


@pytest.fixture(scope="module")
def report_file(tmp_path_factory):
    return tmp_path_factory.mktemp("report") / "report.txt"


def wait_for_report(path, predicate, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists():
            for line in path.read_text().splitlines():
                if predicate(line):
                    return line
        time.sleep(0.05)
    return None


class RawResponse:
    def __init__(self, status, reason, headers, body, raw_head, chunked_raw=None):
        self.status = status
        self.reason = reason
        self.headers = headers
        self.body = body
        self.raw_head = raw_head
        self.chunked_raw = chunked_raw

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values[0] if values else None

    def all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]


class IncompleteBody(Exception):
    def __init__(self, response):
        super().__init__("connection closed before the end of the body")
        self.response = response


class RawClient:
    """HTTP/1.1 over one socket, bytes exactly as sent and received."""

    def __init__(self, server, timeout=IO_TIMEOUT, rcvbuf=None):
        if rcvbuf:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            self.sock.settimeout(timeout)
            self.sock.connect((server.host, server.port))
        else:
            self.sock = server.connect(timeout)
        self.buffer = b""

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            return False
        self.buffer += chunk
        return True

    def _until(self, marker):
        while marker not in self.buffer:
            if not self._fill():
                return None
        index = self.buffer.index(marker) + len(marker)
        data, self.buffer = self.buffer[:index], self.buffer[index:]
        return data

    def _exactly(self, count):
        while len(self.buffer) < count:
            if not self._fill():
                return None
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def _rest(self):
        while self._fill():
            pass
        data, self.buffer = self.buffer, b""
        return data

    def read_response(self, head_request=False, skip_interim=True):
        while True:
            raw_head = self._until(b"\r\n\r\n")
            if raw_head is None:
                raise ConnectionError("connection closed before a response head")
            lines = raw_head[:-4].decode("latin-1").split("\r\n")
            version, status, reason = (lines[0].split(" ", 2) + [""])[:3]
            assert version == "HTTP/1.1", lines[0]
            headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
            status = int(status)
            if not (skip_interim and 100 <= status < 200):
                break
        response = RawResponse(status, reason, headers, b"", raw_head)
        if head_request or status in (204, 304) or status < 200:
            return response
        te = response.header("Transfer-Encoding")
        length = response.header("Content-Length")
        if te is not None and te.lower() == "chunked":
            raw, body = b"", b""
            while True:
                line = self._until(b"\r\n")
                if line is None:
                    response.body, response.chunked_raw = body, raw
                    raise IncompleteBody(response)
                raw += line
                size = int(line.split(b";")[0], 16)
                if size == 0:
                    end = self._until(b"\r\n")
                    if end is None:
                        raise IncompleteBody(response)
                    raw += end
                    break
                data = self._exactly(size + 2)
                if data is None:
                    response.body, response.chunked_raw = body + self._rest(), raw
                    raise IncompleteBody(response)
                raw += data
                body += data[:-2]
            response.body, response.chunked_raw = body, raw
        elif length is not None:
            data = self._exactly(int(length))
            if data is None:
                response.body = self._rest()
                raise IncompleteBody(response)
            response.body = data
        else:
            response.body = self._rest()
        return response

    def closed(self, timeout=IO_TIMEOUT):
        """True when the server closes the connection (EOF or reset) before the time-out."""
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.buffer += chunk
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False


def exchange(server, method, target, body=None, headers=None, timeout=30):
    """One request through http.client on a connection of its own: the response and its body."""
    conn = http.client.HTTPConnection(server.host, server.port, timeout=timeout)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        response = conn.getresponse()
        return response, response.read()
    finally:
        conn.close()


def still_serving(server):
    """The server answers a plain request after whatever the test did to it."""
    with RawClient(server) as c:
        c.send(request("GET", "/length.py?declare=2"))
        assert c.read_response().body == b"xx"


def request(method, target, headers=(), body=b"", version="HTTP/1.1", host=True):
    lines = [f"{method} {target} {version}"]
    if host:
        lines.append("Host: test")
    lines += [f"{k}: {v}" for k, v in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body
