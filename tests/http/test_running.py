"""Running the server as an operator does: --version, --config, systemd's socket activation."""

import http.client
import json
import os
import signal
import socket
import subprocess
import sys

from conftest import ServerProcess


def test_version(build_dir):
    out = subprocess.run([str(build_dir / "quoril-server"), "--version"], capture_output=True,
                         text=True, timeout=10)
    assert out.returncode == 0
    assert out.stdout.startswith("quoril-server ") and out.stdout.strip().split(" ")[1][0].isdigit()


def test_config_file_under_the_command_line(build_dir, test_extension, site, tmp_path):
    log = tmp_path / "access.log"
    config = tmp_path / "quoril.conf"
    config.write_text(f"# a site\nroot /nonexistent/overridden\naccess-log {log}  # a file\n"
                      "access-log-format json\nlisten 127.0.0.1:1\n")
    # The command line's --root and --listen (from ServerProcess) win over the file's.
    server = ServerProcess(build_dir / "quoril-server", site, test_extension,
                           ["--config", str(config)])
    try:
        conn = http.client.HTTPConnection(server.host, server.port, timeout=10)
        conn.request("GET", "/app.py")
        assert conn.getresponse().status == 200
        conn.close()
    finally:
        server.shutdown()
    assert json.loads(log.read_text())["request"] == "GET /app.py HTTP/1.1"


def test_bad_config_names_file_and_line(build_dir, tmp_path):
    config = tmp_path / "bad.conf"
    config.write_text("root /srv\nlisten=127.0.0.1:80\n")
    out = subprocess.run([str(build_dir / "quoril-server"), "--config", str(config)],
                         capture_output=True, text=True, timeout=10)
    assert out.returncode == 2
    assert f"{config}:2:" in out.stderr


# Started through a tiny launcher: the socket is bound here and passed as systemd passes it
# (descriptor 3, LISTEN_FDS=1, LISTEN_PID = the server's own pid).
LAUNCHER = r"""
import os, sys
fd = int(sys.argv[1])
os.dup2(fd, 3)
os.environ["LISTEN_FDS"] = "1"
os.environ["LISTEN_PID"] = str(os.getpid())
os.execv(sys.argv[2], sys.argv[2:])
"""


def test_socket_activation_takes_the_passed_socket(build_dir, test_extension, site):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    port = listener.getsockname()[1]
    os.set_inheritable(listener.fileno(), True)
    command = [sys.executable, "-c", LAUNCHER, str(listener.fileno()),
               str(build_dir / "quoril-server"), "--root", str(site), "--extension",
               str(test_extension), "--listen", "127.0.0.1:1"]
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            pass_fds=(listener.fileno(),))
    listener.close()
    try:
        line = proc.stdout.readline().decode()
        assert f"serving http://127.0.0.1:{port}/" in line, line + proc.stderr.read1().decode()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/app.py")
        assert conn.getresponse().status == 200
        conn.close()
    finally:
        proc.terminate()
        assert proc.wait(30) == 0


def test_service_manager_notifications(build_dir, test_extension, site, tmp_path):
    """READY when serving, RELOADING and READY around SIGHUP, STOPPING on SIGTERM (sd_notify)."""
    path = str(tmp_path / "notify.sock")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind(path)
    listener.settimeout(20)
    server = ServerProcess(build_dir / "quoril-server", site, test_extension, [],
                           env={"NOTIFY_SOCKET": path})

    def next_state():
        return [line for line in listener.recv(4096).decode().split("\n") if "=" in line]

    try:
        assert "READY=1" in next_state()
        server.proc.send_signal(signal.SIGHUP)
        assert "RELOADING=1" in next_state()
        assert "READY=1" in next_state()
        conn = http.client.HTTPConnection(server.host, server.port, timeout=10)
        conn.request("GET", "/app.py")
        assert conn.getresponse().status == 200
        conn.close()
        server.proc.send_signal(signal.SIGTERM)
        assert "STOPPING=1" in next_state()
    finally:
        server.shutdown()
        listener.close()
