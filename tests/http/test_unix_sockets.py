"""Unix-socket listeners as a proxy running as another user meets them: the file's mode and group
(--socket-mode, --socket-group), and the file a killed server left behind."""

import grp
import os
import socket
import stat
import subprocess
import sys
import tempfile
import time
import pathlib
import shutil

import pytest

from conftest import ServerProcess, wait_for_report

NOGROUP = grp.getgrnam("nogroup").gr_gid
NOBODY = 65534

CONNECT = """\
import socket, sys
s = socket.socket(socket.AF_UNIX)
try:
    s.connect(sys.argv[1])
except PermissionError:
    print("refused")
else:
    s.sendall(b"GET /sub/notes.txt HTTP/1.0\\r\\n\\r\\n")
    print(s.recv(100).split(b"\\r\\n")[0].decode())
"""


@pytest.fixture
def folder():
    # The proxy's user must reach the socket's folder.
    path = pathlib.Path(tempfile.mkdtemp(prefix="quoril-sockets-"))
    path.chmod(0o755)
    yield path
    shutil.rmtree(path)


def connect_as_nobody(path):
    if os.geteuid() != 0:
        return None
    out = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOGROUP}",
                          f"--groups={NOGROUP}", sys.executable, "-c", CONNECT, str(path)],
                         capture_output=True, text=True, timeout=10)
    return out.stdout.strip() or out.stderr


@pytest.mark.parametrize("args, mode, group, nobody", [
    ([], 0o660, None, "refused"),
    (["--socket-mode", "0600"], 0o600, None, "refused"),
    (["--socket-mode", "0660", "--socket-group", "nogroup"], 0o660, NOGROUP, "HTTP/1.1 200 OK"),
    (["--socket-mode", "0606", "--socket-group", "nogroup"], 0o606, NOGROUP, "refused"),
    (["--socket-mode", "0666"], 0o666, None, "HTTP/1.1 200 OK"),
])
def test_socket_file_has_its_mode_and_group_before_anyone_connects(
        build_dir, test_extension, site, folder, args, mode, group, nobody):
    if group is not None and os.geteuid() != 0:
        pytest.skip("giving a socket to another group needs root or membership")
    path = folder / "quoril.sock"
    server = ServerProcess(build_dir / "quoril-server", site, test_extension,
                           ["--listen", f"unix:{path}", *args])
    try:
        st = path.lstat()
        assert stat.S_ISSOCK(st.st_mode)
        assert stat.S_IMODE(st.st_mode) == mode
        assert st.st_gid == (os.getegid() if group is None else group)
        seen = connect_as_nobody(path)
        if seen is not None:
            assert seen == nobody
    finally:
        server.shutdown()


def refused_within(path, seconds):
    """Whether connecting to the socket at path is refused (nobody listens) within the time."""
    deadline = time.monotonic() + seconds
    while True:
        with socket.socket(socket.AF_UNIX) as s:
            try:
                s.connect(str(path))
            except ConnectionRefusedError:
                return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)


def test_a_killed_servers_socket_is_replaced_and_other_files_are_kept(
        build_dir, test_extension, site, folder):
    path = folder / "quoril.sock"
    report = folder / "report.txt"
    killed = ServerProcess(build_dir / "quoril-server", site, test_extension,
                           ["--listen", f"unix:{path}"], env={"QUORIL_TEST_REPORT": str(report)})
    with socket.socket(socket.AF_UNIX) as in_flight:
        in_flight.settimeout(30)
        in_flight.connect(str(path))
        in_flight.sendall(b"GET /slow.py?ms=4000 HTTP/1.0\r\n\r\n")
        assert wait_for_report(report, lambda line: line == "slow started")
        killed.kill()  # SIGKILL: no chance to remove its socket
        assert stat.S_ISSOCK(path.lstat().st_mode)  # left behind
        # Its workers, told by the kernel that the master is gone, stop taking connections
        # first, well before the request in flight is done.
        assert refused_within(path, 3), "a worker of the killed server still takes connections"
        server = ServerProcess(build_dir / "quoril-server", site, test_extension,
                               ["--listen", f"unix:{path}", "--socket-mode", "0640"])
        try:
            assert stat.S_IMODE(path.lstat().st_mode) == 0o640
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(10)
                s.connect(str(path))
                s.sendall(b"GET /sub/notes.txt HTTP/1.0\r\n\r\n")
                assert s.recv(100).startswith(b"HTTP/1.1 200")
        finally:
            server.shutdown()
        assert in_flight.recv(100).startswith(b"HTTP/1.1 200")  # and it is still served

    # Anything else at the path stays, untouched: a file, a link, a folder.
    target = folder / "precious.txt"
    target.write_text("keep me")
    for make in (lambda p: p.write_text("keep me"), lambda p: p.symlink_to(target),
                 lambda p: p.mkdir()):
        other = folder / "other.sock"
        make(other)
        out = subprocess.run([str(build_dir / "quoril-server"), "--root", str(site),
                              "--extension", str(test_extension), "--listen", f"unix:{other}"],
                             capture_output=True, text=True, timeout=10)
        assert out.returncode == 1 and str(other) in out.stderr
        assert other.is_symlink() or other.is_dir() or other.read_text() == "keep me"
        assert target.read_text() == "keep me"
        if other.is_dir() and not other.is_symlink():
            other.rmdir()
        else:
            other.unlink()
