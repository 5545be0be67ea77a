"""The package's exceptions, chosen by the kind of a result code in the library's table."""

from . import _library

# The HALVIC_KIND_* values of halvic_results.h.
KIND_OK = 0
KIND_TIMEOUT = 1
KIND_NOT_FOUND = 2
KIND_INVALID_URI = 3
KIND_CONNECT = 4
KIND_SERVER_FULL = 5
KIND_OTHER = 6

# halvic.h's codes the package names itself.
ERR_INVALID_PARAM = 2
ERR_INVALID_URI = 3


class Error(OSError):
    """A failure the library reported. `code` is its result code (halvic.h's ERR_*, negative
    for JRTPLIB's), `name` the code's name ("ERR_TIMEOUT", "" for an unknown code), `uri` the
    stream's URI. The message is the code's English description, then its name."""

    def __init__(self, message, code=None, name="", uri=None):
        super().__init__(message)
        self.code = code
        self.name = name
        self.uri = uri


class NotFound(Error, FileNotFoundError):
    """No such file on the server (ERR_INVALID_PARAM at open)."""


class ServerFull(Error):
    """The server has no room for another client."""


class ConnectError(Error, ConnectionError):
    """Cannot connect to the server, or the connection broke while reading."""


class Timeout(Error, TimeoutError):
    """The server did not answer within the time-out."""


class InvalidURI(Error, ValueError):
    """Not a stream URI (vodu://HOST[:PORT]/PATH or vodm://HOST[:PORT]/PATH)."""


_BY_KIND = {
    KIND_TIMEOUT: Timeout,
    KIND_NOT_FOUND: NotFound,
    KIND_INVALID_URI: InvalidURI,
    KIND_CONNECT: ConnectError,
    KIND_SERVER_FULL: ServerFull,
}


def _text(raw):
    return raw.decode("utf-8", "replace") if raw else ""


def from_code(code, uri=None, kind=None, doing=None):
    """The exception for `code`: its class by the code's kind (or by `kind` where the caller
    knows better what the code means there), its message from the library's table."""
    lib = _library.library()
    name = _text(lib.Halvic_StreamResultName(code))
    description = _text(lib.Halvic_StreamResultDescription(code))
    if kind is None:
        kind = lib.Halvic_StreamResultKind(code)
    cls = _BY_KIND.get(kind, Error)
    message = f"{description} ({name or f'code {code}'})"
    if doing:
        message = f"{doing}: {message}"
    if uri is not None:
        message = f"{uri}: {message}"
    return cls(message, code, name, uri)
