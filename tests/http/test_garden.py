"""Worker processes: the master shares the listening socket with N workers that each load the
extension, replaces those that die, and recycles them on SIGHUP, --max-requests and
--request-timeout without losing a request."""

import http.client
import os
import pathlib
import shutil
import signal
import threading
import time

import pytest

PID_SCRIPT = """\
import os
def application(environ, start_response):
    body = ("%d %s" % (os.getpid(), environ["wsgi.multiprocess"])).encode()
    start_response("200 OK", [("Content-Type", "text/plain"),
                              ("Content-Length", str(len(body)))])
    return [body]
"""

EXIT_SCRIPT = """\
import os
def application(environ, start_response):
    os._exit(3)
"""

# Imported once per worker: a change shows only in workers started after it.
VERSIONED_SCRIPT = """\
import os, sys
sys.path.insert(0, {folder!r})
import helper
def application(environ, start_response):
    body = ("%d %s" % (os.getpid(), helper.VERSION)).encode()
    start_response("200 OK", [("Content-Type", "text/plain"),
                              ("Content-Length", str(len(body)))])
    return [body]
"""

SLEEP_SCRIPT = """\
import os, time
def application(environ, start_response):
    time.sleep(float(environ.get("QUERY_STRING") or "0"))
    body = str(os.getpid()).encode()
    start_response("200 OK", [("Content-Type", "text/plain"),
                              ("Content-Length", str(len(body)))])
    return [body]
"""


# Writes a long line without its end to the worker's pipe to the master (the one pipe of the
# process open for writing beyond its standard streams, whose inode the query names).
FLOOD_SCRIPT = """\
import os
def application(environ, start_response):
    inode = environ["QUERY_STRING"]
    for name in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink("/proc/self/fd/" + name)
        except OSError:
            continue
        if int(name) > 2 and link == "pipe:[%s]" % inode:
            try:
                os.write(int(name), b"x" * (3 << 20))
            except OSError:
                pass
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", "4")])
    return [b"done"]
"""


@pytest.fixture
def py_site(tmp_path):
    root = tmp_path / "pyroot"
    root.mkdir()
    for name, text in (("pid.py", PID_SCRIPT), ("exit.py", EXIT_SCRIPT),
                       ("versioned.py", VERSIONED_SCRIPT.format(folder=str(root))),
                       ("sleep.py", SLEEP_SCRIPT), ("flood.py", FLOOD_SCRIPT),
                       ("helper.py", "VERSION = 'v1'\n")):
        (root / name).write_text(text)
    return root


def get(server, path, timeout=10):
    conn = http.client.HTTPConnection(server.host, server.port, timeout=timeout)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, response.read().decode()
    finally:
        conn.close()


def pid_of(server):
    status, body = get(server, "/pid.py")
    assert status == 200, body
    return int(body.split()[0])


def worker_pids(server, count, attempts=300):
    """The workers seen over fresh connections until `count` differ (or attempts run out)."""
    seen = set()
    for _ in range(attempts):
        seen.add(pid_of(server))
        if len(seen) >= count:
            break
    return seen


class Load:
    """Threads that each keep one connection busy with requests; every failure is kept with the
    worker that served the connection's previous response, or None on a connection that had none
    yet (one opened after a Connection: close may have landed on any worker)."""

    def __init__(self, server, path, threads=8):
        self.server, self.path = server, path
        self.stop_flag = threading.Event()
        self.lock = threading.Lock()
        self.ok, self.failures, self.bodies = 0, [], []
        self.threads = [threading.Thread(target=self._run, daemon=True) for _ in range(threads)]
        for t in self.threads:
            t.start()

    def _run(self):
        conn = None
        last_pid = None
        while not self.stop_flag.is_set():
            if conn is None:
                conn = http.client.HTTPConnection(self.server.host, self.server.port, timeout=15)
            try:
                conn.request("GET", self.path)
                response = conn.getresponse()
                body = response.read().decode()
                if response.status != 200:
                    raise AssertionError(f"status {response.status}: {body}")
                # After Connection: close, http.client opens the next connection itself.
                last_pid = None if response.will_close else int(body.split()[0])
                with self.lock:
                    self.ok += 1
                    self.bodies.append(body)
            except (OSError, http.client.HTTPException, AssertionError) as error:
                with self.lock:
                    self.failures.append((last_pid, repr(error)))
                conn.close()
                conn = None
        if conn is not None:
            conn.close()

    def served(self):
        with self.lock:
            return self.ok

    def wait_for(self, predicate, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if predicate(self.bodies):
                    return True
            time.sleep(0.05)
        return False

    def finish(self):
        self.stop_flag.set()
        for t in self.threads:
            t.join(20)


@pytest.mark.parametrize("processes, many", [("1", "False"), ("3", "True")])
def test_workers_share_the_connections(start_server, py_site, real_extension, processes, many):
    server = start_server(py_site, "--quiet", "--processes", processes, extension=real_extension)
    assert f"{processes} worker process" in server.start_line
    pids = worker_pids(server, int(processes))
    assert len(pids) == int(processes)
    assert server.proc.pid not in pids  # the master runs no Python
    assert get(server, "/pid.py")[1].split()[1] == many


def test_each_worker_gets_a_share_of_the_connections(start_server, py_site, real_extension):
    server = start_server(py_site, "--quiet", "--processes", "3", extension=real_extension)
    connections = [http.client.HTTPConnection(server.host, server.port, timeout=10)
                   for _ in range(30)]
    try:
        for conn in connections:
            conn.connect()
        served = {}
        for conn in connections:
            conn.request("GET", "/pid.py")
            pid = int(conn.getresponse().read().split()[0])
            served[pid] = served.get(pid, 0) + 1
    finally:
        for conn in connections:
            conn.close()
    # Connections opened at once spread over every worker.
    assert len(served) == 3, served


def test_kept_alive_connections_even_out_over_the_workers(start_server, py_site, real_extension):
    # The kernel's hash leaves connections opened at once unevenly spread; a worker holding more
    # than its share lets some go after a response, and their clients come back elsewhere.
    server = start_server(py_site, "--quiet", "--processes", "3", extension=real_extension)
    stop = threading.Event()
    last = [None] * 16
    failures = []

    def client(index):
        conn = http.client.HTTPConnection(server.host, server.port, timeout=10)
        try:
            while not stop.is_set():
                conn.request("GET", "/pid.py")
                response = conn.getresponse()
                body = response.read()
                if response.status != 200:
                    failures.append(response.status)
                last[index] = int(body.split()[0])
        except (OSError, http.client.HTTPException) as error:
            failures.append(repr(error))
        finally:
            conn.close()

    threads = [threading.Thread(target=client, args=(i,)) for i in range(len(last))]
    for t in threads:
        t.start()
    time.sleep(2.5)
    stop.set()
    for t in threads:
        t.join(20)
    assert failures == []
    held = {}
    for pid in last:
        held[pid] = held.get(pid, 0) + 1
    assert len(held) == 3 and max(held.values()) - min(held.values()) <= 1, held


def test_sigkill_of_a_worker_fails_only_its_requests_and_it_is_replaced(start_server, py_site,
                                                                         real_extension):
    server = start_server(py_site, "--quiet", "--processes", "3", extension=real_extension)
    pids = worker_pids(server, 3)
    load = Load(server, "/pid.py", threads=12)
    try:
        assert load.wait_for(lambda bodies: len(bodies) > 100)
        victim = sorted(pids)[0]
        os.kill(victim, signal.SIGKILL)
        assert server.wait_for_output(lambda l: f"worker {victim} was killed by signal SIGKILL"
                                      in l, stream="err")
        before = load.served()
        assert load.wait_for(lambda bodies: len(bodies) > before + 200)
    finally:
        load.finish()
    # Only connections that the killed worker held (or had accepted but not answered yet) failed,
    # each at most once.
    assert all(pid in (victim, None) for pid, _ in load.failures), load.failures
    assert len(load.failures) <= 12
    replaced = worker_pids(server, 3)
    assert len(replaced) == 3 and victim not in replaced


def test_a_worker_cannot_grow_the_masters_memory_through_its_pipe(start_server, py_site,
                                                                  real_extension):
    server = start_server(py_site, "--quiet", extension=real_extension)
    pid_of(server)
    # The master's read ends of pipes: its workers' channels among them.
    proc = pathlib.Path(f"/proc/{server.proc.pid}")
    inodes = set()
    for fd in (proc / "fd").iterdir():
        link = os.readlink(fd)
        flags = int((proc / "fdinfo" / fd.name).read_text().split("flags:")[1].split()[0], 8)
        if link.startswith("pipe:") and flags & 3 == os.O_RDONLY:
            inodes.add(link[len("pipe:["):-1])
    assert inodes
    for inode in inodes:
        assert get(server, "/flood.py?" + inode) == (200, "done")
    assert server.wait_for_output(lambda l: "no longer reading it" in l, stream="err")
    rss_kib = int(next(line.split()[1] for line in
                       open(f"/proc/{server.proc.pid}/status") if line.startswith("VmRSS")))
    assert rss_kib < 64 * 1024
    pid_of(server)


def test_a_script_ending_its_process_costs_only_its_own_request(start_server, py_site,
                                                                 real_extension):
    server = start_server(py_site, "--quiet", "--processes", "2", extension=real_extension)
    worker_pids(server, 2)
    load = Load(server, "/pid.py", threads=2)
    try:
        assert load.wait_for(lambda bodies: len(bodies) > 20)
        with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
            get(server, "/exit.py")
        assert server.wait_for_output(lambda l: "exited with status 3; starting a new one" in l,
                                      stream="err")
        before = load.served()
        assert load.wait_for(lambda bodies: len(bodies) > before + 50)
    finally:
        load.finish()
    # The load's two connections may have been on the same worker: each lost at most one request.
    assert len(load.failures) <= 2, load.failures
    assert get(server, "/pid.py")[0] == 200


def test_a_worker_that_cannot_start_is_restarted_with_a_growing_delay(start_server, py_site,
                                                                     real_extension, tmp_path):
    extension = tmp_path / "libquoril.so"
    shutil.copyfile(real_extension, extension)
    server = start_server(py_site, "--quiet", extension=extension)
    victim = pid_of(server)
    # New workers cannot load what is there now; the running one keeps its copy mapped.
    broken = tmp_path / "broken.so"
    broken.write_bytes(b"not a library")
    os.replace(broken, extension)
    os.kill(victim, signal.SIGKILL)
    assert server.wait_for_output(lambda l: "2 times in a row; restarting it in 0.5 s" in l,
                                  stream="err")
    assert server.wait_for_output(lambda l: "3 times in a row; restarting it in 1.0 s" in l,
                                  stream="err")
    shutil.copyfile(real_extension, broken)
    os.replace(broken, extension)
    # The request waits in the socket's queue until a worker that can start takes it.
    assert get(server, "/pid.py", timeout=20)[0] == 200


CRASH_SCRIPT = """\
import os
def application(environ, start_response):
    os._exit(1)
"""


@pytest.mark.parametrize("processes, crashes", [("2", 50), ("1", 10)])
def test_a_script_that_ends_its_process_on_every_request_leaves_the_site_serving(
        start_server, py_site, real_extension, processes, crashes):
    (py_site / "crash.py").write_text(CRASH_SCRIPT)
    server = start_server(py_site, "--quiet", "--processes", processes, extension=real_extension)
    worker_pids(server, int(processes))
    answered = []
    start = time.monotonic()
    for _ in range(crashes):
        with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
            get(server, "/crash.py", timeout=20)
        # Each worker that dies is replaced at once: the hello after it waits for no back-off.
        try:
            asked = time.monotonic()
            answered.append(get(server, "/pid.py", timeout=5)[0] == 200 and
                            time.monotonic() - asked < 5)
        except (OSError, http.client.HTTPException):
            answered.append(False)
    assert answered.count(True) >= 0.95 * crashes, (answered, time.monotonic() - start)
    assert server.wait_for_output(lambda l: "exited with status 1; starting a new one" in l,
                                  stream="err")
    assert not server.wait_for_output(lambda l: "times in a row" in l, timeout=0, stream="err")


def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return {int(p) for p in f.read().split()}


def test_the_others_take_the_connections_of_a_worker_waiting_to_restart(start_server, py_site,
                                                                        real_extension):
    server = start_server(py_site, "--quiet", "--processes", "2", extension=real_extension)
    survivor, victim = sorted(worker_pids(server, 2))
    # The first victim had served, so its death starts no count; its successors never serve.
    for deaths in range(5):
        os.kill(victim, signal.SIGKILL)
        if deaths < 4:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not children(server.proc.pid) - {survivor, victim}:
                time.sleep(0.02)
            victim = (children(server.proc.pid) - {survivor}).pop()
    assert server.wait_for_output(lambda l: "4 times in a row; restarting it in 2.0 s" in l,
                                  stream="err")
    # During the wait every new connection goes to the live worker.
    assert {pid_of(server) for _ in range(20)} == {survivor}
    # Then the slot's socket is back, with a worker behind it.
    deadline = time.monotonic() + 15
    seen = set()
    while len(seen) < 2 and time.monotonic() < deadline:
        seen |= worker_pids(server, 2, attempts=20)
    assert len(seen) == 2


@pytest.mark.parametrize("processes", ["1", "2"])
def test_sighup_reloads_under_load_without_losing_a_request(start_server, py_site,
                                                           real_extension, processes):
    server = start_server(py_site, "--quiet", "--processes", processes, extension=real_extension)
    old = worker_pids(server, int(processes))
    load = Load(server, "/versioned.py", threads=8)
    try:
        assert load.wait_for(lambda bodies: len(bodies) > 50)
        helper = py_site / "helper.py"
        helper.write_text("VERSION = 'v2'\n")
        # Same size and maybe the same second as v1: a cached .pyc would still look current.
        later = helper.stat().st_mtime + 2
        os.utime(helper, (later, later))
        server.proc.send_signal(signal.SIGHUP)
        assert load.wait_for(lambda bodies: len(bodies) > 0 and bodies[-1].endswith("v2"))
        for pid in old:
            assert server.wait_for_output(lambda l: f"worker {pid} recycled" in l, stream="err")
        settled = load.served()
        assert load.wait_for(lambda bodies: len(bodies) > settled + 50)
    finally:
        load.finish()
    assert load.failures == []
    assert all(body.endswith("v2") for body in load.bodies[-20:])
    new = {int(body.split()[0]) for body in load.bodies[-20:]}
    assert not new & old


def test_max_requests_recycles_workers(start_server, py_site, real_extension):
    server = start_server(py_site, "--quiet", "--max-requests", "20", extension=real_extension)
    load = Load(server, "/pid.py", threads=2)
    try:
        assert load.wait_for(lambda bodies: len({b.split()[0] for b in bodies}) >= 3)
    finally:
        load.finish()
    assert load.failures == []
    assert server.wait_for_output(lambda l: "asks to be recycled (served " in l, stream="err")


def test_request_timeout_answers_503_and_recycles_the_worker(start_server, py_site,
                                                            real_extension):
    server = start_server(py_site, "--quiet", "--request-timeout", "0.5", extension=real_extension)
    stuck = pid_of(server)
    started = time.monotonic()
    status, body = get(server, "/sleep.py?30", timeout=20)
    assert status == 503 and "request time-out" in body
    assert time.monotonic() - started < 10
    assert server.wait_for_output(lambda l: "asks to be recycled (a request ran past" in l,
                                  stream="err")
    # The worker ends without waiting for the script, and its successor serves.
    assert server.wait_for_output(lambda l: f"worker {stuck} exited with status 1" in l,
                                  stream="err")
    assert pid_of(server) != stuck
    assert get(server, "/sleep.py?0.1")[0] == 200


def test_sigterm_past_the_shutdown_timeout_exits_1(start_server, site):
    server = start_server(site, "--processes", "2", "--shutdown-timeout", "0.5")
    result = {}

    def slow():
        conn = http.client.HTTPConnection(server.host, server.port, timeout=20)
        try:
            conn.request("GET", "/slow.py?ms=4000")
            result["status"] = conn.getresponse().status
        except (OSError, http.client.HTTPException) as error:
            result["error"] = error

    client = threading.Thread(target=slow)
    client.start()
    time.sleep(0.5)
    assert server.stop(signal.SIGTERM, timeout=20) == 1
    client.join(20)


def scheduling_policy(pid, tid):
    with open(f"/proc/{pid}/task/{tid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[38])  # field 41, the policy


def test_worker_threads_run_in_the_batch_class(start_server, py_site, real_extension):
    # Else each request's hand-overs between a worker's threads preempt one another on a shared
    # core: several switches a request. Every thread counts, the extension's included.
    server = start_server(py_site, "--quiet", "--processes", "2", extension=real_extension)
    workers = worker_pids(server, 2)
    assert len(workers) == 2
    for pid in workers:
        policies = {tid: scheduling_policy(pid, tid) for tid in os.listdir(f"/proc/{pid}/task")}
        assert len(policies) > 2
        assert set(policies.values()) == {os.SCHED_BATCH}, policies
    assert scheduling_policy(server.proc.pid, server.proc.pid) == os.SCHED_OTHER


def test_cpu_affinity_gives_each_worker_its_own_share(start_server, py_site, real_extension):
    allowed = os.sched_getaffinity(0)
    if len(allowed) < 2:
        pytest.skip("needs two CPUs")
    server = start_server(py_site, "--quiet", "--processes", "2", "--cpu-affinity",
                          extension=real_extension)
    workers = worker_pids(server, 2)
    assert len(workers) == 2
    shares = []
    for pid in workers:
        # Every thread of the worker, the extension's pool included.
        masks = {frozenset(os.sched_getaffinity(int(tid)))
                 for tid in os.listdir(f"/proc/{pid}/task")}
        assert len(masks) == 1, masks
        shares.append(masks.pop())
    assert shares[0] and shares[1] and not shares[0] & shares[1], shares
    assert shares[0] | shares[1] == allowed
    assert os.sched_getaffinity(server.proc.pid) == allowed


def test_without_cpu_affinity_workers_may_run_anywhere(start_server, py_site, real_extension):
    server = start_server(py_site, "--quiet", "--processes", "2", extension=real_extension)
    for pid in worker_pids(server, 2):
        assert os.sched_getaffinity(pid) == os.sched_getaffinity(0)
