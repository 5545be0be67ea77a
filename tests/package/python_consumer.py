"""The installed Python package, as a host on this machine uses it: imported from
PREFIX/lib/python3/dist-packages, it loads PREFIX/lib/libhalvic_stream.so.1 (and the client
library beside it) by its own location, and reads a stream byte for byte.

    /usr/bin/python3 -I -B python_consumer.py --prefix PREFIX --halvic PATH_TO_TOOL
"""

import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--halvic", required=True)
    args = parser.parse_args()
    prefix = os.path.realpath(args.prefix)
    lib = os.path.join(prefix, "lib")
    os.environ.pop("HALVIC_STREAM_LIBRARY", None)
    sys.path.insert(0, os.path.join(lib, "python3", "dist-packages"))

    import halvic

    failures = []
    package = os.path.realpath(os.path.dirname(halvic.__file__))
    if package != os.path.join(lib, "python3", "dist-packages", "halvic"):
        failures.append(f"halvic imported from {package}, not from the prefix")
    loaded = halvic.library_path()
    if os.path.realpath(loaded) != os.path.realpath(os.path.join(lib, "libhalvic_stream.so.1")):
        failures.append(f"the stream library came from {loaded}, not from {lib}")

    work = tempfile.mkdtemp(prefix="halvic-python-package-")
    log_path = os.path.join(work, "serve.log")
    data = random.Random(3).randbytes(700001)
    with open(os.path.join(work, "film.bin"), "wb") as f:
        f.write(data)
    with open(log_path, "wb") as log:
        server = subprocess.Popen([args.halvic, "serve", work, "--port", "0"],
                                  stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 30
        while True:
            with open(log_path, encoding="utf-8", errors="replace") as f:
                found = re.search(r" on 127\.0\.0\.1:(\d+)", f.read())
            if found or server.poll() is not None or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        if not found:
            raise SystemExit("halvic serve did not start")
        with halvic.open(f"vodu://127.0.0.1:{found.group(1)}/film.bin", timeout=10) as f:
            if f.read() != data:
                failures.append("the stream's bytes differ from the file's")
            f.seek(-1, 2)
            if f.read() != data[-1:]:
                failures.append("the last byte after a seek differs")
        with open("/proc/self/maps", encoding="utf-8") as maps:
            mapped = {line.split()[-1] for line in maps if "libhalvic" in line}
        for name in ("libhalvic_stream.so.1", "libhalvic.so.1"):
            if not any(os.path.realpath(path) == os.path.realpath(os.path.join(lib, name))
                       for path in mapped):
                failures.append(f"{name} was not loaded from {lib} (mapped: {sorted(mapped)})")
    finally:
        server.terminate()
        server.wait(30)
        shutil.rmtree(work, ignore_errors=True)

    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    print(f"installed package read the stream with {halvic.library_path()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
