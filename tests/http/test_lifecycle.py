"""Start, shutdown and scale: SIGTERM lets in-flight requests finish, then TerminateExtension."""

import http.client
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import RawClient, ServerProcess, request, wait_for_report


def test_help_documents_every_option(build_dir):
    out = subprocess.run([str(build_dir / "quoril-server"), "--help"], capture_output=True,
                         text=True, timeout=10)
    assert out.returncode == 0
    for option in ("--root", "--listen", "--extension", "--event-log", "--quiet",
                   "--max-body-size", "--header-timeout", "--send-timeout", "--shutdown-timeout"):
        assert option in out.stdout


def test_man_page_renders_and_lists_what_help_lists(build_dir):
    server = str(build_dir / "quoril-server")
    page = subprocess.run([server, "--man"], capture_output=True, text=True, timeout=10)
    assert page.returncode == 0
    rendered = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-P-cbou", "-rHY=0"],
                              input=page.stdout, capture_output=True, text=True, timeout=30)
    assert rendered.returncode == 0 and rendered.stderr == ""
    text = rendered.stdout.replace("\u2010", "-").replace("\u2212", "-")
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "CONFIGURATION FILE",
                    "SIGNALS", "FILES", "ENVIRONMENT", "EXIT STATUS", "EXAMPLES"):
        assert f"\n{section}\n" in text
    helped = subprocess.run([server, "--help"], capture_output=True, text=True, timeout=10).stdout
    options = re.findall(r"^  (--[a-z-]+)", helped, re.MULTILINE)
    assert len(options) > 30
    for option in options:
        assert f"\n       {option}" in text, option


# {tmp} is a fresh folder holding site.conf, whose third line names an unknown option.
@pytest.mark.parametrize("args, message", [
    ([], "--root"),
    (["--root", "/nonexistent/dir"], "not a directory"),
    (["--root", "/", "--extension", "/nonexistent/lib.so"], "/nonexistent/lib.so"),
    (["--root", "/", "--bogus"], "unknown option"),
    (["--config", "{tmp}/site.conf"], "{tmp}/site.conf:3: unknown option bogus"),
    (["--root", "/", "--config", "{tmp}"], "config file {tmp} is a folder"),
    (["--root", "/", "--quiet", "--access-log", "{tmp}/access.log"],
     "--quiet turns the access log off"),
    (["--root", "/", "--event-log", "{tmp}/missing/events.log"],
     "the folder {tmp}/missing does not exist"),
])
def test_bad_start_is_reported(build_dir, tmp_path, args, message):
    (tmp_path / "site.conf").write_text("root /\n# the site\nbogus 1\n")
    args = [a.replace("{tmp}", str(tmp_path)) for a in args]
    out = subprocess.run([str(build_dir / "quoril-server"), "--listen", "127.0.0.1:0", *args],
                         capture_output=True, text=True, timeout=10)
    assert out.returncode != 0
    assert message.replace("{tmp}", str(tmp_path)) in out.stderr
    assert "serving" not in out.stdout
    assert not (tmp_path / "access.log").exists()


def test_listen_address_in_use_is_reported(build_dir, test_extension, site):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        out = subprocess.run([str(build_dir / "quoril-server"), "--root", str(site), "--listen",
                              f"127.0.0.1:{port}", "--extension", str(test_extension)],
                             capture_output=True, text=True, timeout=10)
    assert out.returncode == 1 and "cannot listen" in out.stderr


def test_sigterm_lets_a_slow_request_finish_then_terminates(start_server, site, tmp_path):
    report = tmp_path / "report.txt"
    server = start_server(site, env={"QUORIL_TEST_REPORT": str(report)})
    result = {}

    def slow_request():
        conn = http.client.HTTPConnection(server.host, server.port, timeout=30)
        conn.request("GET", "/slow.py?ms=1500")
        response = conn.getresponse()
        result["status"], result["body"] = response.status, response.read()

    client = threading.Thread(target=slow_request)
    client.start()
    assert wait_for_report(report, lambda l: l == "slow started")
    server.proc.send_signal(signal.SIGTERM)
    # New connections are refused once the server stops accepting.
    deadline = time.monotonic() + 10
    refused = False
    while time.monotonic() < deadline and not refused:
        try:
            socket.create_connection((server.host, server.port), timeout=1).close()
            time.sleep(0.02)
        except OSError:
            refused = True
    client.join(30)
    assert result == {"status": 200, "body": b"slow done\n"}
    assert server.stop() == 0
    assert refused
    assert report.read_text().splitlines()[-2:] == ["slow finished", "terminate"]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_signal_on_an_idle_server_exits_0_with_idle_connections_open(start_server, site,
                                                                     tmp_path, sig):
    report = tmp_path / "report.txt"
    server = start_server(site, env={"QUORIL_TEST_REPORT": str(report)})
    with RawClient(server) as idle:
        idle.send(request("GET", "/length.py?declare=1"))
        assert idle.read_response().body == b"x"
        assert server.stop(sig, timeout=20) == 0
        assert idle.closed()
    assert report.read_text().splitlines() == ["terminate"]


def test_thousand_concurrent_connections(start_server, site):
    server = start_server(site, "--quiet")
    clients = [RawClient(server, timeout=30) for _ in range(1000)]
    try:
        for c in clients:
            c.send(request("GET", "/stream.py?n=2"))
        for c in clients:
            assert c.read_response().body == b"chunk 0\nchunk 1\n"
        # All of them are still open and usable.
        for c in clients:
            c.send(request("GET", "/length.py?declare=3"))
        for c in clients:
            assert c.read_response().body == b"xxx"
    finally:
        for c in clients:
            c.close()
