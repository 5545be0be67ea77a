"""Streams on threads at once: each reads and seeks its own bytes, and a stream shared by
threads through its buffered reader stays whole."""

import random
import threading
import unittest

import halvic
from support import ReferenceServer, ScriptedServer, TempDir

THREADS = 6
SIZE = 1536 * 1024 + 77


def setUpModule():
    global files, server, films
    files = TempDir()
    films = {}
    for index in range(THREADS):
        films[f"film{index}.bin"] = random.Random(index).randbytes(SIZE + index * 1000)
        files.write(f"film{index}.bin", films[f"film{index}.bin"])
    server = ReferenceServer(files.path)


def tearDownModule():
    server.stop()
    files.remove()


def run_threads(target, count):
    failures = []

    def guarded(index):
        try:
            target(index)
        except BaseException as e:  # noqa: B902 (reported by the main thread)
            failures.append(f"thread {index}: {e!r}")

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
        if thread.is_alive():
            failures.append(f"{thread.name} did not finish")
    return failures


class ThreadsTest(unittest.TestCase):
    def test_one_stream_per_thread(self):
        def work(index):
            name = f"film{index}.bin"
            data = films[name]
            rng = random.Random(100 + index)
            with halvic.open(server.uri(name), timeout=10) as f:
                if f.read(200000) != data[:200000]:
                    raise AssertionError("first bytes differ")
                for _ in range(8):
                    at = rng.randrange(len(data))
                    n = rng.choice([1, 188, 70000])
                    f.seek(at)
                    if f.read(n) != data[at:at + n]:
                        raise AssertionError(f"bytes at {at} differ")
                f.seek(0)
                if f.read() != data:
                    raise AssertionError("the whole stream differs")

        self.assertEqual(run_threads(work, THREADS), [])

    def test_one_stream_shared_by_threads(self):
        # Each thread takes whole records under the buffered reader's lock; together they have
        # taken every record once.
        data = films["film0.bin"]
        record = 4096
        taken = {}
        lock = threading.Lock()
        with halvic.open(server.uri("film0.bin"), timeout=10) as f:
            def work(index):
                while True:
                    with lock:
                        at = f.tell()
                        piece = f.read(record)
                    if not piece:
                        return
                    taken[at] = piece

            self.assertEqual(run_threads(work, 4), [])
        self.assertEqual(b"".join(taken[at] for at in sorted(taken)), data)

    def test_close_from_another_thread_waits_for_the_read(self):
        # The library takes one thread per stream at a time: the close waits for the read in
        # progress, which ends with its time-out, never with freed memory.
        mute = ScriptedServer("mute")
        try:
            f = halvic.open(mute.uri(), timeout=0.5)
            outcome = []

            def read():
                try:
                    outcome.append(f.raw.read(10))
                except BaseException as e:  # noqa: B902 (checked below)
                    outcome.append(e)

            reader = threading.Thread(target=read)
            reader.start()
            while not f.raw._lock.locked() and reader.is_alive():
                pass  # until the read is inside the library
            f.close()
            reader.join(30)
            self.assertFalse(reader.is_alive())
            self.assertEqual(len(outcome), 1)
            self.assertIsInstance(outcome[0], halvic.Timeout)
            self.assertTrue(f.closed)
            with self.assertRaises(ValueError):
                f.raw.read(1)
        finally:
            mute.stop()


if __name__ == "__main__":
    unittest.main()
