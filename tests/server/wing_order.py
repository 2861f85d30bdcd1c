#!/usr/bin/env python3
"""Checks that no file of the server includes a header of a higher wing, and that none reaches into
the extension's tree: http < config < isapi < net < garden < main.cpp; of src/ only the headers of
src/platform that the two sides share (the ISAPI records, the settings handed over)."""
import pathlib
import re
import sys

ORDER = ["http", "config", "isapi", "net", "garden"]
SHARED = {"isapi.h", "host_settings.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def faults(server):
    for path in sorted(server.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        wing = path.relative_to(server).parts[0]
        rank = ORDER.index(wing) if wing in ORDER else len(ORDER)  # main.cpp is on top
        for name in INCLUDE.findall(path.read_text()):
            head = name.split("/")[0]
            if "/" not in name:
                if name not in SHARED and not (path.parent / name).exists():
                    yield f"{path}: includes {name}, which is not a header the two sides share"
            elif head not in ORDER:
                yield f"{path}: includes {name}, outside the server's wings"
            elif ORDER.index(head) > rank:
                yield f"{path}: includes {name}, of the higher wing {head}/"


def main():
    server = pathlib.Path(sys.argv[1])
    found = list(faults(server))
    for fault in found:
        print(fault)
    print(f"{0 if found else 1} passed, {1 if found else 0} failed")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
