"""Text and blob values holding NUL bytes, and the integer at the bottom of
the 64-bit range, answer as Python's sqlite3 answers, with and without an
index on the column."""
import sqlite3

import pytest

import orvane

VALUES = ["a", "a\x00", "a\x00b", "a\x00\xff", "a\x01", "", "\x00", "\x00\x00", "b", "a\x00\x00"]

# (where clause, parameters)
LOOKUPS = [
    ("s = 'a'", ()),
    ("s = ?", ("a\x00",)),
    ("s = ?", ("\x00",)),
    ("s = ?", ("",)),
    ("s > 'a'", ()),
    ("s >= 'a'", ()),
    ("s < ?", ("a\x00",)),
    ("s <= 'a'", ()),
    ("s BETWEEN 'a' AND ?", ("a\x00b",)),
    ("s IN ('a', 'b')", ()),
    ("s = ? AND n = 1", ("a\x00",)),
    ("s = 'a' AND n >= 0", ()),
]


def fill(con, blob):
    con.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, s %s, n INTEGER)" % ("BLOB" if blob else "TEXT"))
    for i, v in enumerate(VALUES):
        con.execute("INSERT INTO t VALUES (?, ?, ?)", (i, v.encode("utf-8") if blob else v, i % 2))


def answers(con, blob):
    out = []
    for where, params in LOOKUPS:
        if blob:
            params = tuple(p.encode("utf-8") for p in params)
            where = where.replace("'a'", "x'61'").replace("'b'", "x'62'")
        out.append(con.execute("SELECT id FROM t WHERE %s ORDER BY id" % where, params).fetchall())
    return out


@pytest.mark.parametrize("blob", [False, True])
@pytest.mark.parametrize("index", ["CREATE INDEX ts ON t(s)", "CREATE INDEX tsn ON t(s, n)",
                                   "CREATE UNIQUE INDEX tsu ON t(s)"])
def test_index_lookups_keep_every_byte(tmp_path, blob, index):
    oracle = sqlite3.connect(":memory:")
    fill(oracle, blob)
    expected = answers(oracle, blob)
    con = orvane.connect(str(tmp_path / "nul.db"), engine="orvane", isolation_level=None)
    fill(con, blob)
    assert answers(con, blob) == expected
    con.execute(index)
    assert answers(con, blob) == expected
    # The same through a write transaction's own reads.
    con.execute("BEGIN")
    con.execute("UPDATE t SET n = n WHERE s = ?", (b"a" if blob else "a",))
    assert answers(con, blob) == expected
    con.execute("COMMIT")
    con.close()
    # And from the stored file, read again by a new connection.
    again = orvane.connect(str(tmp_path / "nul.db"), engine="orvane")
    assert answers(again, blob) == expected
    again.close()


@pytest.mark.parametrize("expr", [
    "-9223372036854775808",
    "- 9223372036854775808",
    "-09223372036854775808",
    "-9223372036854775808 + 0",
    "-9223372036854775808 / 2",
    "9223372036854775808",
    "-9223372036854775809",
    "1 - 9223372036854775808",
])
def test_the_smallest_integer_literal(tmp_path, expr):
    query = "SELECT %s, typeof(%s)" % (expr, expr)
    expected = sqlite3.connect(":memory:").execute(query).fetchall()
    con = orvane.connect(str(tmp_path / "lit.db"), engine="orvane")
    assert con.execute(query).fetchall() == expected
    con.close()


def test_the_smallest_integer_as_a_column_default(tmp_path):
    ddl = "CREATE TABLE d(id INTEGER PRIMARY KEY, a DEFAULT -9223372036854775808)"
    oracle = sqlite3.connect(":memory:")
    con = orvane.connect(str(tmp_path / "def.db"), engine="orvane", isolation_level=None)
    for c in (oracle, con):
        c.execute(ddl)
        c.execute("INSERT INTO d(id) VALUES (1)")
    query = "SELECT a, typeof(a) FROM d"
    assert con.execute(query).fetchall() == oracle.execute(query).fetchall() == [(-9223372036854775808, "integer")]
    con.close()
