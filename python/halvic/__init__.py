"""Halvic: streams of a VOD server as Python binary files.

    import halvic
    with halvic.open("vodu://127.0.0.1:9000/films/a.ts") as f:
        print(f.info["format"], f.size)
        head = f.read(188)
        f.seek(-188, 2)
        tail = f.read()
        print(f.stats)

A pure-Python package over the C stream API (libhalvic_stream), loaded with ctypes from
$HALVIC_STREAM_LIBRARY, else from P/lib beside an installed P/lib/python3/dist-packages/halvic,
else through the system's loader.
"""

from ._library import StreamStats
from .errors import ConnectError, Error, InvalidURI, NotFound, ServerFull, Timeout
from .stream import DEFAULT_BUFFER_SIZE, RawStream, Stream, open

__version__ = "1.0.0"

__all__ = [
    "open", "Stream", "RawStream", "StreamStats", "DEFAULT_BUFFER_SIZE", "library_path",
    "Error", "NotFound", "ServerFull", "ConnectError", "Timeout", "InvalidURI",
]


def library_path():
    """The path (or, found by the system's loader, the name) the stream library was loaded
    from; loads it if it is not loaded yet."""
    from . import _library
    return _library.library().halvic_path
