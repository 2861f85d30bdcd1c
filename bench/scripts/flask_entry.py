"""Flask hello deployed as sites deploy an app: the script only hands over the application of
a module it imports (bench/lib/flask_hello.py, built on the first import, kept after)."""

from flask_hello import app as application
