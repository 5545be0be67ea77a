"""Finds and loads libhalvic_stream, and declares the C functions the package calls."""

import ctypes
import os
import threading

LIBRARY_NAME = "libhalvic_stream.so.1"
ENVIRONMENT_VARIABLE = "HALVIC_STREAM_LIBRARY"


class StreamStats(ctypes.Structure):
    """Halvic_StreamStats: the first field is the size the caller knows."""

    _fields_ = [
        ("size", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("bytes", ctypes.c_uint64),
        ("frames", ctypes.c_uint64),
        ("batches", ctypes.c_uint64),
        ("seeks", ctypes.c_uint64),
        ("reconnects", ctypes.c_uint64),
        ("stalls", ctypes.c_uint64),
        ("last_seek_ms", ctypes.c_double),
    ]


STATS_FIELDS = tuple(name for name, _ in StreamStats._fields_ if name not in ("size", "reserved"))

_lock = threading.Lock()
_library = None


def installed_location():
    """Where an installed package finds the library: P/lib for a package in
    P/lib/python3/dist-packages/halvic."""
    package = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(package, "..", "..", "..", LIBRARY_NAME))


def candidates():
    """The places tried, in order: the environment variable alone when it is set, else the
    installed location (when it exists) and then the system loader's search."""
    chosen = os.environ.get(ENVIRONMENT_VARIABLE)
    if chosen:
        return [chosen]
    places = []
    beside = installed_location()
    if os.path.exists(beside):
        places.append(beside)
    places.append(LIBRARY_NAME)
    return places


def _declare(lib):
    p_stream = ctypes.c_void_p
    lib.Halvic_StreamOpen.argtypes = [ctypes.c_char_p, ctypes.c_int32,
                                      ctypes.POINTER(ctypes.c_int32)]
    lib.Halvic_StreamOpen.restype = p_stream
    lib.Halvic_StreamRead.argtypes = [p_stream, ctypes.c_void_p, ctypes.c_uint32,
                                      ctypes.POINTER(ctypes.c_uint32)]
    lib.Halvic_StreamRead.restype = ctypes.c_int32
    lib.Halvic_StreamSeek.argtypes = [p_stream, ctypes.c_uint64]
    lib.Halvic_StreamSeek.restype = ctypes.c_int32
    lib.Halvic_StreamTell.argtypes = [p_stream]
    lib.Halvic_StreamTell.restype = ctypes.c_uint64
    lib.Halvic_StreamSize.argtypes = [p_stream]
    lib.Halvic_StreamSize.restype = ctypes.c_int64
    lib.Halvic_StreamDetail.argtypes = [p_stream]
    lib.Halvic_StreamDetail.restype = ctypes.c_char_p
    lib.Halvic_StreamGetStats.argtypes = [p_stream, ctypes.POINTER(StreamStats)]
    lib.Halvic_StreamGetStats.restype = ctypes.c_int32
    lib.Halvic_StreamClose.argtypes = [p_stream]
    lib.Halvic_StreamClose.restype = None
    lib.Halvic_StreamResultName.argtypes = [ctypes.c_int32]
    lib.Halvic_StreamResultName.restype = ctypes.c_char_p
    lib.Halvic_StreamResultKind.argtypes = [ctypes.c_int32]
    lib.Halvic_StreamResultKind.restype = ctypes.c_int32
    lib.Halvic_StreamResultDescription.argtypes = [ctypes.c_int32]
    lib.Halvic_StreamResultDescription.restype = ctypes.c_char_p
    return lib


def library():
    """The loaded library (loaded on first use, so that `import halvic` works without it).
    OSError naming every place tried when none loads."""
    global _library
    with _lock:
        if _library is None:
            failures = []
            for place in candidates():
                try:
                    _library = _declare(ctypes.CDLL(place))
                    _library.halvic_path = place
                    break
                except (OSError, AttributeError) as e:
                    failures.append(f"{place}: {e}")
            else:
                raise OSError(f"cannot load the Halvic stream library ({'; '.join(failures)}); "
                              f"set {ENVIRONMENT_VARIABLE} to its path")
        return _library
