"""A helper module kept outside the document root, so that no URL can reach it. Scripts import
it because quoril-server is started with --python-path examples-lib (scripts/serve.sh does)."""


def greeting(name):
    return f"Hello, {name}, from a module outside the root!\n"
