"""`x IN (SELECT ...)` under REAL affinity converts both sides as sqlite3
stores a value into the IN's set: an integer beyond a float's precision
(2**53 + 1, 2**63 - 1) becomes the nearest float and meets the row that
holds that value as a REAL, where `x = ?` keeps the integer and meets
nothing. The rows are sqlite3's, on a native file and on a SQLite file
opened through orvane."""
import sqlite3

import pytest

import orvane

BIG = [2**53 + 1, 2**63 - 1]
ROWS = BIG + [5]
DECLS = ["REAL", "NUMERIC", "REAL PRIMARY KEY", "REAL UNIQUE"]
# (query, on a native file too): each runs with every value of BIG.
CASES = [
    ("SELECT v FROM t WHERE k IN (SELECT ?) ORDER BY v", True),
    ("SELECT v FROM t WHERE k NOT IN (SELECT ?) ORDER BY v", True),
    ("SELECT v FROM t WHERE k IN (SELECT ? UNION ALL SELECT 1) ORDER BY v", True),
    ("SELECT v FROM t WHERE k IN (SELECT cast(? AS INTEGER) FROM t LIMIT 1) ORDER BY v", True),
    ("SELECT count(*) FROM t WHERE ? IN (SELECT k FROM t)", True),
    ("SELECT count(*) FROM t WHERE ? + 0 IN (SELECT k FROM t)", True),
    # A comparison keeps the integer; the native REAL column refuses it.
    ("SELECT v FROM t WHERE k = ? ORDER BY v", False),
    ("SELECT v FROM t WHERE k IN (?, 1) ORDER BY v", False),
]


def fill(conn, decl):
    conn.execute(f"CREATE TABLE t (k {decl}, v int)")
    for i, x in enumerate(ROWS):
        conn.execute("INSERT INTO t VALUES (?, ?)", (x, i))
    conn.commit()


@pytest.mark.parametrize("decl", DECLS)
@pytest.mark.parametrize("kind", ["native", "sqlite"])
def test_in_subquery_converts_as_sqlite_stores(kind, decl, tmp_path):
    peer = sqlite3.connect(":memory:")
    fill(peer, decl)
    if kind == "sqlite":
        path = str(tmp_path / "in.db")
        seed = sqlite3.connect(path)
        fill(seed, decl)
        seed.close()
        ours = orvane.connect(path)
    else:
        ours = orvane.connect(str(tmp_path / "in.orv"))
        fill(ours, decl)
    for sql, native_too in CASES:
        if kind == "native" and not native_too:
            continue
        for x in BIG:
            want = [tuple(int(c) for c in row) for row in peer.execute(sql, (x,)).fetchall()]
            got = [tuple(int(c) for c in row) for row in ours.execute(sql, (x,)).fetchall()]
            assert got == want, (sql, x)
