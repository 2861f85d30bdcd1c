"""A server started as root whose workers run as another user (--user, --group): the master binds a
port below 1024 and reads a key only root may read, the scripts run as that user, the logs the
workers write stay writable across a rotation, and what cannot be done is refused."""

import http.client
import json
import os
import pwd
import grp
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import pathlib

import pytest

from conftest import ASAN_OPTIONS, LSAN_OPTIONS, TSAN_OPTIONS, ServerProcess

from test_tls import make_ca, issue

pytestmark = pytest.mark.skipif(os.geteuid() != 0,
                                reason="switching users and binding below 1024 need root")

NOBODY = pwd.getpwnam("nobody")
NOGROUP = grp.getgrnam("nogroup")

WHOAMI = """\
import json, os
def application(environ, start_response):
    if environ.get("QUERY_STRING") == "fail":
        raise RuntimeError("a failure for the event log")
    body = json.dumps({"ids": [os.getuid(), os.geteuid(), os.getgid(), os.getegid()],
                       "groups": os.getgroups(), "home": os.environ.get("HOME")}).encode()
    start_response("200 OK", [("Content-Type", "application/json")])
    return [body]
"""


def low_port():
    for port in range(1023, 900, -1):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    pytest.skip("no free port below 1024")


@pytest.fixture(scope="module")
def world_readable():
    # pytest's own folders are root's alone: the workers could not read a root there.
    base = pathlib.Path(tempfile.mkdtemp(prefix="quoril-privileges-"))
    base.chmod(0o755)
    root = base / "root"
    root.mkdir(mode=0o755)
    (root / "whoami.py").write_text(WHOAMI)
    logs = base / "logs"  # root's, 0755: the workers cannot make files in it themselves
    logs.mkdir(mode=0o755)
    yield base
    shutil.rmtree(base)


@pytest.fixture(scope="module")
def real_extension(build_dir, world_readable):
    # The workers load it as the user: a copy they can read, wherever the build is (a checkout
    # in a folder only root may enter, say).
    copy = world_readable / "libquoril.so"
    shutil.copy2(build_dir / "libquoril.so", copy)
    copy.chmod(0o644)
    return copy


@pytest.fixture(scope="module")
def root_only_pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    make_ca(d, "ca", "/CN=quoril test CA")
    issue(d, "server", "/CN=localhost", "ca", "subjectAltName=IP:127.0.0.1\n")
    for name in ("server.key", "server.pem"):
        (d / name).chmod(0o600)
    return d


def workers_of(server):
    children = pathlib.Path(f"/proc/{server.proc.pid}/task/{server.proc.pid}/children")
    return [int(pid) for pid in children.read_text().split()]


def ids_of(pid):
    status = pathlib.Path(f"/proc/{pid}/status").read_text().splitlines()
    fields = dict(line.split(":", 1) for line in status)
    return ([int(x) for x in fields["Uid"].split()], [int(x) for x in fields["Gid"].split()],
            int(fields["CapEff"], 16), int(fields["CapPrm"], 16))


def https_get(port, pki, target):
    context = ssl.create_default_context(cafile=str(pki / "ca.pem"))
    conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=10, context=context)
    try:
        conn.request("GET", target)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def wait_for_line(path, predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and any(predicate(line) for line in path.read_text().splitlines()):
            return True
        time.sleep(0.05)
    return False


# Root with every capability, and root with only those the packaged unit's drop-in for a root
# master keeps (no CAP_DAC_OVERRIDE: it cannot open the user's files for writing).
DROP_IN_CAPABILITIES = "net_bind_service,setuid,setgid,chown,kill"


def server_binary(build_dir, tmp_path, capabilities):
    """The server, or a wrapper that starts it with only those capabilities."""
    binary = build_dir / "quoril-server"
    if not capabilities:
        return binary
    wrapper = tmp_path / "quoril-server"
    wrapper.write_text(f"#!/bin/sh\nexec setpriv --bounding-set=-all,+"
                       f"{capabilities.replace(',', ',+')} {binary} \"$@\"\n")
    wrapper.chmod(0o755)
    return wrapper


@pytest.mark.parametrize("capabilities", [None, DROP_IN_CAPABILITIES])
def test_workers_run_as_the_user_after_root_bound_the_port_and_read_the_key(
        build_dir, real_extension, world_readable, root_only_pki, tmp_path, capabilities):
    port = low_port()
    logs = world_readable / "logs"
    access, events = logs / "access.log", logs / "events.jsonl"
    for path in logs.iterdir():
        path.unlink()
    # As a previous run left it: the access log already the user's.
    access.write_text("")
    access.chmod(0o640)
    os.chown(access, NOBODY.pw_uid, 0)
    binary = server_binary(build_dir, tmp_path, capabilities)
    server = ServerProcess(binary, world_readable / "root", real_extension,
                           ["--user", "nobody", "--group", "nogroup", "--processes", "2",
                            "--listen-tls", f"127.0.0.1:{port}",
                            "--tls-cert", str(root_only_pki / "server.pem"),
                            "--tls-key", str(root_only_pki / "server.key"),
                            "--access-log", str(access), "--event-log", str(events)])
    try:
        assert f"https://127.0.0.1:{port}/" in server.start_line
        status, body = https_get(port, root_only_pki, "/whoami.py")
        assert status == 200, body
        seen = json.loads(body)
        assert seen["ids"] == [NOBODY.pw_uid, NOBODY.pw_uid, NOGROUP.gr_gid, NOGROUP.gr_gid]
        assert set(seen["groups"]) <= {NOGROUP.gr_gid}
        assert seen["home"] == NOBODY.pw_dir

        # Every worker: real, effective, saved and file-system ids, and no capability left.
        workers = workers_of(server)
        assert len(workers) == 2
        for pid in workers:
            uids, gids, effective, permitted = ids_of(pid)
            assert uids == [NOBODY.pw_uid] * 4 and gids == [NOGROUP.gr_gid] * 4, pid
            assert effective == 0 and permitted == 0, pid
        assert ids_of(server.proc.pid)[0][1] == 0  # the master stays root

        # The logs the workers write: both theirs, and again after logrotate moved them.
        assert https_get(port, root_only_pki, "/whoami.py?fail")[0] == 500
        assert wait_for_line(access, lambda line: "whoami.py?fail" in line)
        assert wait_for_line(events, lambda line: "a failure for the event log" in line)
        for path in (access, events):
            assert path.stat().st_uid == NOBODY.pw_uid, path
            path.rename(path.with_suffix(".1"))
        server.proc.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 10
        while not access.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)  # the workers reopen after the master
        assert https_get(port, root_only_pki, "/whoami.py?fail")[0] == 500
        assert wait_for_line(access, lambda line: "whoami.py?fail" in line)
        assert wait_for_line(events, lambda line: "a failure for the event log" in line)
        assert access.stat().st_uid == NOBODY.pw_uid

        # A reload forks workers that read the key as root again, then switch.
        before = set(workers)
        server.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            now = set(workers_of(server))
            if now and not now & before:
                break
            time.sleep(0.1)
        assert https_get(port, root_only_pki, "/whoami.py")[0] == 200
        for pid in workers_of(server):
            assert ids_of(pid)[0] == [NOBODY.pw_uid] * 4
    finally:
        server.shutdown()


# The app's private scripts are made by the root master; the workers, as the user, must read them.
@pytest.mark.parametrize("capabilities", [None, DROP_IN_CAPABILITIES])
def test_an_app_runs_as_the_user_through_the_masters_private_script(
        build_dir, real_extension, world_readable, tmp_path, capabilities):
    project = world_readable / "project"
    project.mkdir(mode=0o755, exist_ok=True)
    (project / "whoami_app.py").write_text(WHOAMI)
    server = ServerProcess(server_binary(build_dir, tmp_path, capabilities), None, real_extension,
                           ["whoami_app:application", "--user", "nobody", "--processes", "2"],
                           cwd=project)
    try:
        conn = http.client.HTTPConnection(server.host, server.port, timeout=10)
        conn.request("GET", "/anything")
        response = conn.getresponse()
        body = response.read()
        conn.close()
        assert response.status == 200, body
        assert json.loads(body)["ids"][:2] == [NOBODY.pw_uid, NOBODY.pw_uid]
    finally:
        server.shutdown()


def run_refused(build_dir, real_extension, root, args, as_nobody=False):
    command = [str(build_dir / "quoril-server"), "--root", str(root), "--listen", "127.0.0.1:0",
               "--extension", str(real_extension), *args]
    if as_nobody:
        command = ["setpriv", f"--reuid={NOBODY.pw_uid}", f"--regid={NOGROUP.gr_gid}",
                   "--clear-groups", *command]
    return subprocess.run(command, capture_output=True, text=True, timeout=30)


@pytest.mark.parametrize("args, as_nobody, message", [
    (["--user", "root"], False, "would run as root"),
    (["--user", "0"], False, "would run as root"),
    (["--group", "nogroup"], False, "--group needs --user"),
    (["--user", "no-such-user-here"], False, "no such user"),
    (["--user", "nobody", "--group", "no-such-group-here"], False, "no such group"),
    (["--user", "daemon"], True, "only when started as root"),
    (["--user", "nobody", "--group", "daemon"], True, "only when started as root"),
    (["--socket-group", "no-such-group-here"], False, "no such group"),
])
def test_what_cannot_be_done_is_refused_before_anything_starts(
        build_dir, real_extension, world_readable, args, as_nobody, message):
    done = run_refused(build_dir, real_extension, world_readable / "root", args, as_nobody)
    assert done.returncode == 1, done.stderr
    assert message in done.stderr
    assert "serving" not in done.stdout


def test_started_as_the_user_itself_it_serves_without_switching(
        build_dir, real_extension, world_readable):
    command = ["setpriv", f"--reuid={NOBODY.pw_uid}", f"--regid={NOGROUP.gr_gid}",
               "--clear-groups", str(build_dir / "quoril-server"), "--user", "nobody",
               "--group", "nogroup"]
    proc = subprocess.Popen([*command, "--root", str(world_readable / "root"), "--listen",
                             "127.0.0.1:0", "--extension", str(real_extension), "--quiet"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, "ASAN_OPTIONS": ASAN_OPTIONS,
                                 "LSAN_OPTIONS": LSAN_OPTIONS, "TSAN_OPTIONS": TSAN_OPTIONS})
    try:
        line = proc.stdout.readline()
        assert "serving http://" in line, proc.stderr.read() if proc.poll() is not None else line
        host_port = line.split("http://")[1].split("/")[0]
        host, port = host_port.rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=10) as conn:
            conn.sendall(b"GET /whoami.py HTTP/1.0\r\n\r\n")
            data = b""
            while chunk := conn.recv(65536):
                data += chunk
        assert json.loads(data.partition(b"\r\n\r\n")[2])["ids"][0] == NOBODY.pw_uid
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(40) == 0, proc.stderr.read()


def test_as_the_service_starts_it_the_master_alone_keeps_the_capability_to_bind(
        build_dir, real_extension, world_readable, tmp_path):
    # The packaged unit: an unprivileged user with the ambient CAP_NET_BIND_SERVICE.
    port = low_port()
    wrapper = tmp_path / "quoril-server"
    wrapper.write_text(f"#!/bin/sh\nexec setpriv --reuid={NOBODY.pw_uid} --regid={NOGROUP.gr_gid} "
                       f"--clear-groups --inh-caps=+net_bind_service "
                       f"--ambient-caps=+net_bind_service --no-new-privs "
                       f"{build_dir / 'quoril-server'} \"$@\"\n")
    wrapper.chmod(0o755)
    server = ServerProcess(wrapper, world_readable / "root", real_extension,
                           ["--processes", "2", "--listen", f"127.0.0.1:{port}", "--quiet"])
    try:
        assert f"http://127.0.0.1:{port}/" in server.start_line
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/whoami.py")
        assert json.loads(conn.getresponse().read())["ids"][0] == NOBODY.pw_uid
        conn.close()
        bind_service = 1 << 10
        assert ids_of(server.proc.pid)[2] == bind_service
        for pid in workers_of(server):
            assert ids_of(pid)[2:] == (0, 0), pid
    finally:
        server.shutdown()
