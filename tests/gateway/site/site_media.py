"""Shared by the site's tests with real programs: films made by ffmpeg with each frame's number
drawn into the picture as a bar code, the server and gateway started as processes, and the bar
code read back from a picture with ffmpeg."""

import os
import re
import subprocess
import time

FPS = 25
SECONDS = 24
WIDTH, HEIGHT = 640, 360
BITS = 16
BAR_WIDTH, BAR_HEIGHT = 40, 32


class Failure(Exception):
    pass


def skip_unless(*programs):
    for program in programs:
        if not os.access(program, os.X_OK):
            print(f"SKIP: {program} is not installed")
            raise SystemExit(77)


def wait_for(what, probe, timeout):
    """Polls `probe` until it returns something true; that value, or Failure at the deadline."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = probe()
        if last:
            return last
        time.sleep(0.05)
    raise Failure(f"timed out waiting for {what} (last seen: {last!r})")


def read_file(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def bar_code_filter():
    """Frame n's number in binary across the top: block i white where bit i is set."""
    boxes = [f"drawbox=x=0:y=0:w={WIDTH}:h={BAR_HEIGHT}:color=black:t=fill"]
    for bit in range(BITS):
        boxes.append(f"drawbox=x={bit * BAR_WIDTH}:y=0:w={BAR_WIDTH}:h={BAR_HEIGHT}:color=white:"
                     f"t=fill:enable='mod(floor(n/{1 << bit}),2)'")
    return ",".join(boxes)


FILMS = {
    # name: encoder arguments
    "film.ts": ["-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p",
                "-c:a", "aac", "-f", "mpegts"],
    "film.mpg": ["-c:v", "mpeg2video", "-g", "12", "-b:v", "3M", "-c:a", "mp2", "-f", "vob"],
}


def make_films(media, names):
    for name in names:
        argv = ["/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y",
                "-f", "lavfi", "-i", f"testsrc2=size={WIDTH}x{HEIGHT}:rate={FPS}",
                "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                "-t", str(SECONDS), "-vf", bar_code_filter()] + FILMS[name] + \
               [os.path.join(media, name)]
        made = subprocess.run(argv, capture_output=True, timeout=120)
        if made.returncode != 0:
            raise Failure(f"ffmpeg could not make {name}: {made.stderr.decode(errors='replace')}")


def frame_number_of_picture(path):
    """The bar code in a picture file, read through ffmpeg as one grey byte per block."""
    out = subprocess.run(
        ["/usr/bin/ffmpeg", "-v", "error", "-i", path, "-vf",
         f"crop={BITS * BAR_WIDTH}:{BAR_HEIGHT // 2}:0:{BAR_HEIGHT // 4},scale={BITS}:1:flags=area",
         "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
        capture_output=True, timeout=30)
    if out.returncode != 0 or len(out.stdout) != BITS:
        raise Failure(f"cannot read the bar code of {path}: {out.stderr.decode(errors='replace')}")
    return sum(1 << bit for bit, value in enumerate(out.stdout) if value > 128)


class Process:
    def __init__(self, argv, log_path, **kwargs):
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, **kwargs)

    def text(self):
        return read_file(self.log_path)

    def wait_for_line(self, pattern, timeout=30):
        def probe():
            if self.proc.poll() is not None:
                raise Failure(f"{self.proc.args[0]} ended early: {self.text()}")
            return re.search(pattern, self.text())
        return wait_for(f"/{pattern}/ in {self.log_path}", probe, timeout)

    def cpu_seconds(self):
        """User and system time the process has used so far."""
        fields = read_file(f"/proc/{self.proc.pid}/stat").rsplit(")", 1)[-1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode


def start_gateway(halvic, media, work, index=None, environment=None):
    """`halvic serve MEDIA` and `halvic gateway` in front of it: (processes, gateway port)."""
    server = Process([halvic, "serve", media, "--port", "0"], os.path.join(work, "serve.log"))
    processes = [server]
    port = server.wait_for_line(r"on 127\.0\.0\.1:(\d+)").group(1)
    argv = [halvic, "gateway", f"vodu://127.0.0.1:{port}", "--listen", "127.0.0.1:0"]
    if index:
        argv += ["--index", index]
    gateway = Process(argv, os.path.join(work, "gateway.log"), env=environment)
    processes.append(gateway)
    gateway_port = gateway.wait_for_line(r"on http://127\.0\.0\.1:(\d+)/").group(1)
    return processes, int(gateway_port)
