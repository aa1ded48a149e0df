"""What sqlite3 clients read from the package, with sqlite3 as the oracle."""
import sqlite3

import pytest

import orvane

PEP249_EXCEPTIONS = [
    "Warning",
    "Error",
    "InterfaceError",
    "DatabaseError",
    "DataError",
    "OperationalError",
    "IntegrityError",
    "InternalError",
    "ProgrammingError",
    "NotSupportedError",
]


def test_exception_tree_matches_sqlite3():
    for name in PEP249_EXCEPTIONS:
        cls = getattr(orvane, name)
        assert cls.__module__ == "orvane" and cls.__name__ == name
        for other in PEP249_EXCEPTIONS:
            assert issubclass(cls, getattr(orvane, other)) == issubclass(
                getattr(sqlite3, name), getattr(sqlite3, other)
            ), (name, other)


def test_database_error_is_the_native_base():
    for name in ("IntegrityError", "ProgrammingError", "OperationalError"):
        assert getattr(orvane, name).__bases__ == (orvane.DatabaseError,)
    assert orvane.DatabaseError.__bases__ == (orvane.Error,)


def test_module_constants_match_sqlite3():
    assert (orvane.PARSE_DECLTYPES, orvane.PARSE_COLNAMES) == (sqlite3.PARSE_DECLTYPES, sqlite3.PARSE_COLNAMES)
    assert orvane.apilevel == sqlite3.apilevel and orvane.paramstyle == sqlite3.paramstyle
    assert orvane.Binary is sqlite3.Binary
    assert orvane.sqlite_version_info >= (3, 35)
    assert orvane.sqlite_version == ".".join(map(str, orvane.sqlite_version_info))


def test_converters_are_registered_by_upper_case_name():
    orvane.register_converter("mybool", b"1".__eq__)
    try:
        assert orvane.converters["MYBOOL"](b"1") is True
    finally:
        del orvane.converters["MYBOOL"]


class Point:
    def __init__(self, x):
        self.x = x


class Conforming:
    def __conform__(self, proto):
        return "conformed"


def test_adapt_follows_sqlite3():
    orvane.register_adapter(Point, lambda p: p.x * 2)
    sqlite3.register_adapter(Point, lambda p: p.x * 2)
    try:
        for mod in (orvane, sqlite3):
            assert mod.adapt(Point(2)) == 4
            assert mod.adapt(Conforming()) == "conformed"
            assert mod.adapt(object(), mod.PrepareProtocol, "alt") == "alt"
            with pytest.raises(mod.ProgrammingError):
                mod.adapt(object())
    finally:
        del orvane.adapters[(Point, orvane.PrepareProtocol)]
        del sqlite3.adapters[(Point, sqlite3.PrepareProtocol)]


# (database, uri, path connect opens)
PATHS = [
    (":memory:", False, ":memory:"),
    ("file:data.orvane", False, "file:data.orvane"),
    ("file:data.orvane", True, "data.orvane"),
    ("file:///tmp/x%20y.orvane", True, "/tmp/x y.orvane"),
    ("file:memdb?mode=memory", True, ":memory:"),
    ("file:memorydb_default?mode=memory&cache=shared", True, ":memory:shared:memorydb_default"),
    ("plain.orvane", True, "plain.orvane"),
]


@pytest.mark.parametrize("database,uri,path", PATHS)
def test_uri_names_give_their_path(database, uri, path):
    assert orvane._database_path(database, uri) == path


@pytest.mark.parametrize(
    "database",
    ["file:x.orvane?mode=ro", "file:x.orvane?cache=shared", "file:x?mode=memory&cache=private", "file:x?vfs=unix"],
)
def test_unsupported_uri_parameters_are_refused(database):
    with pytest.raises(orvane.NotSupportedError):
        orvane._database_path(database, True)


def test_bytes_path_is_refused():
    with pytest.raises(TypeError):
        orvane._database_path(b"x.orvane", False)


@pytest.mark.parametrize("database,uri", [("x.db", False), ("file:{}/x.db", True)])
def test_sqlite_file_path_becomes_an_empty_sqlite_database(tmp_path, database, uri):
    database = database.format(tmp_path) if uri else str(tmp_path / database)
    orvane.connect(database, uri=uri).close()
    import sqlite3
    check = sqlite3.connect(str(tmp_path / "x.db"))
    assert check.execute("SELECT count(*) FROM sqlite_schema").fetchone() == (0,)
    check.close()
    # Beside the base only the delta database and its lock file.
    assert sorted(p.name for p in tmp_path.iterdir() if not p.name.startswith("x.db.overlay.")) == ["x.db"]
