#!/usr/bin/python3
"""A real browser plays films through `halvic gateway` and seeks in them.

Makes a VP9 WebM film and an H.264 MP4 film with Debian's ffmpeg, serves them with `halvic serve`,
puts `halvic gateway` in front, opens /watch/NAME in Debian's headless chromium and drives the
page over the DevTools protocol: the video must play (videoWidth > 0, currentTime advancing), then
a seek to the middle must land there, carried by a byte-range request into the middle of the file
that the gateway logs. The MP4 is tried only where this chromium says it plays H.264.

Exit status: 0 passed, 1 failed, 77 skipped (a program it needs is not installed).
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

FILM_SECONDS = 40


def skip(what):
    print(f"SKIP: {what} is not installed")
    sys.exit(77)


class Failure(Exception):
    pass


def wait_for(what, probe, timeout):
    """Polls `probe` until it returns something true; that value, or Failure at the deadline."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = probe()
        if last:
            return last
        time.sleep(0.1)
    raise Failure(f"timed out waiting for {what} (last seen: {last!r})")


def read_file(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Process:
    def __init__(self, argv, log_path, environment=None):
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, env=environment)

    def text(self):
        return read_file(self.log_path)

    def wait_for_line(self, pattern, timeout=30):
        def probe():
            if self.proc.poll() is not None:
                raise Failure(f"{self.proc.args[0]} ended early: {self.text()}")
            return re.search(pattern, self.text())
        return wait_for(f"/{pattern}/ in {self.log_path}", probe, timeout)

    def stop(self):
        """Ends it with SIGTERM (SIGKILL after 30 s); its exit status."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode


class DevTools:
    """One page target over the DevTools protocol."""

    def __init__(self, websocket, url, timeout=30):
        self.ws = websocket.create_connection(url, timeout=timeout, suppress_origin=True)
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") != self.next_id:
                continue  # an event
            if "error" in message:
                raise Failure(f"{method}: {message['error']}")
            return message.get("result", {})

    def evaluate(self, expression, await_promise=False):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                           awaitPromise=await_promise)
        if "exceptionDetails" in result:
            raise Failure(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def close(self):
        self.ws.close()


VIDEO_STATE = """(() => {
  const v = document.querySelector('video');
  if (!v) return null;
  return {width: v.videoWidth, time: v.currentTime, duration: v.duration, seeking: v.seeking,
          paused: v.paused, ready: v.readyState, error: v.error ? v.error.code : 0};
})()"""


def range_starts(log, path, after):
    """The first bytes of the ranges the gateway served for `path` in its log past `after`."""
    starts = []
    for line in log[after:].splitlines():
        if f" GET {path} 206 " not in line:
            continue
        found = re.search(r"\(range (\d+)-", line)
        if found:
            starts.append(int(found.group(1)))
    return starts


# Noise keeps the bit rate up, so the middle of a film lies well past what the browser reads
# ahead at the start: the seek must ask for it.
SOURCE = ["-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", str(FILM_SECONDS), "-vf",
          "noise=alls=40:allf=t", "-g", "25"]
FILMS = [
    # (name, encoder arguments, the type the browser must say it plays, or None: always)
    ("film.webm", ["-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-row-mt", "1",
                   "-b:v", "16M", "-minrate", "16M", "-maxrate", "16M", "-f", "webm"], None),
    ("film.mp4", ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-b:v", "16M",
                  "-maxrate", "16M", "-bufsize", "8M", "-movflags", "+faststart"],
     'video/mp4; codecs="avc1.42E01E"'),
]


def make_film(media, name, encoder):
    film = os.path.join(media, name)
    made = subprocess.run(["/usr/bin/ffmpeg", "-v", "error", "-y"] + SOURCE + encoder + [film],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=240)
    if made.returncode != 0:
        raise Failure(f"ffmpeg could not make {name}: {made.stderr.decode(errors='replace')}")
    return os.path.getsize(film)


def watch(websocket, debug_port, root, gateway, gateway_port, name, size):
    """Plays /watch/NAME in a fresh page, seeks to the middle, and checks the gateway's log."""
    target = root.call("Target.createTarget", url="about:blank")["targetId"]
    page = DevTools(websocket, f"ws://127.0.0.1:{debug_port}/devtools/page/{target}")
    page.call("Page.navigate", url=f"http://127.0.0.1:{gateway_port}/watch/{name}")
    wait_for("the video element", lambda: page.evaluate(VIDEO_STATE), 30)
    played = page.evaluate(
        "(() => { const v = document.querySelector('video'); v.muted = true;"
        " return v.play().then(() => 'playing', e => String(e)); })()", await_promise=True)
    if played != "playing":
        raise Failure(f"{name}: play() was refused: {played}")

    def playing():
        state = page.evaluate(VIDEO_STATE)
        if state["error"]:
            raise Failure(f"{name}: the video failed: {state}")
        return state if state["width"] > 0 and state["time"] > 0.5 else None
    first = wait_for(f"{name} to play", playing, 60)
    time.sleep(1.0)
    later = page.evaluate(VIDEO_STATE)
    if not later["time"] > first["time"]:
        raise Failure(f"{name}: currentTime does not advance: {first} then {later}")
    print(f"{name}: playing, {first['width']}px wide, currentTime {first['time']:.2f} -> "
          f"{later['time']:.2f} s of {later['duration']:.2f} s")

    log_mark = len(gateway.text())
    target_time = later["duration"] / 2
    page.evaluate(f"document.querySelector('video').currentTime = {target_time}")

    def landed():
        state = page.evaluate(VIDEO_STATE)
        if state["error"]:
            raise Failure(f"{name}: the video failed after the seek: {state}")
        near = target_time - 1.0 <= state["time"] <= target_time + 4.0
        return state if not state["seeking"] and near and state["time"] > target_time + 0.3 \
            else None
    after_seek = wait_for(f"the seek in {name} to land and play on", landed, 60)
    print(f"{name}: seek to {target_time:.2f} s, currentTime {after_seek['time']:.2f} s")
    page.close()
    # A request is logged when it ends: closing the page ends its requests.
    root.call("Target.closeTarget", targetId=target)

    def middle_range():
        starts = range_starts(gateway.text(), f"/{name}", log_mark)
        inside = [s for s in starts if size // 4 <= s <= size * 3 // 4]
        return inside or None
    try:
        inside = wait_for(f"the gateway to log a range inside {name}", middle_range, 30)
    except Failure:
        raise Failure(f"{name}: no range request into the middle of the film was logged after "
                      "the seek:\n" + gateway.text()[log_mark:])
    print(f"{name}: the seek was served by a range from byte {inside[0]} of {size}")


def run(args, work):
    import websocket
    media = os.path.join(work, "media")
    os.makedirs(media)
    sizes = {name: make_film(media, name, encoder) for name, encoder, _ in FILMS}

    environment = dict(os.environ)
    processes = []
    try:
        server = Process([args.halvic, "serve", media, "--port", "0"],
                         os.path.join(work, "serve.log"))
        processes.append(server)
        server_port = server.wait_for_line(r"on 127\.0\.0\.1:(\d+)").group(1)
        gateway = Process([args.halvic, "gateway", f"vodu://127.0.0.1:{server_port}", "--listen",
                           "127.0.0.1:0"], os.path.join(work, "gateway.log"), environment)
        processes.append(gateway)
        gateway_port = gateway.wait_for_line(r"on http://127\.0\.0\.1:(\d+)/").group(1)

        profile = os.path.join(work, "profile")
        os.makedirs(profile)
        argv = [args.chromium, "--headless=new", "--remote-debugging-port=0",
                f"--user-data-dir={profile}", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--autoplay-policy=no-user-gesture-required", "--mute-audio", "about:blank"]
        if os.geteuid() == 0:
            argv.insert(1, "--no-sandbox")
        browser = Process(argv, os.path.join(work, "chromium.log"))
        processes.append(browser)
        active = os.path.join(profile, "DevToolsActivePort")
        wait_for("DevToolsActivePort", lambda: len(read_file(active).splitlines()) >= 2, 60)
        debug_port, browser_path = read_file(active).splitlines()[:2]
        root = DevTools(websocket, f"ws://127.0.0.1:{debug_port}{browser_path}")

        for name, _, needs in FILMS:
            if needs:
                # Asked of a blank page: whether this build decodes it at all.
                probe = root.call("Target.createTarget", url="about:blank")["targetId"]
                page = DevTools(websocket, f"ws://127.0.0.1:{debug_port}/devtools/page/{probe}")
                answer = page.evaluate(
                    f"document.createElement('video').canPlayType({json.dumps(needs)})")
                page.close()
                root.call("Target.closeTarget", targetId=probe)
                if answer != "probably":
                    print(f"{name}: this chromium does not play {needs} ({answer!r}); not tried")
                    continue
            watch(websocket, debug_port, root, gateway, gateway_port, name, sizes[name])
        root.call("Browser.close")
        root.close()
        browser.proc.wait(30)
    finally:
        statuses = [process.stop() for process in reversed(processes)]
    # The browser has closed; the gateway and the server stop cleanly on SIGTERM (a sanitizer's
    # report at exit would show here too).
    if statuses[-2:] != [0, 0]:
        raise Failure(f"the gateway and server exited {statuses[-2:]} on SIGTERM")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--halvic", required=True, help="the built halvic tool")
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    args = parser.parse_args()
    for program in (args.chromium, "/usr/bin/ffmpeg"):
        if not os.access(program, os.X_OK):
            skip(program)
    try:
        import websocket  # noqa: F401  (Debian's python3-websocket)
    except ImportError:
        skip("python3-websocket")

    work = tempfile.mkdtemp(prefix="halvic-browser-")
    try:
        run(args, work)
    except Failure as failure:
        print(f"FAILED: {failure}")
        for name in ("gateway.log", "chromium.log"):
            print(f"--- {name} (tail)\n" + read_file(os.path.join(work, name))[-3000:])
        return 1
    finally:
        if args.keep:
            print(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("PASSED: the films played in chromium and each seek landed through a range request")
    return 0


if __name__ == "__main__":
    sys.exit(main())
