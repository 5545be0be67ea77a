"""The package's own conversions, before anything reaches the library: time-outs in seconds to
the library's milliseconds, and the stream information text to fields."""

import unittest

from halvic.stream import parse_detail, timeout_ms


class TimeoutTest(unittest.TestCase):
    def test_seconds_to_milliseconds(self):
        # The library reads 0 ms as its default of 15 s: Python's 0 is its shortest wait.
        table = [(None, -1), (float("inf"), -1), (0, 1), (0.0, 1), (0.0001, 1), (0.001, 1),
                 (0.0015, 2), (1.5, 1500), (15, 15000), (15.0, 15000), (3 * 10**6, 2**31 - 1)]
        for seconds, ms in table:
            with self.subTest(seconds=seconds):
                self.assertEqual(timeout_ms(seconds), ms)

    def test_refused(self):
        for seconds in (-0.001, -1, float("nan"), float("-inf")):
            with self.subTest(seconds=seconds), self.assertRaises(ValueError):
                timeout_ms(seconds)
        with self.assertRaises(TypeError):
            timeout_ms("1")


class DetailTest(unittest.TestCase):
    def test_fields(self):
        table = [
            ("format=MPEG-TS size=1000 frames=1 frame_size=65424 path=a.ts",
             {"format": "MPEG-TS", "size": "1000", "frames": "1", "frame_size": "65424",
              "path": "a.ts"}),
            # The path runs to the end, spaces and '=' included.
            ("size=5 path=my films/a=b.ts  x", {"size": "5", "path": "my films/a=b.ts  x"}),
            ("", {}),
            ("no fields here", {}),
            ("=orphan key= size=3", {"key": "", "size": "3"}),
            ("size=1 size=2", {"size": "2"}),
            ("path=", {"path": ""}),
        ]
        for text, fields in table:
            with self.subTest(text=text):
                self.assertEqual(parse_detail(text), {**fields, "detail": text})

    def test_detail_is_the_whole_text(self):
        # A field of the server's own called "detail" gives way to the whole text.
        self.assertEqual(parse_detail("detail=x size=1")["detail"], "detail=x size=1")


if __name__ == "__main__":
    unittest.main()
