"""Reads and seeks through halvic.open() match the file byte for byte, as a local file does."""

import io
import random
import unittest

import halvic
from support import ReferenceServer, TempDir

FRAME = 65536
# Not a whole number of frames, so the last frame is short.
SIZE = 3 * 1024 * 1024 + 12345


def setUpModule():
    global files, server, data
    files = TempDir()
    data = random.Random(7).randbytes(SIZE)
    files.write("film.bin", data)
    files.write("tiny.bin", b"0123456789")
    files.write("empty.bin", b"")
    files.write("deep/with space.bin", data[:100000])
    server = ReferenceServer(files.path)


def tearDownModule():
    server.stop()
    files.remove()


class ReadTest(unittest.TestCase):
    def test_whole_stream(self):
        for name, expected in [("film.bin", data), ("tiny.bin", b"0123456789"),
                               ("empty.bin", b""), ("deep/with space.bin", data[:100000])]:
            with self.subTest(name=name), halvic.open(server.uri(name)) as f:
                self.assertEqual(f.read(), expected)
                self.assertEqual(f.read(), b"")
                self.assertEqual(f.tell(), len(expected))

    def test_uri_forms(self):
        port = server.port
        for uri in [f"vodm://127.0.0.1:{port}/tiny.bin",
                    f"vodu://127.0.0.1:{port}/tiny.bin".encode()]:
            with self.subTest(uri=uri), halvic.open(uri) as f:
                self.assertEqual(f.read(), b"0123456789")
                self.assertEqual(f.name, uri.decode() if isinstance(uri, bytes) else uri)

    def test_read_n_gives_n_bytes_until_the_end(self):
        sizes = [1, 187, 188, 4096, FRAME - 1, FRAME, FRAME + 1, 300000, 1 << 20]
        with halvic.open(server.uri("film.bin")) as f:
            at = 0
            for n in sizes * 4:
                piece = f.read(n)
                self.assertEqual(piece, data[at:at + n], f"read({n}) at {at}")
                at += len(piece)
            self.assertEqual(at, SIZE)

    def test_readinto_and_raw_reads(self):
        with halvic.open(server.uri("film.bin")) as f:
            buffer = bytearray(100000)
            self.assertEqual(f.readinto(buffer), len(buffer))
            self.assertEqual(bytes(buffer), data[:100000])
        with halvic.open(server.uri("film.bin")) as f:
            raw, at = f.raw, 0
            for size in (1, 4000, 1 << 20):
                view = memoryview(bytearray(size + 1000))[1000:]
                got = raw.readinto(view)
                # The raw stream gives what it has: at least a byte, never more than asked.
                self.assertTrue(1 <= got <= size)
                self.assertEqual(view[:got].tobytes(), data[at:at + got])
                at += got
                self.assertEqual(raw.tell(), at)
            with self.assertRaises(TypeError):
                raw.readinto(b"read-only")

    def test_seek_table(self):
        # (offset, whence, position after the seek, bytes to read)
        cases = [
            (0, io.SEEK_SET, 0, 100),
            (1000, io.SEEK_SET, 1000, 5000),
            (FRAME - 1, io.SEEK_SET, FRAME - 1, 2),
            (FRAME, io.SEEK_SET, FRAME, FRAME),
            (-500, io.SEEK_END, SIZE - 500, 1000),
            (-SIZE, io.SEEK_END, 0, 10),
            (12345, io.SEEK_CUR, 12355, 77),
            (-2000, io.SEEK_CUR, 12432 - 2000, 300),
            (SIZE, io.SEEK_SET, SIZE, 10),
            (SIZE + 10, io.SEEK_SET, SIZE + 10, 10),
            (5, io.SEEK_END, SIZE + 5, 1),
            (7, io.SEEK_SET, 7, 3 * FRAME),
            (0, io.SEEK_END, SIZE, 1),
        ]
        for raw in (False, True):
            with halvic.open(server.uri("film.bin")) as opened:
                f = opened.raw if raw else opened
                self.assertTrue(f.seekable())
                for offset, whence, position, n in cases:
                    with self.subTest(raw=raw, offset=offset, whence=whence):
                        self.assertEqual(f.seek(offset, whence), position)
                        self.assertEqual(f.tell(), position)
                        expected = data[position:position + n]
                        got = f.read(n) if not raw else _read_exactly(f, n)
                        self.assertEqual(got, expected)
                        self.assertEqual(f.tell(), position + len(expected))

    def test_random_reads_and_seeks_match_a_local_file(self):
        rng = random.Random(11)
        model = io.BytesIO(data)
        with halvic.open(server.uri("film.bin")) as f:
            for step in range(80):
                choice = rng.random()
                if choice < 0.4:
                    whence = rng.choice([io.SEEK_SET, io.SEEK_CUR, io.SEEK_END])
                    base = {io.SEEK_SET: 0, io.SEEK_CUR: model.tell(), io.SEEK_END: SIZE}[whence]
                    offset = rng.randrange(-base, SIZE + 1000 - base)
                    self.assertEqual(f.seek(offset, whence), model.seek(offset, whence), step)
                else:
                    n = rng.choice([1, 188, 1000, FRAME, 200000])
                    self.assertEqual(f.read(n), model.read(n), f"step {step}")
                self.assertEqual(f.tell(), model.tell())

    def test_seek_refusals(self):
        with halvic.open(server.uri("film.bin")) as f:
            f.seek(100)
            with self.assertRaises(ValueError):
                f.seek(-1)
            with self.assertRaises(ValueError):
                f.seek(-SIZE - 1, io.SEEK_END)
            with self.assertRaises(ValueError):
                f.raw.seek(0, 3)
            with self.assertRaises(TypeError):
                f.raw.seek(1.5)
            # A refused seek moves nothing.
            self.assertEqual(f.read(10), data[100:110])

    def test_info_and_size(self):
        with halvic.open(server.uri("film.bin")) as f:
            info = f.info
            self.assertEqual(info["format"], "unknown")
            self.assertEqual(info["size"], str(SIZE))
            self.assertEqual(info["frame_size"], str(FRAME))
            self.assertEqual(info["frames"], str(-(-SIZE // FRAME)))
            self.assertEqual(info["path"], "film.bin")
            self.assertTrue(info["detail"].startswith(f"format=unknown size={SIZE} "))
            self.assertEqual(f.size, SIZE)
            self.assertIs(f.info is f.raw.info, False)  # a copy the caller may change
        with halvic.open(server.uri("deep/with space.bin")) as f:
            self.assertEqual(f.info["path"], "deep/with space.bin")

    def test_stats(self):
        # Through the raw stream, so that no buffer reads ahead of what the test counts.
        with halvic.open(server.uri("film.bin")) as f:
            raw = f.raw
            before = f.stats
            self.assertEqual(set(before), {"bytes", "frames", "batches", "seeks", "reconnects",
                                           "stalls", "last_seek_ms"})
            self.assertEqual((before["bytes"], before["seeks"], before["last_seek_ms"]),
                             (0, 0, 0.0))
            self.assertEqual(len(_read_exactly(raw, SIZE // 2)), SIZE // 2)
            raw.seek(FRAME * 3 + 5)
            self.assertEqual(len(raw.read()), SIZE - FRAME * 3 - 5)
            after = f.stats
            self.assertEqual(after, raw.stats)
        self.assertEqual(after["bytes"], SIZE // 2 + (SIZE - FRAME * 3 - 5))
        self.assertEqual(after["seeks"], 1)
        self.assertEqual(after["reconnects"], 0)
        self.assertGreaterEqual(after["frames"], -(-SIZE // FRAME))
        self.assertGreater(after["batches"], 0)
        self.assertGreater(after["last_seek_ms"], 0)
        self.assertIsInstance(after["last_seek_ms"], float)
        # The counters at the close stay readable after it.
        self.assertEqual(f.stats, after)

    def test_file_object_protocol(self):
        f = halvic.open(server.uri("tiny.bin"), timeout=None)
        self.assertIsInstance(f, io.BufferedReader)
        self.assertIsInstance(f.raw, io.RawIOBase)
        self.assertEqual((f.name, f.mode), (server.uri("tiny.bin"), "rb"))
        self.assertTrue(f.readable())
        self.assertFalse(f.writable())
        self.assertEqual(f.peek(1)[:1], b"0")
        self.assertEqual(f.read1(3), b"012")
        self.assertEqual(list(iter(f.readline, b"")), [b"3456789"])
        with self.assertRaises(io.UnsupportedOperation):
            f.write(b"x")
        with self.assertRaises(io.UnsupportedOperation):
            f.fileno()
        f.close()
        self.assertTrue(f.closed)
        self.assertTrue(f.raw.closed)
        f.close()  # twice is harmless
        for call in (f.read, f.tell, lambda: f.seek(0), f.raw.read, f.raw.tell):
            with self.assertRaises(ValueError):
                call()

    def test_a_time_out_bounds_each_wait_not_the_whole_read(self):
        # Each wait is bounded, not the whole read: a long stream reads through.
        with halvic.open(server.uri("film.bin"), timeout=2) as f:
            self.assertEqual(len(f.read()), SIZE)


def _read_exactly(raw, n):
    parts = []
    while n > 0:
        piece = raw.read(n)
        if not piece:
            break
        parts.append(piece)
        n -= len(piece)
    return b"".join(parts)


if __name__ == "__main__":
    unittest.main()
