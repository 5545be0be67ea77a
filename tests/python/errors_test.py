"""Each failure reaches Python as its exception: classes by the code's kind, messages from the
library's table, and a broken connection never read as the end of the stream."""

import io
import pickle
import time
import unittest

import halvic
from support import ReferenceServer, ScriptedServer, TempDir, free_port

DATA = bytes(range(256)) * 4096  # 1 MiB


def setUpModule():
    global files, server
    files = TempDir()
    files.write("film.bin", DATA)
    server = ReferenceServer(files.path)


def tearDownModule():
    server.stop()
    files.remove()


class ErrorTest(unittest.TestCase):
    def assertError(self, caught, cls, bases, code, name, uri):
        error = caught.exception
        self.assertIs(type(error), cls)
        for base in bases + (halvic.Error, OSError):
            self.assertIsInstance(error, base)
        self.assertEqual((error.code, error.name, error.uri), (code, name, uri))
        self.assertIn(uri, str(error))
        self.assertIn(f"({name})", str(error))

    def test_classes(self):
        table = [
            (halvic.NotFound, (halvic.Error, FileNotFoundError)),
            (halvic.ServerFull, (halvic.Error,)),
            (halvic.ConnectError, (halvic.Error, ConnectionError)),
            (halvic.Timeout, (halvic.Error, TimeoutError)),
            (halvic.InvalidURI, (halvic.Error, ValueError)),
        ]
        self.assertTrue(issubclass(halvic.Error, OSError))
        for cls, bases in table:
            with self.subTest(cls=cls.__name__):
                self.assertEqual(cls.__bases__, bases)

    def test_no_such_file(self):
        uri = server.uri("nope.ts")
        with self.assertRaises(halvic.NotFound) as caught:
            halvic.open(uri)
        self.assertError(caught, halvic.NotFound, (FileNotFoundError,), 2, "ERR_INVALID_PARAM", uri)
        self.assertIn("no such file on the server", str(caught.exception))
        # As it crosses to another process (multiprocessing, concurrent.futures).
        copy = pickle.loads(pickle.dumps(caught.exception))
        self.assertIs(type(copy), halvic.NotFound)
        self.assertEqual((str(copy), copy.code, copy.name, copy.uri),
                         (str(caught.exception), 2, "ERR_INVALID_PARAM", uri))

    def test_bad_uris(self):
        for uri in ["http://127.0.0.1/film.bin", "vodu://", "film.bin", "",
                    "vodu://127.0.0.1:9000/a\0b", b"vodu:/127.0.0.1/film.bin",
                    # A port that is no number from 1 to 65535.
                    "vodu://127.0.0.1:70000/a", "vodu://127.0.0.1:x/a", "vodu://127.0.0.1:0/a",
                    "vodu://127.0.0.1:/a", "vodu://[::1]:65536/a", "vodm://127.0.0.1:1:2/a"]:
            with self.subTest(uri=uri):
                with self.assertRaises(halvic.InvalidURI) as caught:
                    halvic.open(uri)
                text = uri.decode() if isinstance(uri, bytes) else uri
                self.assertError(caught, halvic.InvalidURI, (ValueError,), 3, "ERR_INVALID_URI",
                                 text)

    def test_wrong_arguments(self):
        with self.assertRaises(TypeError):
            halvic.open(1234)
        for timeout in (-1, float("nan")):
            with self.subTest(timeout=timeout), self.assertRaises(ValueError):
                halvic.open(server.uri("film.bin"), timeout=timeout)

    def test_cannot_connect(self):
        uri = f"vodu://127.0.0.1:{free_port()}/film.bin"
        with self.assertRaises(halvic.ConnectError) as caught:
            halvic.open(uri)
        self.assertError(caught, halvic.ConnectError, (ConnectionError,), 4, "ERR_CONNECT", uri)

    def test_server_full(self):
        root = TempDir()
        root.write("a.bin", DATA)
        full = ReferenceServer(root.path, "--max-clients", "1")
        try:
            with halvic.open(full.uri("a.bin")) as first:
                uri = full.uri("a.bin")
                with self.assertRaises(halvic.ServerFull) as caught:
                    halvic.open(uri)
                self.assertError(caught, halvic.ServerFull, (), 8, "ERR_SERVER_FULL", uri)
                # The stream that holds the place reads on.
                self.assertEqual(first.read(), DATA)
            # Closed, its place is free again; and so is the place of a stream dropped unclosed.
            for _ in range(3):
                dropped = _open_when_free(full.uri("a.bin"))
                self.assertEqual(dropped.read(100), DATA[:100])
                del dropped
        finally:
            full.stop()
            root.remove()

    def test_server_that_never_answers(self):
        silent = ScriptedServer("silent")
        try:
            # 0 is the shortest wait, not the library's default of 15 s. None of these can be
            # shorter than the library's own wait of a second for the reply.
            for timeout in (0.3, 0):
                started = time.monotonic()
                with self.subTest(timeout=timeout), self.assertRaises(halvic.Timeout) as caught:
                    halvic.open(silent.uri(), timeout=timeout)
                self.assertError(caught, halvic.Timeout, (TimeoutError,), 1, "ERR_TIMEOUT",
                                 silent.uri())
                self.assertLess(time.monotonic() - started, 10)
            # A longer time-out is waited out: the open asks again on fresh connections.
            started = time.monotonic()
            with self.assertRaises(halvic.Timeout):
                halvic.open(silent.uri(), timeout=3)
            took = time.monotonic() - started
            self.assertGreaterEqual(took, 2.9)
            self.assertLess(took, 3 + 1 + 2)
        finally:
            silent.stop()

    def test_read_that_gets_no_frames_times_out(self):
        mute = ScriptedServer("mute")
        try:
            with halvic.open(mute.uri(), timeout=0.3) as f:
                started = time.monotonic()
                with self.assertRaises(halvic.Timeout) as caught:
                    f.read(10)
                self.assertLess(time.monotonic() - started, 10)
                self.assertEqual(caught.exception.code, 1)
        finally:
            mute.stop()

    def test_killed_server_mid_read(self):
        root = TempDir()
        # Far more than the stream reads ahead and the sockets hold.
        big = bytes(range(251)) * (32 * 1024 * 1024 // 251)
        root.write("big.bin", big)
        doomed = ReferenceServer(root.path)
        try:
            with halvic.open(doomed.uri("big.bin"), timeout=5) as f:
                got = bytearray(f.read(1 << 20))
                doomed.kill()
                with self.assertRaises(halvic.ConnectError) as caught:
                    while True:
                        piece = f.read(65536)
                        self.assertTrue(piece, "a killed server read as the end of the stream")
                        got += piece
                self.assertEqual(caught.exception.code, 4)
                self.assertLess(len(got), len(big))
                self.assertEqual(bytes(got), big[:len(got)])
        finally:
            doomed.stop()
            root.remove()

    def test_cut_connection_without_a_size_is_not_the_end(self):
        data = bytes(range(256)) * 512
        cut = ScriptedServer("cut", data=data, cut_after=40000)
        try:
            with halvic.open(cut.uri(), timeout=5) as f:
                got = bytearray()
                with self.assertRaises(halvic.ConnectError):
                    while True:
                        piece = f.read(1000)
                        self.assertTrue(piece, "a cut connection read as the end of the stream")
                        got += piece
                self.assertEqual(bytes(got), data[:len(got)])
        finally:
            cut.stop()


def _open_when_free(uri):
    """The server frees a place when it sees the connection end: a moment after the close."""
    deadline = time.monotonic() + 10
    while True:
        try:
            return halvic.open(uri)
        except halvic.ServerFull:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


class UnseekableTest(unittest.TestCase):
    """A stream whose information gives no size or frame size reads, but cannot seek."""

    def test_unsized_stream(self):
        data = bytes(range(256)) * 300 + b"tail"
        detail = "format=unknown path=电影/片 一.ts".encode("gbk")
        scripted = ScriptedServer("unsized", data=data, detail=detail)
        try:
            with halvic.open(scripted.uri()) as f:
                self.assertFalse(f.seekable())
                self.assertIsNone(f.size)
                self.assertEqual(f.info, {"format": "unknown", "path": "电影/片 一.ts",
                                          "detail": "format=unknown path=电影/片 一.ts"})
                self.assertEqual(f.read(1000), data[:1000])
                self.assertEqual(f.tell(), 1000)
                # seek(0, SEEK_CUR) tells, where the raw stream stands (the reader reads ahead).
                self.assertEqual(f.raw.seek(0, io.SEEK_CUR), f.raw.tell())
                self.assertGreaterEqual(f.raw.tell(), 1000)
                for offset, whence in [(0, io.SEEK_SET), (10, io.SEEK_CUR), (0, io.SEEK_END)]:
                    with self.subTest(offset=offset, whence=whence):
                        with self.assertRaises(io.UnsupportedOperation):
                            f.seek(offset, whence)
                        with self.assertRaises(io.UnsupportedOperation):
                            f.raw.seek(offset, whence)
                self.assertEqual(f.read(), data[1000:])
        finally:
            scripted.stop()

    def test_malformed_information(self):
        # Bytes that are no GBK, a size that is no number, a frame size of 0: the fields read
        # as what they are, the stream as one that cannot seek.
        data = b"abc" * 5000
        for detail in (b"format=\xff size=abc frames=1 frame_size=4096 path=\x81",
                       b"format=x size=15000 frame_size=0 path=y", b"size=15000"):
            scripted = ScriptedServer("unsized", data=data, detail=detail)
            try:
                with self.subTest(detail=detail), halvic.open(scripted.uri()) as f:
                    self.assertFalse(f.seekable())
                    self.assertEqual(f.info["detail"], detail.decode("gbk", "replace"))
                    self.assertEqual(f.read(), data)
            finally:
                scripted.stop()


if __name__ == "__main__":
    unittest.main()
