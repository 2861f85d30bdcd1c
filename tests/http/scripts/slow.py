"""Takes a while; tells the test (through QUORIL_TEST_REPORT) when it has started."""

import os
import time


def application(environ, start_response):
    with open(os.environ["QUORIL_TEST_REPORT"], "a") as report:
        report.write("slow started\n")
    time.sleep(1.0)
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"slow done\n"]
