"""Behind a proxy: a unix-socket listener beside a TCP one, and X-Forwarded-For / -Proto believed
only from a trusted peer."""

import http.client
import json
import socket
import subprocess

from conftest import ServerProcess


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=10)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(self.path)


def get(conn, target, headers=None):
    conn.request("GET", target, headers=headers or {})
    response = conn.getresponse()
    body = response.read()
    conn.close()
    return response, body


def tcp(server):
    return http.client.HTTPConnection(server.host, server.port, timeout=10)


def test_unix_socket_listener(build_dir, test_extension, site, tmp_path):
    path = tmp_path / "quoril.sock"
    path.write_text("")  # a stale non-socket file is not replaced
    args = ["--listen", "127.0.0.1:0", "--listen", f"unix:{path}"]
    out = subprocess.run([str(build_dir / "quoril-server"), "--root", str(site), "--extension",
                          str(test_extension), *args], capture_output=True, text=True,
                         timeout=10)
    assert out.returncode == 1 and str(path) in out.stderr
    path.unlink()

    server = ServerProcess(build_dir / "quoril-server", site, test_extension,
                           ["--listen", f"unix:{path}", "--trusted-proxy", "unix"])
    try:
        assert f"unix:{path}" in server.start_line
        response, body = get(UnixHTTPConnection(str(path)), "/vars.py",
                             {"X-Forwarded-For": "198.51.100.4", "X-Forwarded-Proto": "https"})
        assert response.status == 200
        v = json.loads(body)
        assert v["REMOTE_ADDR"] == "198.51.100.4" and v["HTTPS"] == "on"
        # The same through curl, and the TCP listener beside it still answers.
        out = subprocess.run(["curl", "-sf", "--unix-socket", str(path), "http://x/sub/notes.txt"],
                             capture_output=True, timeout=10, check=True)
        assert out.stdout == (site / "sub" / "notes.txt").read_bytes()
        assert get(tcp(server), "/vars.py")[0].status == 200
    finally:
        server.shutdown()
    # A socket left behind by an earlier run is replaced.
    server = ServerProcess(build_dir / "quoril-server", site, test_extension,
                           ["--listen", f"unix:{path}"])
    try:
        v = json.loads(get(UnixHTTPConnection(str(path)), "/vars.py",
                           {"X-Forwarded-For": "198.51.100.4"})[1])
        assert v["REMOTE_ADDR"] == "" and v["HTTPS"] == "off"  # not trusted
        # One a running server listens on is not: a second start fails and takes nothing away.
        out = subprocess.run([str(build_dir / "quoril-server"), "--root", str(site),
                              "--extension", str(test_extension), "--listen", f"unix:{path}"],
                             capture_output=True, text=True, timeout=10)
        assert out.returncode == 1 and "in use" in out.stderr
        assert get(UnixHTTPConnection(str(path)), "/vars.py")[0].status == 200
    finally:
        server.shutdown()


FORWARDED = {"X-Forwarded-For": "192.0.2.1, 203.0.113.9, 127.0.0.5", "X-Forwarded-Proto": "https"}


def test_forwarded_headers_from_a_trusted_peer_only(start_server, site):
    trusting = start_server(site, "--trusted-proxy", "127.0.0.0/8")
    v = json.loads(get(tcp(trusting), "/vars.py", FORWARDED)[1])
    assert v["REMOTE_ADDR"] == "203.0.113.9" and v["REMOTE_HOST"] == "203.0.113.9"
    assert v["HTTPS"] == "on"
    assert v["HTTP_X_FORWARDED_FOR"] == FORWARDED["X-Forwarded-For"]  # still as received
    line = trusting.wait_for_output(lambda l: "GET /vars.py" in l)
    assert line.startswith("203.0.113.9 - - [")

    distrusting = start_server(site, "--trusted-proxy", "10.0.0.0/8", "--trusted-proxy", "::1")
    v = json.loads(get(tcp(distrusting), "/vars.py", FORWARDED)[1])
    assert v["REMOTE_ADDR"] == "127.0.0.1" and v["HTTPS"] == "off"
    assert v["HTTP_X_FORWARDED_PROTO"] == "https"


def test_bad_trusted_proxy_is_refused(build_dir, site):
    out = subprocess.run([str(build_dir / "quoril-server"), "--root", str(site),
                          "--trusted-proxy", "10.0.0.0/40"], capture_output=True, text=True,
                         timeout=10)
    assert out.returncode == 2 and "--trusted-proxy" in out.stderr
