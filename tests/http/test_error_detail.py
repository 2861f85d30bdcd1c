"""Who is sent the whole text of the extension's error responses (--error-detail): loopback
clients by default, everyone or no one; the others get the status line and a reference that the
event-log entry also holds. Responses the application makes itself are left alone."""

import http.client
import json
import re
import textwrap

import pytest

from conftest import ServerProcess

# The client a trusted proxy on loopback speaks for.
REMOTE = {"X-Forwarded-For": "203.0.113.7"}
WITHHELD = re.compile(rb"(\d{3} [A-Z ]+)\r\nReference: ([0-9a-f]{16})\r\n")

SCRIPTS = {
    # Fails inside a module imported from outside the root: the traceback names its path.
    "fail.py": """\
        import vault


        def application(environ, start_response):
            return vault.open_it()
        """,
    "import_fails.py": """\
        import vault

        TOKEN = vault.missing_name  # password: hunter2
        """,
    # The application's own error response, which no setting touches.
    "own_error.py": """\
        def application(environ, start_response):
            start_response("500 Internal Server Error", [("Content-Type", "text/plain")])
            return [b"own text: details for everyone"]
        """,
}
VAULT = """\
    def open_it():
        raise ValueError("the vault says secret-7731")
    """


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    base = tmp_path_factory.mktemp("error-detail")
    root, lib = base / "root", base / "lib"
    root.mkdir()
    lib.mkdir()
    for name, text in SCRIPTS.items():
        (root / name).write_text(textwrap.dedent(text))
    (lib / "vault.py").write_text(textwrap.dedent(VAULT))
    return root, lib


def get(server, target, headers):
    conn = http.client.HTTPConnection(server.host, server.port, timeout=30)
    conn.request("GET", target, headers=headers)
    response = conn.getresponse()
    body = response.read()
    conn.close()
    return response, body


def events(path):
    return [json.loads(line)["message"] for line in path.read_text().splitlines()]


# (what the failure is, its target, its status, what only the whole text holds)
FAILURES = [
    ("call", "/fail.py", 500, [b"ValueError", b"secret-7731", b"vault.py", b"open_it"]),
    ("import", "/import_fails.py", 500, [b"AttributeError", b"hunter2", b"password",
                                         b"missing_name", b"vault"]),
    ("missing script", "/absent.py", 404, [b"/absent.py"]),
]

# (--error-detail, None: not given; whether a loopback client and a remote one see the text)
SETTINGS = [(None, True, False), ("all", True, True), ("none", False, False)]


@pytest.mark.parametrize("setting,loopback_sees,remote_sees", SETTINGS,
                         ids=["default", "all", "none"])
def test_error_text_reaches_only_the_clients_the_setting_allows(
        build_dir, real_extension, site, tmp_path, setting, loopback_sees, remote_sees):
    root, lib = site
    log = tmp_path / "events.jsonl"
    args = ["--quiet", "--trusted-proxy", "127.0.0.1", "--event-log", str(log),
            "--python-path", str(lib)]
    if setting:
        args += ["--error-detail", setting]
    server = ServerProcess(build_dir / "quoril-server", root, real_extension, args)
    try:
        # A loopback client named by the proxy is still behind a proxy: remote for the default.
        for client, headers, sees in (("loopback", {}, loopback_sees),
                                      ("remote", REMOTE, remote_sees),
                                      ("relayed", {"X-Forwarded-For": "127.0.0.1"},
                                       remote_sees)):
            for what, target, status, secrets in FAILURES:
                case = f"{client} client, {what}"
                log.write_text("")
                response, body = get(server, target, headers)
                assert response.status == status, case
                assert int(response.headers["Content-Length"]) == len(body), case
                entries = events(log)
                assert len(entries) == 1, (case, entries)
                if sees:
                    assert entries[0].encode() == body, case
                    for secret in secrets:
                        assert secret in body, (case, secret, body)
                    continue
                match = WITHHELD.fullmatch(body)
                assert match, (case, body)
                assert match.group(1).startswith(str(status).encode()), (case, body)
                for secret in secrets + [b"Traceback", b"File ", str(root).encode(),
                                         str(lib).encode()]:
                    assert secret not in body, (case, secret, body)
                # The event holds the same reference and the whole text.
                entry = entries[0]
                assert entry.startswith(f"Reference: {match.group(2).decode()}\r\n"), (case, entry)
                for secret in secrets:
                    assert secret.decode() in entry, (case, secret, entry)
            # What the application answers itself goes out as it made it.
            response, body = get(server, "/own_error.py", headers)
            assert (response.status, body) == (500, b"own text: details for everyone"), client
    finally:
        server.shutdown()


def test_each_failure_gets_its_own_reference(build_dir, real_extension, site, tmp_path):
    root, lib = site
    log = tmp_path / "events.jsonl"
    server = ServerProcess(build_dir / "quoril-server", root, real_extension,
                           ["--quiet", "--trusted-proxy", "127.0.0.1", "--event-log", str(log),
                            "--python-path", str(lib)])
    try:
        references = [WITHHELD.fullmatch(get(server, "/fail.py", REMOTE)[1]).group(2)
                      for _ in range(20)]
        assert len(set(references)) == 20
        logged = [re.match(r"Reference: ([0-9a-f]{16})\r\n", e).group(1).encode()
                  for e in events(log)]
        assert logged == references
    finally:
        server.shutdown()

