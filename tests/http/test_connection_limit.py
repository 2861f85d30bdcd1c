"""At --max-connections, a new client takes the place of the connection that has waited longest
on its client (idle keep-alive, its head or its body still arriving; its TLS handshake in
test_tls.py); only when every connection is serving a request is the new one refused."""

import socket
import time

from conftest import RawClient, request

LIMIT = 12


def is_closed(sock, timeout=2.0):
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


def served(server, keep=None):
    """True when a new client is answered; it stays open (in keep) to hold its place."""
    c = RawClient(server, timeout=5)
    try:
        c.send(request("GET", "/length.py?declare=2"))
        return c.read_response().body == b"xx"
    finally:
        if keep is None:
            c.close()
        else:
            keep.append(c)


def test_the_longest_waiting_connections_make_room_oldest_first(start_server, site):
    server = start_server(site, "--max-connections", str(LIMIT), "--header-timeout", "60",
                          "--keep-alive-timeout", "60", "--quiet")
    idle = []
    for _ in range(LIMIT // 2):
        c = RawClient(server)
        c.send(request("GET", "/length.py?declare=1"))
        assert c.read_response().body == b"x"  # now an idle keep-alive connection
        idle.append(c)
        time.sleep(0.02)
    slow = []
    for _ in range(LIMIT - len(idle)):
        s = server.connect()
        s.sendall(b"GET /vars.py HTTP/1.1\r\nHost: t\r\n")  # a head that never ends
        slow.append(s)
        time.sleep(0.02)
    newcomers = []
    try:
        # Each new client is served at once, and the oldest waiting connection goes.
        for n in range(len(idle)):
            assert served(server, newcomers)
            assert is_closed(idle[n].sock), n
        assert not is_closed(slow[0], 0.05), "the idle ones were older"
        assert served(server, newcomers)
        assert is_closed(slow[0]), "then the oldest of the slow heads"
        assert not is_closed(slow[-1], 0.05)
    finally:
        for c in idle + newcomers:
            c.close()
        for s in slow:
            s.close()


def test_when_every_connection_serves_a_request_a_new_one_is_refused(start_server, site):
    server = start_server(site, "--max-connections", str(LIMIT), "--quiet")
    busy = []
    for _ in range(LIMIT):
        s = server.connect()
        s.sendall(request("GET", "/slow.py?ms=1500"))
        busy.append(s)
    try:
        time.sleep(0.3)
        refused = server.connect()
        assert is_closed(refused), "nothing could make room"
        refused.close()
        for s in busy:
            s.settimeout(10)
            assert s.recv(12).startswith(b"HTTP/1.1 200")
    finally:
        for s in busy:
            s.close()
    deadline = time.monotonic() + 5
    while True:
        try:
            if served(server):
                break
        except (ConnectionError, OSError):
            pass
        assert time.monotonic() < deadline
        time.sleep(0.05)


def test_stalled_bodies_make_room_for_new_clients(start_server, site):
    server = start_server(site, "--max-connections", "100", "--body-timeout", "60", "--quiet")
    stalled = []
    try:
        for _ in range(150):
            s = server.connect()
            s.sendall(request("POST", "/echo.py", [("Content-Length", 3000000)], b"abc"))
            stalled.append(s)
        assert served(server), "a new client is served"
        assert is_closed(stalled[0]), "the oldest stalled body made room"
        assert not is_closed(stalled[-1], 0.05)
    finally:
        for s in stalled:
            s.close()
