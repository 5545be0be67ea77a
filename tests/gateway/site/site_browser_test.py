#!/usr/bin/python3
"""Headless Chromium plays MPEG-TS (H.264 + AAC, byte-range HLS) and MPEG-PS (MPEG-2, transcoded
HLS) from the gateway's /watch pages, and seeks in them to the frame; the list of films, the
missing-film page, the cannot-play page and the video's error text show what they should.

Each frame's number is drawn into the film as a bar code, read back from the page through a
canvas. Prints the first picture's time per film. Exit status: 0 passed, 1 failed, 77 skipped.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from site_media import (BAR_HEIGHT, BAR_WIDTH, BITS, FPS, SECONDS, Failure, Process,  # noqa: E402
                        make_films, read_file, skip_unless, start_gateway, wait_for)


class DevTools:
    """One target over the DevTools protocol."""

    def __init__(self, websocket, url, timeout=60):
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
          paused: v.paused, ready: v.readyState, error: v.error ? v.error.code : 0,
          way: v.dataset.way, src: v.currentSrc,
          status: document.getElementById('status').textContent};
})()"""

# The bar code of the picture shown now, read through a canvas.
SHOWN_FRAME = f"""(() => {{
  const v = document.querySelector('video');
  const c = document.createElement('canvas');
  c.width = v.videoWidth; c.height = v.videoHeight;
  const g = c.getContext('2d');
  g.drawImage(v, 0, 0);
  let n = 0;
  for (let bit = 0; bit < {BITS}; bit++) {{
    const p = g.getImageData(bit * {BAR_WIDTH} + {BAR_WIDTH // 2}, {BAR_HEIGHT // 2}, 1, 1).data;
    if (p[0] > 128) n |= 1 << bit;
  }}
  return {{frame: n, time: v.currentTime}};
}})()"""


class Browser:
    def __init__(self, websocket, work):
        self.websocket = websocket
        profile = os.path.join(work, "profile")
        os.makedirs(profile)
        argv = ["/usr/bin/chromium", "--headless=new", "--remote-debugging-port=0",
                f"--user-data-dir={profile}", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--autoplay-policy=no-user-gesture-required", "--mute-audio", "about:blank"]
        if os.geteuid() == 0:
            argv.insert(1, "--no-sandbox")
        self.process = Process(argv, os.path.join(work, "chromium.log"))
        active = os.path.join(profile, "DevToolsActivePort")
        wait_for("DevToolsActivePort", lambda: len(read_file(active).splitlines()) >= 2, 60)
        self.port, path = read_file(active).splitlines()[:2]
        self.root = DevTools(websocket, f"ws://127.0.0.1:{self.port}{path}")

    def open(self, url):
        target = self.root.call("Target.createTarget", url="about:blank")["targetId"]
        page = DevTools(self.websocket, f"ws://127.0.0.1:{self.port}/devtools/page/{target}")
        page.target = target
        page.call("Page.navigate", url=url)
        return page

    def close_page(self, page):
        page.close()
        self.root.call("Target.closeTarget", targetId=page.target)

    def text_of(self, url, needed):
        """The page's visible text once it holds `needed`."""
        page = self.open(url)
        try:
            return wait_for(f"{needed!r} on {url}", lambda: (lambda t: t if t and needed in t
                                                            else None)(
                page.evaluate("document.body ? document.body.innerText : ''")), 30)
        finally:
            self.close_page(page)

    def stop(self):
        self.root.call("Browser.close")
        self.root.close()
        self.process.proc.wait(30)
        return self.process.stop()


def watch(browser, base, name, way, gateway):
    started = time.monotonic()
    cpu_before = gateway.cpu_seconds()
    page = browser.open(f"{base}/watch/{name}")
    try:
        wait_for("the video element", lambda: page.evaluate(VIDEO_STATE), 30)
        played = page.evaluate(
            "(() => { const v = document.querySelector('video'); v.muted = true;"
            " return v.play().then(() => 'playing', e => String(e)); })()", await_promise=True)
        if played != "playing":
            raise Failure(f"{name}: play() was refused: {played} {page.evaluate(VIDEO_STATE)}")

        def pictured():
            state = page.evaluate(VIDEO_STATE)
            if state["error"]:
                raise Failure(f"{name}: the video failed: {state}")
            return state if state["width"] > 0 and state["time"] > 0 else None
        first = wait_for(f"{name}'s first picture", pictured, 60)
        first_picture = time.monotonic() - started
        if first["way"] != "hls" or "/hls/" not in first["src"] or way not in first["status"]:
            raise Failure(f"{name}: not played as {way}: {first}")
        time.sleep(1.0)
        later = page.evaluate(VIDEO_STATE)
        if not later["time"] > first["time"] + 0.3:
            raise Failure(f"{name}: currentTime does not advance: {first} then {later}")
        if abs(later["duration"] - SECONDS) > 0.2:
            raise Failure(f"{name}: the duration is {later['duration']}, not {SECONDS}")

        # Where the timeline and the frame numbers meet: paused, the picture shown now.
        page.evaluate("document.querySelector('video').pause()")
        time.sleep(0.3)
        before = page.evaluate(SHOWN_FRAME)
        target = round(SECONDS / 2 * FPS + 0.4 * FPS) / FPS  # off the segment borders
        page.evaluate(f"document.querySelector('video').currentTime = {target}")

        def landed():
            state = page.evaluate(VIDEO_STATE)
            if state["error"]:
                raise Failure(f"{name}: the video failed after the seek: {state}")
            return state if not state["seeking"] and state["ready"] >= 2 else None
        wait_for(f"the seek in {name}", landed, 60)
        time.sleep(0.5)
        after = page.evaluate(SHOWN_FRAME)
        expected = before["frame"] + round((target - before["time"]) * FPS)
        print(f"{name}: first picture after {first_picture:.2f} s; paused at "
              f"{before['time']:.3f} s on frame {before['frame']}; seek to {target:.3f} s shows "
              f"frame {after['frame']} at {after['time']:.3f} s (expected {expected})")
        if abs(after["frame"] - expected) > 2:
            raise Failure(f"{name}: the seek to {target} s shows frame {after['frame']}, not "
                          f"{expected} within two frames")
        page.evaluate("document.querySelector('video').play()")
        wait_for(f"{name} to play on after the seek",
                 lambda: page.evaluate(VIDEO_STATE)["time"] > target + 0.5, 30)
        # The page shows the video's errors as text.
        page.evaluate("document.querySelector('video').src = '/nothing-here.mp4'")
        failed = wait_for(f"{name}'s error text",
                          lambda: (lambda s: s if "MediaError" in s["status"] else None)(
                              page.evaluate(VIDEO_STATE)), 30)
        if "The video failed: MediaError 4" not in failed["status"]:
            raise Failure(f"{name}: the error text is {failed['status']!r}")
        print(f"{name}: the gateway used {gateway.cpu_seconds() - cpu_before:.2f} s of CPU for "
              "this page (the browser fetches ahead)")
        return first_picture
    finally:
        browser.close_page(page)


def run(args, work):
    import websocket
    media = os.path.join(work, "media")
    os.makedirs(media)
    make_films(media, ["film.ts", "film.mpg"])
    subprocess.run(["/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                    "sine=frequency=440", "-t", "2", os.path.join(media, "sound.mp3")], check=True)
    index = os.path.join(work, "films.txt")
    with open(index, "w") as f:
        f.write("film.ts\tA transport stream\nfilm.mpg\tA program stream\nsound.mp3\n")
    processes, port = start_gateway(args.halvic, media, work, index)
    base = f"http://127.0.0.1:{port}"
    browser = None
    try:
        browser = Browser(websocket, work)
        listing = browser.text_of(f"{base}/", "A program stream")
        for needed in ("A transport stream", "MPEG-TS, H.264 640x360, AAC", "A program stream",
                       "MPEG-PS, MPEG-2 video 640x360, MP2", "0:24", "sound.mp3"):
            if needed not in listing:
                raise Failure(f"the list of films lacks {needed!r}:\n{listing}")
        print("the list of films shows titles, formats and durations")
        missing = browser.text_of(f"{base}/watch/no/such/film.ts", "No such film")
        if "no/such/film.ts" not in missing:
            raise Failure(f"the missing-film page says: {missing}")
        cannot = browser.text_of(f"{base}/watch/sound.mp3", "cannot be played in a browser")
        for needed in ("it holds no video stream", f"Direct URL: {base}/sound.mp3",
                       f"mpv {base}/sound.mp3", "gst-play-1.0 vodu://127.0.0.1:"):
            if needed not in cannot:
                raise Failure(f"the cannot-play page lacks {needed!r}:\n{cannot}")
        print("the missing-film and cannot-play pages say so")
        times = {}
        for name, way in (("film.ts", "byte ranges"), ("film.mpg", "transcoded")):
            times[name] = watch(browser, base, name, way, processes[-1])
        print("first picture: " + ", ".join(f"{n} {t:.2f} s" for n, t in times.items()))
        browser_status = browser.stop()
        browser = None
        if browser_status not in (0, None):
            raise Failure(f"chromium exited {browser_status}")
    finally:
        if browser:
            browser.process.stop()
        statuses = [process.stop() for process in reversed(processes)]
    if statuses != [0, 0]:
        raise Failure(f"the gateway and server exited {statuses} on SIGTERM")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--halvic", required=True)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    skip_unless("/usr/bin/chromium", "/usr/bin/ffmpeg")
    try:
        import websocket  # noqa: F401
    except ImportError:
        print("SKIP: python3-websocket is not installed")
        return 77
    work = tempfile.mkdtemp(prefix="halvic-site-browser-")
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
    print("PASSED: chromium played MPEG-TS and MPEG-PS through HLS and each seek landed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
