"""`x IS y` converts as `x = y` does where a column of no fixed type has an
affinity that converts (NUMERIC, INTEGER, REAL, TEXT): a text '7.0' is 7 to
a REAL column, 7 is '7' to a TEXT one. So does an untyped column of no
affinity met by a column whose affinity converts it: '5 ' is 5 to an INTEGER
one. The rows are sqlite3's, on a SQLite
file opened through orvane and, for its NUMERIC and untyped columns (the
others are typed there), on a native file."""
import sqlite3

import pytest

import orvane

SCHEMA = [
    "CREATE TABLE t(id INTEGER PRIMARY KEY, n NUMERIC, r REAL, s TEXT, a)",
    "CREATE INDEX t_n ON t(n)",
    "CREATE TABLE k(k REAL PRIMARY KEY, v)",
    "INSERT INTO t VALUES (1, 7, 7.0, '7', 7), (2, '7', 7.5, '7.0', '7'), (3, NULL, NULL, NULL, NULL), (4, 'x', 0.0, '0', 'x'),"
    " (5, 5, 5.0, '5', '5 '), (6, '-7', -7.5, '-7.5', '-7')",
    "INSERT INTO k VALUES (7.0, 1), (7.5, 2), (0.0, 3)",
]
# (condition, parameters, on a native file too): each side of IS, negated,
# against every affinity; `r` is also read as the REAL key of k.
CASES = [
    ("n IS ?", ["7e0"], True), ("? IS n", ["7.0"], True), ("n IS NOT ?", ["7e0"], True), ("n IS ?", [None], True),
    ("n IS '7.0'", [], True), ("a IS ?", ["7"], True), ("a IS ?", [7], True), ("n IS a", [], True),
    ("r IS ?", ["7"], False), ("r IS ?", ["-0"], False), ("r IS NOT ?", [None], False), ("s IS ?", [7], False),
    ("s IS ?", [7.0], False), ("s IS NOT ?", [0], False), ("s IS 0", [], False), ("r IS s", [], False),
    ("n IS s", [], False), ("id IS a", [], True), ("a IS NOT id", [], True), ("s IS a", [], True),
    ("r IS a", [], True),
    # A signed number is a sign written on its literal, converted all the same.
    ("s IS -7.5", [], False), ("-7.5 IS s", [], False), ("s IS NOT -7.5", [], False), ("r IS -7.5", [], False),
    ("n IS -7.0", [], True), ("n IS NOT -7.0", [], True), ("a IS -7", [], True),
]


def open_pair(kind, tmp_path):
    if kind == "sqlite":
        path = str(tmp_path / "is.db")
        peer = sqlite3.connect(path)
        for stmt in SCHEMA:
            peer.execute(stmt)
        peer.commit()
        return orvane.connect(path), peer
    ours = orvane.connect(str(tmp_path / "is.orv"))
    for stmt in SCHEMA:
        ours.execute(stmt)
    ours.commit()
    peer = sqlite3.connect(":memory:")
    for stmt in SCHEMA:
        peer.execute(stmt)
    return ours, peer


@pytest.mark.parametrize("kind", ["sqlite", "native"])
def test_is_converts_as_equality(kind, tmp_path):
    ours, peer = open_pair(kind, tmp_path)
    try:
        for cond, params, native in CASES:
            if kind == "native" and not native:
                continue
            reads = [f"SELECT id FROM t WHERE {cond} ORDER BY 1"]
            if cond == "id IS a":
                reads.append("SELECT t.id, k.v FROM t JOIN k ON k.k IS t.a ORDER BY 1, 2")
            if cond.startswith("r IS ?"):
                reads.append(f"SELECT k FROM k WHERE {cond.replace('r', 'k')} ORDER BY 1")
            for sql in reads:
                assert ours.execute(sql, params).fetchall() == peer.execute(sql, params).fetchall(), (sql, params)
    finally:
        ours.close()
        peer.close()
