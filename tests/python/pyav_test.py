"""Debian's PyAV decodes films made by ffmpeg through av.open(halvic.open(uri)) as it decodes
them from the file: the same frames, and a seek to the middle lands on the same frame."""

import os
import subprocess
import unittest

import av

import halvic
from support import ReferenceServer, TempDir

SECONDS = 4
RATE = 25


def make_film(path, extra):
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi",
                    "-i", f"testsrc=size=320x240:rate={RATE}:duration={SECONDS}",
                    "-f", "lavfi", "-i", f"sine=frequency=440:duration={SECONDS}",
                    "-c:v", "libx264", "-preset", "ultrafast", "-g", str(RATE), "-c:a", "aac",
                    *extra, path], check=True)


def setUpModule():
    global files, server
    files = TempDir()
    # MPEG-TS reads straight through; MP4 with its index at the end makes the demuxer seek.
    make_film(os.path.join(files.path, "film.ts"), ["-f", "mpegts"])
    make_film(os.path.join(files.path, "film.mp4"), [])
    server = ReferenceServer(files.path)


def tearDownModule():
    server.stop()
    files.remove()


def frames_of(opener):
    """(video frames, audio frames, the first video pts after a seek to the middle)."""
    with opener() as source, av.open(source) as container:
        video = audio = 0
        for frame in container.decode(container.streams.video[0], container.streams.audio[0]):
            if isinstance(frame, av.VideoFrame):
                video += 1
            else:
                audio += 1
    with opener() as source, av.open(source) as container:
        stream = container.streams.video[0]
        container.seek(int(SECONDS / 2 / stream.time_base), stream=stream)
        after_seek = next(container.decode(stream)).pts
    return video, audio, after_seek


class PyAVTest(unittest.TestCase):
    def test_same_frames_as_the_file(self):
        for name in ("film.ts", "film.mp4"):
            path = os.path.join(files.path, name)
            with self.subTest(name=name):
                expected = frames_of(lambda: open(path, "rb"))
                self.assertEqual(expected[0], SECONDS * RATE)
                self.assertGreater(expected[1], 0)
                self.assertEqual(frames_of(lambda: halvic.open(server.uri(name))), expected)
                with halvic.open(server.uri(name)) as f:
                    self.assertEqual(f.info["format"], "MPEG-TS" if name.endswith(".ts") else "MP4")

    def test_demuxer_seeks_reach_the_stream(self):
        # ffmpeg writes the MP4's index at the end: the demuxer seeks there and back.
        with halvic.open(server.uri("film.mp4")) as f, av.open(f) as container:
            self.assertEqual(sum(1 for _ in container.decode(video=0)), SECONDS * RATE)
            self.assertGreaterEqual(f.stats["seeks"], 2)


if __name__ == "__main__":
    unittest.main()
