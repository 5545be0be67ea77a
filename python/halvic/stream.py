"""A remote stream as a binary file: halvic.open() and the raw stream beneath it."""

import ctypes
import io
import math
import numbers
import operator
import threading

from . import _library
from .errors import ERR_INVALID_PARAM, ERR_INVALID_URI, KIND_OTHER, Error, from_code

# A C wait of 0 ms means the library's default (15 s): a Python time-out of 0, or one shorter
# than a millisecond, becomes the shortest wait there is instead.
_SHORTEST_WAIT_MS = 1
_LONGEST_WAIT_MS = 2**31 - 1
# The most asked of the library in one read (its size argument is 32-bit).
_LARGEST_READ = 1 << 30
# Reads of the library's text in readall().
_READALL_CHUNK = 1 << 20
DEFAULT_BUFFER_SIZE = 128 * 1024


def timeout_ms(timeout):
    """Seconds (or None: for ever) as the library's wait in milliseconds."""
    if timeout is None:
        return -1
    if not isinstance(timeout, numbers.Real):
        raise TypeError(f"timeout must be a number of seconds or None, not {type(timeout).__name__}")
    seconds = float(timeout)
    if math.isnan(seconds) or seconds < 0:
        raise ValueError(f"timeout must be None or at least 0 seconds, not {timeout!r}")
    if math.isinf(seconds):
        return -1
    return min(max(math.ceil(seconds * 1000), _SHORTEST_WAIT_MS), _LONGEST_WAIT_MS)


def parse_detail(text):
    """The stream information's fields: `key=value` words between spaces, as strings; `path`
    runs to the end of the text (a path may hold spaces and '='). Words without '=' are
    skipped. `detail` holds the whole text."""
    fields = {}
    rest = text
    while rest:
        word, _, rest = rest.partition(" ")
        key, equals, value = word.partition("=")
        if not equals or not key:
            continue
        if key == "path":
            fields[key] = value + (" " + rest if rest else "")
            break
        fields[key] = value
    fields["detail"] = text
    return fields


def _positive_int(text):
    try:
        number = int(text, 10)
    except (TypeError, ValueError):
        return None
    return number if number > 0 else None


class RawStream(io.RawIOBase):
    """One Halvic_Stream as an unbuffered binary file. Made by halvic.open(), which wraps it in
    a buffered reader; usable alone where a host wants every read to reach the library.

    The library takes one thread per stream at a time: a lock serialises the calls, so a close
    from another thread waits for a read in progress (at most the time-out)."""

    def __init__(self, handle, uri):
        super().__init__()
        # Set before anything can fail: the finaliser's close() looks at them.
        self._lock = threading.Lock()
        self._handle = None
        self._last_stats = None
        self._lib = _library.library()
        self.name = uri
        self.mode = "rb"
        raw_detail = self._lib.Halvic_StreamDetail(handle) or b""
        self._info = parse_detail(raw_detail.decode("gbk", "replace"))
        size = self._lib.Halvic_StreamSize(handle)
        self._size = size if size >= 0 else None
        self._seekable = (self._size is not None
                          and _positive_int(self._info.get("frame_size")) is not None)
        self._position = self._lib.Halvic_StreamTell(handle)
        # Owned from here on; open() closes it if anything above failed.
        self._handle = handle

    # --- information

    @property
    def info(self):
        """The stream information's fields as strings, and `detail`: the whole text."""
        return dict(self._info)

    @property
    def size(self):
        """The stream's size in bytes; None when the stream information gives none."""
        return self._size

    @property
    def stats(self):
        """The library's counters for this stream; after close, those it had at the close."""
        with self._lock:
            if self._handle is None:
                if self._last_stats is None:
                    raise ValueError("I/O operation on closed stream.")
                return dict(self._last_stats)
            return self._stats_of(self._handle)

    def _stats_of(self, handle):
        stats = _library.StreamStats()
        stats.size = ctypes.sizeof(stats)
        code = self._lib.Halvic_StreamGetStats(handle, ctypes.byref(stats))
        if code != 0:
            raise from_code(code, self.name, kind=KIND_OTHER, doing="stats")
        return {name: getattr(stats, name) for name in _library.STATS_FIELDS}

    # --- reading

    def readable(self):
        self._checkClosed()
        return True

    def readinto(self, buffer):
        self._checkClosed()
        view = memoryview(buffer).cast("B")
        wanted = min(len(view), _LARGEST_READ)
        if wanted == 0:
            return 0
        with self._lock:
            self._check_open()
            if self._size is not None and self._position >= self._size:
                return 0  # at or past the end (past it after a seek there)
            target = ctypes.c_char.from_buffer(view)
            got = ctypes.c_uint32(0)
            code = self._lib.Halvic_StreamRead(self._handle, ctypes.addressof(target), wanted,
                                               ctypes.byref(got))
            del target
            if code != 0:
                raise from_code(code, self.name, doing="read")
            self._position += got.value
            return got.value

    def readall(self):
        parts = []
        while True:
            chunk = bytearray(_READALL_CHUNK)
            got = self.readinto(chunk)
            if not got:
                return b"".join(parts)
            del chunk[got:]
            parts.append(chunk)

    # --- positioning

    def seekable(self):
        self._checkClosed()
        return self._seekable

    def tell(self):
        self._checkClosed()
        return self._position

    def seek(self, offset, whence=io.SEEK_SET):
        """Moves to a byte offset as a file does: whence SEEK_SET, SEEK_CUR or SEEK_END; past
        the end is allowed (reads there give b""). io.UnsupportedOperation where the stream
        information gives no size or frame size, except seek(0, SEEK_CUR), which tells."""
        self._checkClosed()
        offset = operator.index(offset)
        if whence == io.SEEK_CUR and offset == 0:
            return self._position
        if whence not in (io.SEEK_SET, io.SEEK_CUR, io.SEEK_END):
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if not self._seekable:
            raise io.UnsupportedOperation(
                "this stream cannot seek: its information gives no size or frame size")
        with self._lock:
            self._check_open()
            if whence == io.SEEK_SET:
                target = offset
            elif whence == io.SEEK_CUR:
                target = self._position + offset
            else:
                target = self._size + offset
            if target < 0:
                raise ValueError(f"negative seek position {target}")
            if target == self._position:
                return target
            if target <= self._size:
                code = self._lib.Halvic_StreamSeek(self._handle, target)
                if code != 0:
                    # Where a failed seek left the stream is the library's to say.
                    self._position = self._lib.Halvic_StreamTell(self._handle)
                    raise from_code(code, self.name, kind=_seek_kind(code),
                                    doing=f"seek to {target}")
            # Past the end nothing is asked of the library: reads there give b"" and a seek
            # back asks it for the new place.
            self._position = target
            return target

    # --- closing

    def close(self):
        with self._lock:
            handle, self._handle = self._handle, None
            if handle is not None:
                try:
                    self._last_stats = self._stats_of(handle)
                except Error:
                    self._last_stats = None
                finally:
                    self._lib.Halvic_StreamClose(handle)
        super().close()

    def _check_open(self):
        if self._handle is None:
            raise ValueError("I/O operation on closed stream.")

    def __repr__(self):
        state = "closed" if self.closed else f"position={self._position}"
        return f"<halvic.RawStream name={self.name!r} {state}>"


def _seek_kind(code):
    # ERR_INVALID_PARAM reads as "no such file" at open; from a seek it is a refused offset.
    return KIND_OTHER if code == ERR_INVALID_PARAM else None


class Stream(io.BufferedReader):
    """What halvic.open() returns: a buffered reader over a RawStream (`.raw`), with the raw
    stream's `info`, `size` and `stats`."""

    @property
    def info(self):
        return self.raw.info

    @property
    def size(self):
        return self.raw.size

    @property
    def stats(self):
        return self.raw.stats

    def __repr__(self):
        return f"<halvic.Stream name={self.raw.name!r}>"


def open(uri, timeout=15.0, buffer_size=DEFAULT_BUFFER_SIZE):  # noqa: A001 (as io.open)
    """Opens the stream at `uri` (vodu://HOST[:PORT]/PATH or vodm://...) for reading, as
    open(path, "rb") opens a file. `timeout` bounds each wait for the server, in seconds
    (None: for ever; 0: the shortest wait, 1 ms). Raises a halvic.Error subclass."""
    if isinstance(uri, str):
        text, encoded = uri, uri.encode("utf-8", "surrogateescape")
    elif isinstance(uri, (bytes, bytearray)):
        encoded = bytes(uri)
        text = encoded.decode("utf-8", "replace")
    else:
        raise TypeError(f"uri must be str or bytes, not {type(uri).__name__}")
    wait = timeout_ms(timeout)
    if b"\0" in encoded:
        raise from_code(ERR_INVALID_URI, text)
    lib = _library.library()
    result = ctypes.c_int32(0)
    handle = lib.Halvic_StreamOpen(encoded, wait, ctypes.byref(result))
    if not handle:
        raise from_code(result.value, text)
    try:
        raw = RawStream(handle, text)
    except BaseException:
        lib.Halvic_StreamClose(handle)
        raise
    return Stream(raw, buffer_size)
