"""GET /metrics on --status-listen, answered by the master from the workers' shared counters: the
requests by status class, bytes as the clients counted them, the duration histogram, workers and
their restarts, the queue's gauges and 503s, resident memory; kept local unless made public."""

import os
import re
import signal
import socket
import time
import urllib.request

from conftest import RawClient, request


def start_with_metrics(start_server, site, *args):
    server = start_server(site, "--status-listen", "127.0.0.1:0", "--quiet", *args)
    line = server.wait_for_output(lambda l: "metrics at http://" in l)
    assert line, "".join(server.out)
    server.metrics_url = re.search(r"http://\S+", line).group(0)
    return server


def scrape(server):
    with urllib.request.urlopen(server.metrics_url, timeout=10) as response:
        assert response.status == 200
        assert response.headers["Content-Type"].startswith("text/plain; version=0.0.4")
        text = response.read().decode()
    values = {}
    for line in text.splitlines():
        if line.startswith("#") or not line:
            continue
        name, value = line.rsplit(" ", 1)
        values[name] = float(value)
    return values


def scrape_once(server, name, value, timeout=5):
    """The metrics once name has reached value: a response is counted when its connection is done
    with it, which may be just after its client has read it."""
    deadline = time.monotonic() + timeout
    while (m := scrape(server)).get(name) != value and time.monotonic() < deadline:
        time.sleep(0.02)
    return m


def exchange(server, raw):
    """Sends one request, reads the whole response (Connection: close); both sizes in bytes."""
    with socket.create_connection((server.host, server.port), timeout=10) as s:
        s.sendall(raw)
        received = b""
        while chunk := s.recv(65536):
            received += chunk
    return int(received.split(b" ", 2)[1]), len(received)


def workers_of(server):
    pid = server.proc.pid
    return [int(p) for p in open(f"/proc/{pid}/task/{pid}/children").read().split()]


def test_counts_of_100_requests_and_of_a_killed_worker(start_server, site):
    server = start_with_metrics(start_server, site, "--processes", "2")
    sent = received = 0
    statuses = []
    for i in range(100):
        target = "/vars.py" if i % 10 else f"/missing-{i}"
        raw = request("GET", target, [("Connection", "close"), ("X-Pad", "p" * i)])
        status, size = exchange(server, raw)
        statuses.append(status)
        sent += len(raw)
        received += size
    assert statuses.count(200) == 90 and statuses.count(404) == 10

    m = scrape_once(server, "quoril_request_duration_seconds_count", 100)
    assert m['quoril_requests_total{code="2xx"}'] == 90
    assert m['quoril_requests_total{code="4xx"}'] == 10
    assert m['quoril_requests_total{code="5xx"}'] == 0
    # Every byte either way, through whichever path the response took.
    assert m["quoril_received_bytes_total"] == sent
    assert m["quoril_sent_bytes_total"] == received
    buckets = [v for k, v in m.items() if k.startswith("quoril_request_duration_seconds_bucket")]
    assert buckets == sorted(buckets) and buckets[-1] == 100
    assert m["quoril_request_duration_seconds_count"] == 100
    assert 0 < m["quoril_request_duration_seconds_sum"] < 100
    assert m["quoril_requests_in_flight"] == 0 and m["quoril_requests_queued"] == 0
    assert m["quoril_worker_processes"] == 2 and m["quoril_worker_restarts_total"] == 0
    memory = {k: v for k, v in m.items() if k.startswith("quoril_resident_memory_bytes")}
    assert f'quoril_resident_memory_bytes{{process="master",pid="{server.proc.pid}"}}' in memory
    for pid in workers_of(server):
        assert memory[f'quoril_resident_memory_bytes{{process="worker",pid="{pid}"}}'] > 1 << 20

    victim = workers_of(server)[0]
    os.kill(victim, signal.SIGKILL)
    assert server.wait_for_output(lambda l: f"worker {victim} was killed" in l, stream="err")
    deadline = time.monotonic() + 20
    while True:
        m = scrape(server)
        if m["quoril_worker_processes"] == 2 and victim not in workers_of(server):
            break
        assert time.monotonic() < deadline, m
        time.sleep(0.1)
    assert m["quoril_worker_restarts_total"] == 1
    # The dead worker's counts are kept: counters never go back.
    assert m['quoril_requests_total{code="2xx"}'] == 90
    assert m["quoril_received_bytes_total"] == sent
    assert not any(f'pid="{victim}"' in k for k in m)

    # A reload replaces every worker, and is no restart.
    server.proc.send_signal(signal.SIGHUP)
    assert server.wait_for_output(lambda l: "recycled" in l, stream="err")
    assert scrape(server)["quoril_worker_restarts_total"] == 1


def test_the_queue_in_flight_and_its_503s(start_server, site):
    server = start_with_metrics(start_server, site, "--queue-timeout", "2")
    # The stand-in extension's 32 worker threads each hold a sleeper; one more request waits.
    socks = []
    try:
        for _ in range(32):
            s = socket.create_connection((server.host, server.port), timeout=20)
            s.sendall(request("GET", "/slow.py?ms=4000"))
            socks.append(s)
        time.sleep(0.3)
        waiting = socket.create_connection((server.host, server.port), timeout=20)
        socks.append(waiting)
        waiting.sendall(request("GET", "/vars.py"))
        time.sleep(0.3)
        m = scrape(server)
        assert m["quoril_requests_queued"] == 1, m
        assert m["quoril_requests_in_flight"] == 33, m
        with RawClient(server) as c:  # the first byte counts, the head need not be complete
            c.send(b"GET /vars.py HTTP/1.1\r\n")
            time.sleep(0.2)
            assert scrape(server)["quoril_requests_in_flight"] == 34
        assert waiting.recv(100).startswith(b"HTTP/1.1 503")
        m = scrape_once(server, 'quoril_requests_total{code="5xx"}', 1)
        assert m["quoril_queue_rejections_total"] == 1
        assert m['quoril_requests_total{code="5xx"}'] == 1
        assert m["quoril_requests_queued"] == 0
    finally:
        for s in socks:
            s.close()


def test_metrics_answer_only_get_metrics(start_server, site):
    server = start_with_metrics(start_server, site)
    host, port = server.metrics_url[len("http://"):].split("/")[0].rsplit(":", 1)
    for raw, status in ((b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200),
                        (b"HEAD /metrics HTTP/1.0\r\n\r\n", 200),
                        (b"GET /metrics?x=1 HTTP/1.0\r\n\r\n", 200),
                        (b"GET / HTTP/1.0\r\n\r\n", 404),
                        (b"POST /metrics HTTP/1.0\r\n\r\n", 405),
                        (b"garbage\r\n\r\n", 400)):
        with socket.create_connection((host, int(port)), timeout=10) as s:
            s.sendall(raw)
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        assert data.startswith(f"HTTP/1.1 {status} ".encode()), (raw, data[:100])
    # A client that sends nothing does not hold the master up: others are answered meanwhile.
    with socket.create_connection((host, int(port)), timeout=10):
        assert scrape(server)["quoril_worker_processes"] == 1
