"""HTTPS: a certificate made here with openssl, Python's ssl client and curl, the HTTPS_* and CERT_*
variables, and handshakes that fail without stopping the server."""

import http.client
import json
import socket
import ssl
import subprocess

import pytest

from conftest import ServerProcess

VARIABLES = ["HTTPS", "SERVER_PORT_SECURE", "HTTPS_KEYSIZE", "HTTPS_SECRETKEYSIZE",
             "HTTPS_SERVER_ISSUER", "HTTPS_SERVER_SUBJECT", "CERT_FLAGS", "CERT_SUBJECT",
             "CERT_ISSUER", "CERT_SERIALNUMBER", "CERT_COOKIE", "CERT_KEYSIZE",
             "CERT_SECRETKEYSIZE", "CERT_SERVER_ISSUER", "CERT_SERVER_SUBJECT"]
QUERY = "&".join(f"var={name}" for name in VARIABLES)
BIG = bytes(range(256)) * 1024  # 256 KiB: several TLS pieces


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=30)


def issue(directory, name, subject, ca, extensions=None):
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", subject, cwd=directory)
    args = ["x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
            "-set_serial", "0x1234ab", "-days", "2", "-out", f"{name}.pem"]
    if extensions:
        (directory / f"{name}.ext").write_text(extensions)
        args += ["-extfile", f"{name}.ext"]
    openssl(*args, cwd=directory)


def make_ca(directory, name, subject):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "2", "-subj", subject,
            cwd=directory)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    make_ca(d, "ca", "/O=quoril tests/CN=quoril test CA")
    issue(d, "server", "/O=quoril tests/CN=localhost", "ca",
          "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    issue(d, "alice", "/O=quoril tests/CN=alice", "ca")
    make_ca(d, "other", "/CN=someone else")
    issue(d, "mallory", "/CN=mallory", "other")
    return d


@pytest.fixture(scope="module")
def tls_root(tmp_path_factory):
    root = tmp_path_factory.mktemp("tlsroot")
    (root / "vars.py").write_text("application = None\n")
    (root / "big.bin").write_bytes(BIG)
    return root


def start(build_dir, extension, root, pki, *extra):
    return ServerProcess(build_dir / "quoril-server", root, extension,
                         ["--quiet", "--listen-tls", "127.0.0.1:0", "--tls-cert",
                          str(pki / "server.pem"), "--tls-key", str(pki / "server.key"), *extra])


@pytest.fixture(scope="module")
def server(build_dir, test_extension, tls_root, pki):
    s = start(build_dir, test_extension, tls_root, pki, "--tls-client-ca", str(pki / "ca.pem"))
    s.tls_port = int(s.start_line.split("https://127.0.0.1:")[1].split("/")[0])
    yield s
    s.shutdown()


def client_context(pki, cert=None, **versions):
    context = ssl.create_default_context(cafile=str(pki / "ca.pem"))
    for name, value in versions.items():
        setattr(context, name, value)
    if cert:
        context.load_cert_chain(str(pki / f"{cert}.pem"), str(pki / f"{cert}.key"))
    return context


def get(server, target, pki=None, cert=None):
    """A GET over TLS (trusting the test CA, with an optional client certificate) when pki is
    given, in plain HTTP otherwise."""
    if pki is None:
        conn = http.client.HTTPConnection(server.host, server.port, timeout=10)
    else:
        conn = http.client.HTTPSConnection("127.0.0.1", server.tls_port, timeout=10,
                                           context=client_context(pki, cert))
    conn.request("GET", target)
    response = conn.getresponse()
    body = response.read()
    conn.close()
    return response, body


def test_plain_and_tls_listeners_side_by_side(server, pki):
    assert server.start_line.count("http://") == 1 and "https://127.0.0.1:" in server.start_line
    plain = json.loads(get(server, "/vars.py?" + QUERY)[1])
    assert plain["HTTPS"] == "off" and plain["SERVER_PORT_SECURE"] == "0"
    assert plain["HTTPS_KEYSIZE"] is None and plain["CERT_FLAGS"] is None
    response, body = get(server, "/vars.py?" + QUERY, pki)
    assert response.status == 200
    v = json.loads(body)
    assert v["HTTPS"] == "on" and v["SERVER_PORT_SECURE"] == "1"
    assert v["SERVER_PORT"] == str(server.tls_port)
    assert int(v["HTTPS_KEYSIZE"]) in (128, 256) and v["HTTPS_SECRETKEYSIZE"] == "256"
    assert v["HTTPS_SERVER_SUBJECT"] == "O=quoril tests, CN=localhost"
    assert v["HTTPS_SERVER_ISSUER"] == "O=quoril tests, CN=quoril test CA"
    assert v["CERT_FLAGS"] == "0" and v["CERT_SUBJECT"] == ""


def test_client_certificate_fills_cert_variables(server, pki):
    v = json.loads(get(server, "/vars.py?" + QUERY, pki, cert="alice")[1])
    assert v["CERT_FLAGS"] == "1"
    assert v["CERT_SUBJECT"] == "O=quoril tests, CN=alice"
    assert v["CERT_ISSUER"] == "O=quoril tests, CN=quoril test CA"
    assert v["CERT_SERIALNUMBER"] == "12-34-ab"
    assert len(v["CERT_COOKIE"]) == 64
    assert v["CERT_SERVER_SUBJECT"] == v["HTTPS_SERVER_SUBJECT"]


def test_curl_over_tls_with_a_static_file_and_a_client_certificate(server, pki, tmp_path):
    url = f"https://127.0.0.1:{server.tls_port}"
    out = tmp_path / "big.bin"
    subprocess.run(["curl", "-sf", "--cacert", str(pki / "ca.pem"), "-o", str(out),
                    f"{url}/big.bin"], check=True, timeout=20)
    assert out.read_bytes() == BIG
    ranged = subprocess.run(["curl", "-sf", "--cacert", str(pki / "ca.pem"), "-r", "256-511",
                             f"{url}/big.bin"], capture_output=True, check=True, timeout=20)
    assert ranged.stdout == bytes(range(256))
    info = subprocess.run(["curl", "-sf", "--cacert", str(pki / "ca.pem"), "--cert",
                           str(pki / "alice.pem"), "--key", str(pki / "alice.key"),
                           f"{url}/vars.py?var=CERT_SUBJECT"], capture_output=True,
                          check=True, timeout=20)
    assert json.loads(info.stdout)["CERT_SUBJECT"] == "O=quoril tests, CN=alice"


def test_bad_handshakes_leave_the_server_serving(server, pki):
    # Garbage, then plain HTTP on the TLS port, then a certificate from an unknown CA, then an
    # old protocol version: each fails alone.
    with socket.create_connection(("127.0.0.1", server.tls_port), timeout=10) as sock:
        sock.sendall(b"\x16\x03\x01\x02\x00" + bytes(range(256)) * 4)
        assert sock.recv(4096) is not None
    with socket.create_connection(("127.0.0.1", server.tls_port), timeout=10) as sock:
        sock.sendall(b"GET /vars.py HTTP/1.1\r\nHost: x\r\n\r\n")
        try:
            data = sock.recv(4096)
        except ConnectionResetError:
            data = b""
        assert b"HTTP/1.1 200" not in data
    with pytest.raises((ssl.SSLError, ConnectionResetError, BrokenPipeError)):
        get(server, "/vars.py", pki, cert="mallory")
    old = client_context(pki, maximum_version=ssl.TLSVersion.TLSv1_1,
                         minimum_version=ssl.TLSVersion.TLSv1)
    old.set_ciphers("ALL:@SECLEVEL=0")
    with pytest.raises((ssl.SSLError, ConnectionResetError)):
        with socket.create_connection(("127.0.0.1", server.tls_port), timeout=10) as sock:
            old.wrap_socket(sock, server_hostname="localhost")
    # A client that connects and says nothing is timed out, not waited for: others go on.
    idle = socket.create_connection(("127.0.0.1", server.tls_port), timeout=10)
    assert get(server, "/vars.py", pki)[0].status == 200
    assert get(server, "/vars.py")[0].status == 200
    idle.close()


def test_protocol_versions(server, pki):
    for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
        context = client_context(pki, minimum_version=version, maximum_version=version)
        with socket.create_connection(("127.0.0.1", server.tls_port), timeout=10) as sock:
            with context.wrap_socket(sock, server_hostname="localhost") as tls:
                assert tls.version() == version.name.replace("v", "v").replace("_", ".")
                assert tls.cipher()[2] in (128, 256)


@pytest.mark.parametrize("which", ["certificate", "key", "mismatch"])
def test_a_bad_certificate_or_key_is_reported_at_start(build_dir, test_extension, tls_root, pki,
                                                       tmp_path, which):
    (tmp_path / "garbage.pem").write_text("not a certificate\n")
    cert = tmp_path / "garbage.pem" if which == "certificate" else pki / "server.pem"
    key = {"key": tmp_path / "garbage.pem", "mismatch": pki / "alice.key"}.get(which,
                                                                             pki / "server.key")
    out = subprocess.run([str(build_dir / "quoril-server"), "--root", str(tls_root), "--extension",
                          str(test_extension), "--listen-tls", "127.0.0.1:0", "--tls-cert",
                          str(cert), "--tls-key", str(key)], capture_output=True, text=True,
                         timeout=10)
    assert out.returncode == 1
    assert str(cert if which == "certificate" else key) in out.stderr


def test_environ_of_the_real_extension_over_tls(build_dir, real_extension, pki, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    (root / "env.py").write_text(
        "import json\n"
        "def application(environ, start_response):\n"
        "    body = json.dumps({k: v for k, v in environ.items() if isinstance(v, str)}).encode()\n"
        "    start_response('200 OK', [('Content-Type', 'application/json')])\n"
        "    return [body]\n")
    s = start(build_dir, real_extension, root, pki, "--tls-client-ca", str(pki / "ca.pem"))
    try:
        s.tls_port = int(s.start_line.split("https://127.0.0.1:")[1].split("/")[0])
        environ = json.loads(get(s, "/env.py", pki, cert="alice")[1])
    finally:
        s.shutdown()
    assert environ["wsgi.url_scheme"] == "https"
    assert environ["HTTPS"] == "on" and environ["SERVER_PORT_SECURE"] == "1"
    assert environ["HTTPS_SERVER_SUBJECT"] == "O=quoril tests, CN=localhost"
    assert environ["CERT_SUBJECT"] == "O=quoril tests, CN=alice" and environ["CERT_FLAGS"] == "1"


def test_reload_takes_a_renewed_certificate_and_survives_a_bad_one(build_dir, test_extension,
                                                                   tls_root, pki, tmp_path):
    import shutil
    import signal
    import time
    for name in ("server.pem", "server.key"):
        shutil.copy(pki / name, tmp_path / name)
    s = ServerProcess(build_dir / "quoril-server", tls_root, test_extension,
                      ["--quiet", "--listen-tls", "127.0.0.1:0", "--tls-cert",
                       str(tmp_path / "server.pem"), "--tls-key", str(tmp_path / "server.key")])
    try:
        s.tls_port = int(s.start_line.split("https://127.0.0.1:")[1].split("/")[0])

        def subject():
            return json.loads(get(s, "/vars.py?var=HTTPS_SERVER_SUBJECT", pki)[1])[
                "HTTPS_SERVER_SUBJECT"]

        assert subject() == "O=quoril tests, CN=localhost"
        issue(pki, "renewed", "/O=quoril renewed/CN=localhost", "ca",
              "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        shutil.copy(pki / "renewed.pem", tmp_path / "server.pem")
        shutil.copy(pki / "renewed.key", tmp_path / "server.key")
        s.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 15
        while subject() != "O=quoril renewed, CN=localhost" and time.monotonic() < deadline:
            time.sleep(0.1)
        assert subject() == "O=quoril renewed, CN=localhost"

        (tmp_path / "server.pem").write_text("broken\n")
        s.proc.send_signal(signal.SIGHUP)
        assert s.wait_for_output(lambda line: str(tmp_path / "server.pem") in line, timeout=15,
                                 stream="err")
        assert s.wait_for_output(lambda line: "keeps serving" in line, timeout=15, stream="err")
        assert subject() == "O=quoril renewed, CN=localhost"  # the running worker goes on
    finally:
        s.shutdown()


def test_certificate_file_with_its_chain(build_dir, test_extension, tls_root, pki, tmp_path):
    issue(pki, "inter", "/O=quoril tests/CN=quoril intermediate", "ca",
          "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
    issue(pki, "leaf", "/O=quoril tests/CN=localhost", "inter",
          "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    chain = tmp_path / "chain.pem"
    chain.write_bytes((pki / "leaf.pem").read_bytes() + (pki / "inter.pem").read_bytes())
    s = ServerProcess(build_dir / "quoril-server", tls_root, test_extension,
                      ["--quiet", "--listen-tls", "127.0.0.1:0", "--tls-cert", str(chain),
                       "--tls-key", str(pki / "leaf.key")])
    try:
        s.tls_port = int(s.start_line.split("https://127.0.0.1:")[1].split("/")[0])
        # The client knows only the root: the server must send the intermediate.
        v = json.loads(get(s, "/vars.py?var=HTTPS_SERVER_ISSUER", pki)[1])
        assert v["HTTPS_SERVER_ISSUER"] == "O=quoril tests, CN=quoril intermediate"
    finally:
        s.shutdown()


def test_stalled_handshakes_make_room_for_new_clients(build_dir, test_extension, tls_root, pki):
    server = start(build_dir, test_extension, tls_root, pki, "--max-connections", "100",
                   "--header-timeout", "60")
    server.tls_port = int(server.start_line.split("https://127.0.0.1:")[1].split("/")[0])
    stalled = []
    try:
        for _ in range(150):
            s = socket.create_connection(("127.0.0.1", server.tls_port), timeout=10)
            s.sendall(b"\x16\x03\x01")  # a ClientHello that never ends
            stalled.append(s)
        assert get(server, "/big.bin", pki)[0].status == 200
        assert get(server, "/vars.py")[0].status == 200
        stalled[0].settimeout(2)
        try:
            gone = stalled[0].recv(1) == b""
        except ConnectionResetError:
            gone = True
        assert gone, "the oldest stalled handshake made room"
    finally:
        for s in stalled:
            s.close()
        server.shutdown()
