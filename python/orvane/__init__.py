"""orvane: an embedded relational database engine.

The engine lives in the extension module ``orvane._native``; this package
re-exports its names and supplies what clients written for Python's sqlite3
module look up at import: the ``adapters`` and ``converters`` registries,
``PrepareProtocol``, PEP 249's full exception tree, the ``PARSE_*`` flags
and ``sqlite_version_info``.
"""

from urllib.parse import parse_qsl, unquote, urlsplit

from . import _native
from ._native import *  # noqa: F401,F403

# The native handle's classes lead the list; the DB-API names follow.
_LEADING = ["Database", "Transaction", "Session"]
__all__ = _LEADING + [name for name in dir(_native) if not name.startswith("_") and name not in _LEADING]

# PEP 249's classes. DatabaseError is made natively as the common base of the
# engine's failure classes; the rest complete the tree sqlite3 clients expect.
DatabaseError = _native.IntegrityError.__bases__[0]


class Warning(Exception):  # noqa: A001 - the PEP 249 name
    """Important warnings, such as data truncation on insert."""


class InterfaceError(_native.Error):
    """Errors related to the database interface rather than the database."""


class DataError(DatabaseError):
    """Errors due to problems with the processed data."""


class InternalError(DatabaseError):
    """The database encountered an internal error."""


class NotSupportedError(DatabaseError):
    """A method or database API was used which the database does not support."""


for _cls in (Warning, InterfaceError, DataError, InternalError, NotSupportedError):
    _cls.__module__ = "orvane"

PARSE_DECLTYPES = 1
PARSE_COLNAMES = 2

# The SQL dialect level clients may assume (it runs INSERT ... RETURNING).
sqlite_version_info = (3, 35, 0)
sqlite_version = ".".join(map(str, sqlite_version_info))


class PrepareProtocol:
    """The protocol object passed to a value's ``__conform__``."""


# (type, PrepareProtocol) -> callable(value) returning a value the engine takes.
adapters = {}
# Upper-cased type name -> callable(bytes) giving the Python value.
converters = {}


def register_adapter(type_, adapter):
    """Register ``adapter`` to convert parameters of exactly ``type_``."""
    adapters[(type_, PrepareProtocol)] = adapter


def register_converter(typename, converter):
    """Register ``converter`` for columns declared (or named) ``typename``."""
    converters[typename.upper()] = converter


_MISSING = object()


def adapt(obj, proto=PrepareProtocol, alt=_MISSING):
    """Adapt ``obj`` as a parameter would be: its exact type's adapter, else
    its ``__conform__``, else ``alt``."""
    adapter = adapters.get((type(obj), proto))
    if adapter is not None:
        return adapter(obj)
    conform = getattr(obj, "__conform__", None)
    if conform is not None:
        adapted = conform(proto)
        if adapted is not None:
            return adapted
    if alt is not _MISSING:
        return alt
    raise ProgrammingError("can't adapt")  # noqa: F405


Binary = memoryview


def _database_path(database, uri):
    """The path a ``connect`` argument names: with ``uri`` a "file:" name is
    read as a URI (its path; ``mode=memory`` is a memory database, shared by
    name with ``cache=shared``), else the argument is the path itself."""
    import os

    path = os.fspath(database)
    if isinstance(path, bytes):
        raise TypeError("connect() argument 'database' must be str or os.PathLike of str, not bytes")
    if not (uri and path.startswith("file:")):
        return path
    parts = urlsplit(path)
    name = unquote(parts.path)
    options = dict(parse_qsl(parts.query, keep_blank_values=True))
    mode = options.pop("mode", None)
    cache = options.pop("cache", None)
    if options:
        raise NotSupportedError(f"unsupported URI parameter: {sorted(options)[0]}")
    if mode not in (None, "memory"):
        raise NotSupportedError(f"unsupported URI mode: {mode}")
    if cache not in (None, "shared") or (cache and mode != "memory"):
        raise NotSupportedError(f"unsupported URI cache: {cache}")
    if mode == "memory":
        return f":memory:shared:{name}" if cache == "shared" else ":memory:"
    return name


def connect(
    database,
    timeout=5.0,
    detect_types=0,
    isolation_level=_MISSING,
    check_same_thread=True,
    factory=None,
    cached_statements=128,
    uri=False,
    engine=None,
):
    """sqlite3's ``connect``: the database path, then sqlite3's keywords.

    A database opened by its path syncs nothing at commit (durability
    ``none``): committed work survives the program ending, not a power loss
    or an operating-system crash. Connect to a ``.toml`` document instead,
    whose ``[database]`` table names the file and sets ``durability =
    "commit"`` (each commit syncs the file) or ``"wal"`` (each commit syncs
    the write-ahead log), to choose.

    ``timeout`` is how many seconds a write waits for another connection's
    writer lock before OperationalError "database is locked". ``factory``
    (a subclass of ``Connection``) is the class of the connection made, and
    ``detect_types`` applies the registered ``converters`` by declared type
    (``PARSE_DECLTYPES``) and by a column name's "[name]" (``PARSE_COLNAMES``).
    ``check_same_thread`` (a transaction stays with the thread that opened it
    either way) and ``cached_statements`` are accepted; ``engine="orvane"``
    opens any path as a native database."""
    path = _database_path(database, uri)
    cls = None if factory is None or factory is Connection else factory  # noqa: F405
    options = {"timeout": timeout, "detect_types": detect_types, "cls": cls}
    if isolation_level is _MISSING:
        conn = _native.connect(path, engine, **options)
    else:
        conn = _native.connect(path, engine, isolation_level, **options)
    if cls is not None:
        # sqlite3 calls factory(database, ...); the connection is made here,
        # so its class's __init__ is run on it with those arguments.
        level = {} if isolation_level is _MISSING else {"isolation_level": isolation_level}
        cls.__init__(conn, database, timeout=timeout, detect_types=detect_types, check_same_thread=check_same_thread,
                     factory=factory, cached_statements=cached_statements, uri=uri, **level)
    return conn


__all__ += [
    "PrepareProtocol",
    "adapters",
    "converters",
    "register_adapter",
    "register_converter",
    "adapt",
    "Binary",
    "PARSE_DECLTYPES",
    "PARSE_COLNAMES",
    "sqlite_version_info",
    "sqlite_version",
    "DatabaseError",
    "Warning",
    "InterfaceError",
    "DataError",
    "InternalError",
    "NotSupportedError",
    "connect",
]
