"""Root confinement under a changing tree: a file or folder inside the root that keeps turning
into a link to a script outside it never gets that script run."""

import http.client
import os
import threading
import time

import pytest

from conftest import ServerProcess

INSIDE = ('def application(environ, start_response):\n'
          '    start_response("200 OK", [("Content-Type", "text/plain")])\n'
          '    return [b"inside\\n"]\n')
SECRET = INSIDE.replace("inside", "SECRET")
SWAP_SECONDS = 3


@pytest.fixture
def tree(tmp_path):
    root, outside = tmp_path / "root", tmp_path / "outside"
    (root / "dir").mkdir(parents=True)
    (outside / "dir").mkdir(parents=True)
    (root / "file.py").write_text(INSIDE)
    (root / "dir" / "app.py").write_text(INSIDE)
    (outside / "secret.py").write_text(SECRET)
    (outside / "dir" / "app.py").write_text(SECRET)
    return root, outside


def swapper(root, outside, stop):
    """Turns root/file.py and root/dir into links out of the root and back, each step atomic."""
    while not stop.is_set():
        (root / "file.py.link").symlink_to(outside / "secret.py")
        os.replace(root / "file.py.link", root / "file.py")
        (root / "file.py.real").write_text(INSIDE)
        os.replace(root / "file.py.real", root / "file.py")
        os.rename(root / "dir", root / "dir.real")
        (root / "dir").symlink_to(outside / "dir")
        os.remove(root / "dir")
        os.rename(root / "dir.real", root / "dir")


def test_swapping_to_a_link_out_never_runs_the_outside_script(build_dir, real_extension, tree):
    root, outside = tree
    server = ServerProcess(build_dir / "quoril-server", root, real_extension, ["--quiet"])
    stop = threading.Event()
    thread = threading.Thread(target=swapper, args=(root, outside, stop), daemon=True)
    thread.start()
    seen = {}
    try:
        conn = http.client.HTTPConnection(server.host, server.port, timeout=10)
        deadline = time.monotonic() + SWAP_SECONDS
        while time.monotonic() < deadline:
            for target in ("/file.py", "/dir/app.py"):
                conn.request("GET", target)
                response = conn.getresponse()
                body = response.read()
                key = (target, response.status, b"SECRET" in body, b"inside" in body)
                seen[key] = seen.get(key, 0) + 1
                if response.getheader("Connection") == "close":
                    conn.close()
                    conn = http.client.HTTPConnection(server.host, server.port, timeout=10)
        conn.close()
    finally:
        stop.set()
        thread.join(10)
        server.shutdown()
    assert not [k for k in seen if k[2]], seen
    # The loop did exercise both sides of the swap.
    for target in ("/file.py", "/dir/app.py"):
        assert any(k[0] == target and k[1] == 200 and k[3] for k in seen), seen
        assert any(k[0] == target and k[1] != 200 for k in seen), seen
