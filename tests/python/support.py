"""What the package's tests share: the reference server (`halvic serve` of the build) over files
made by the test, and a scripted server in Python for what the reference server never does (no
answer at all, a stream without size, a cut connection, a GBK text)."""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

MAGIC = b"Phyde"
MSG_FILE_INFO, MSG_OPEN, MSG_FRAMES, MSG_SEEK, MSG_FRAME_END = 1, 2, 4, 5, 6


def tool():
    path = os.environ.get("HALVIC_TOOL")
    if not path:
        raise RuntimeError("HALVIC_TOOL must name the halvic tool of the build")
    return path


def free_port():
    """A port nothing listens on (bound once, then released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TempDir:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="halvic-python-")

    def write(self, name, data):
        path = os.path.join(self.path, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


class ReferenceServer:
    """`halvic serve ROOT --port 0 ARGS...`; its port read from its first line (so not quiet:
    its lines go to a log file)."""

    def __init__(self, root, *args):
        self.log_path = os.path.join(tempfile.mkdtemp(prefix="halvic-serve-"), "serve.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([tool(), "serve", root, "--port", "0", *args],
                                     stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while True:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                found = re.search(r" on 127\.0\.0\.1:(\d+)", f.read())
            if found:
                self.port = int(found.group(1))
                break
            if self.proc.poll() is not None or time.monotonic() > deadline:
                text = self.text()
                self.stop()
                raise RuntimeError(f"halvic serve did not start: {text}")
            time.sleep(0.02)

    def uri(self, path):
        return f"vodu://127.0.0.1:{self.port}/{path}"

    def text(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def kill(self):
        """SIGKILL: the server vanishes without a word, as a crashed one does."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.kill()
        self.log.close()
        shutil.rmtree(os.path.dirname(self.log_path), ignore_errors=True)


def info_reply(text):
    return MAGIC + bytes([MSG_FILE_INFO, 0, 0]) + struct.pack("<h", len(text)) + text


def fragment(kind, data):
    return MAGIC + bytes([kind, 1, 0]) + struct.pack("<h", len(data)) + data


def split_requests(data):
    """Requests received together: each runs from its magic to the next one."""
    starts = [m.start() for m in re.finditer(re.escape(MAGIC), data)]
    return [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]


class ScriptedServer:
    """A wire-protocol server on 127.0.0.1 that plays one script for every connection:

    - "silent": reads requests and never answers;
    - "mute": answers the information and the open, then sends no frames;
    - "unsized": serves `data` with an information text that gives no size and no frame size,
      in frames of `frame` bytes, `batch` frames a batch, then an empty batch at the end;
    - "cut": as "unsized", but closes the connection after `cut_after` bytes of frames.

    `detail` is the information text (bytes); the default names the format only."""

    def __init__(self, script, data=b"", detail=b"format=unknown path=scripted", frame=4096,
                 batch=8, cut_after=None):
        self.script, self.data, self.detail = script, data, detail
        self.frame, self.batch, self.cut_after = frame, batch, cut_after
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.connections = []
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def uri(self, path="scripted"):
        return f"vodu://127.0.0.1:{self.port}/{path}"

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                if self.stopping:
                    conn.close()
                    return
                self.connections.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        sent = 0
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                for request in split_requests(data):
                    kind = request[5] if len(request) > 5 else None
                    if self.script == "silent":
                        continue
                    if kind == MSG_FILE_INFO:
                        conn.sendall(info_reply(self.detail))
                    elif kind == MSG_OPEN:
                        conn.sendall(MAGIC + bytes([MSG_OPEN]))
                    elif kind == MSG_FRAMES and self.script != "mute":
                        batch = []
                        for _ in range(self.batch):
                            piece = self.data[sent:sent + self.frame]
                            if not piece:
                                break
                            if self.cut_after is not None and sent + len(piece) > self.cut_after:
                                conn.sendall(b"".join(batch))
                                conn.shutdown(socket.SHUT_RDWR)
                                return
                            batch.append(fragment(MSG_FRAMES, piece))
                            sent += len(piece)
                        batch.append(MAGIC + bytes([MSG_FRAME_END]))
                        conn.sendall(b"".join(batch))
        except OSError:
            return
        finally:
            conn.close()

    def stop(self):
        with self.lock:
            self.stopping = True
            connections, self.connections = self.connections, []
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        for conn in connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.thread.join(5)
