"""orvane: an embedded relational database engine.

The engine lives in the extension module ``orvane._native``; this package
re-exports its names and supplies the sqlite3-style ``adapters`` registry and
``PrepareProtocol`` that parameter conversion consults for values of types
the engine does not take directly.
"""

from . import _native
from ._native import *  # noqa: F401,F403

__all__ = [name for name in dir(_native) if not name.startswith("_")]


class PrepareProtocol:
    """The protocol object passed to a value's ``__conform__``."""


# (type, PrepareProtocol) -> callable(value) returning a value the engine takes.
adapters = {}


def register_adapter(type_, adapter):
    """Register ``adapter`` to convert parameters of exactly ``type_``."""
    adapters[(type_, PrepareProtocol)] = adapter


__all__ += ["PrepareProtocol", "adapters", "register_adapter"]
