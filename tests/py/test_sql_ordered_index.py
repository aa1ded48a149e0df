"""ORDER BY ... LIMIT over an index's leading columns reads the index in key
order and stops at the limit. The rows must be the same query's full sort:
equal keys in primary-key order (ASC and DESC alike, whatever later index
columns say), NULLs where sqlite3 puts them, OFFSET, a range on the ordered
column or a filter on another. sqlite3 with the primary key as the last
ORDER BY term gives that order exactly. EXPLAIN shows which road ran."""
import os
import random
import sqlite3

import pytest

import orvane

SCHEMA = [
    "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER NOT NULL, b INTEGER NOT NULL, c TEXT NOT NULL, "
    "n INTEGER, f REAL NOT NULL, g INTEGER NOT NULL)",
    "CREATE INDEX t_ab ON t(a, b)",
    "CREATE INDEX t_c ON t(c)",
    "CREATE INDEX t_n ON t(n)",
    "CREATE INDEX t_f ON t(f)",
    "CREATE UNIQUE INDEX t_g ON t(g)",
]


def rows():
    rng = random.Random(40)
    ids = list(range(1, 241))
    rng.shuffle(ids)  # inserted out of key order
    gs = list(range(240))
    rng.shuffle(gs)
    floats = [-1.5, -0.0, 0.0, 2.25, 1e300, -1e300, 0.5]
    out = []
    for pos, i in enumerate(ids):
        out.append((i, i % 6, (i * 7) % 5, ["b", "a", "B", "A", "", "ab"][i % 6],
                    None if i % 4 == 0 else (i * 13) % 17, floats[i % 7], gs[pos]))
    return out


def fill(*dbs):
    """The same schema and rows in each database, committed."""
    for db in dbs:
        for s in SCHEMA:
            db.execute(s)
        db.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)", rows())
        db.commit()


@pytest.fixture(scope="module")
def dbs(tmp_path_factory):
    ours = orvane.connect(os.path.join(tmp_path_factory.mktemp("ordered"), "x.orvane"))
    peer = sqlite3.connect(":memory:")
    fill(ours, peer)
    yield ours, peer
    ours.close()
    peer.close()


# (WHERE clause or "", ORDER BY terms, the access EXPLAIN shows with a LIMIT,
# or None when the rows are sorted)
CASES = [
    ("", "a", "IndexOrder(ORDER BY a) via index 1"),
    ("", "a DESC", "IndexOrder(ORDER BY a DESC) via index 1"),
    ("", "a, b", "IndexOrder(ORDER BY a, b) via index 1"),
    ("", "a DESC, b DESC", "IndexOrder(ORDER BY a DESC, b DESC) via index 1"),
    ("WHERE a > 1", "a", "IndexOrder(ORDER BY a; a > 1) via index 1"),
    ("WHERE a >= 1 AND a < 4", "a DESC", "IndexOrder(ORDER BY a DESC; a >= 1, a < 4) via index 1"),
    ("WHERE a > 2 AND b <> 3", "a DESC, b DESC", "IndexOrder(ORDER BY a DESC, b DESC; a > 2) via index 1"),
    ("WHERE g % 3 = 0", "a", "IndexOrder(ORDER BY a) via index 1"),
    ("WHERE g % 3 = 0", "a DESC", "IndexOrder(ORDER BY a DESC) via index 1"),
    ("WHERE n > 5", "n", "IndexOrder(ORDER BY n; n > 5) via index 3"),
    ("WHERE n <= 9", "n DESC", "IndexOrder(ORDER BY n DESC; n <= 9) via index 3"),
    ("", "c", "IndexOrder(ORDER BY c) via index 2"),
    ("", "c DESC", "IndexOrder(ORDER BY c DESC) via index 2"),
    ("", "f", "IndexOrder(ORDER BY f) via index 4"),
    ("", "f DESC", "IndexOrder(ORDER BY f DESC) via index 4"),
    ("WHERE f > -2", "f DESC", "IndexOrder(ORDER BY f DESC; f > -2.0) via index 4"),
    ("", "g DESC", "IndexOrder(ORDER BY g DESC) via index 5"),
    ("WHERE g < 0", "g", "IndexOrder(ORDER BY g; g < 0) via index 5"),
    # The table tree read from its last key.
    ("", "id DESC", "IndexOrder(ORDER BY id DESC) via primary key"),
    ("WHERE id > 100", "id DESC", "IndexOrder(ORDER BY id DESC; id > 100) via primary key"),
    ("WHERE id >= 7 AND id < 60", "id DESC", "IndexOrder(ORDER BY id DESC; id >= 7, id < 60) via primary key"),
    ("WHERE g % 3 = 0", "id DESC", "IndexOrder(ORDER BY id DESC) via primary key"),
    ("WHERE id > 100 AND g % 2 = 0", "id DESC", "IndexOrder(ORDER BY id DESC; id > 100) via primary key"),
    # Sorted: NULLs have no index entry, directions mix, a collation the
    # entries are not stored in, a range over another index.
    ("", "n", None),
    ("", "n DESC", None),
    ("", "a, b DESC", None),
    ("", "c COLLATE NOCASE", None),
    ("WHERE n > 5", "a", None),
]
SLICES = [(1, 0), (3, 0), (5, 4), (10, 37), (1000, 0), (7, 235), (0, 0)]


def query(where, order):
    return f"SELECT id, a, b, c, n, f, g FROM t {where} ORDER BY {order}"


@pytest.mark.parametrize("where,order,path", CASES, ids=[f"{c[0]} ORDER BY {c[1]}" for c in CASES])
def test_limited_rows_are_the_full_sort(dbs, where, order, path):
    ours, peer = dbs
    full = ours.execute(query(where, order)).fetchall()
    if path is None:
        # The sort keeps equal keys in the order the rows were read in.
        assert sorted(full) == sorted(peer.execute(query(where, order)).fetchall())
    else:
        assert full == peer.execute(query(where, order) + ", id").fetchall()
    for limit, offset in SLICES:
        sql = query(where, order) + f" LIMIT {limit} OFFSET {offset}"
        got = ours.execute(sql).fetchall()
        assert got == full[offset:offset + limit], (limit, offset)
        assert ours.execute(query(where, order) + " LIMIT ? OFFSET ?", (limit, offset)).fetchall() == got
    plan = "\n".join(str(r[0]) for r in ours.execute("EXPLAIN " + query(where, order) + " LIMIT 3").fetchall())
    if path is None:
        assert "IndexOrder" not in plan, plan
    else:
        assert path in plan, plan
        assert "ORDER BY" not in plan.replace(path, ""), plan


def test_a_transaction_reads_its_own_writes_in_order(tmp_path):
    ours = orvane.connect(str(tmp_path / "w.orvane"))
    peer = sqlite3.connect(":memory:")
    fill(ours, peer)
    for db in (ours, peer):
        db.execute("BEGIN")
        db.execute("INSERT INTO t VALUES (500, 3, 9, 'z', 1, 0.0, 1000)")
        db.execute("INSERT INTO t VALUES (0, 3, -1, 'z', 1, 0.0, 1001)")
        db.execute("DELETE FROM t WHERE id IN (3, 9, 15)")
    for order in ("a", "a DESC", "a DESC, b DESC", "id DESC"):
        for limit, offset in ((5, 0), (4, 38), (50, 30)):
            sql = query("WHERE a >= 2", order) + f" LIMIT {limit} OFFSET {offset}"
            want = peer.execute(query("WHERE a >= 2", order) + f", id LIMIT {limit} OFFSET {offset}").fetchall()
            assert ours.execute(sql).fetchall() == want, sql
    ours.rollback()
    ours.close()
    peer.close()


# A two-column primary key: (WHERE clause or "", ORDER BY terms, whether the
# table tree is read backwards).
PAIR_CASES = [
    ("", "a DESC, b DESC", True),
    ("WHERE a < 4", "a DESC, b DESC", True),
    ("WHERE a = 2 AND b > 3", "a DESC, b DESC", True),
    ("WHERE v % 2 = 0", "a DESC, b DESC", True),
    # Ties on a leading part come in key order, not read backwards.
    ("", "a DESC", False),
    ("", "a DESC, b", False),
]


@pytest.mark.parametrize("where,order,backward", PAIR_CASES, ids=[f"{c[0]} ORDER BY {c[1]}" for c in PAIR_CASES])
def test_a_composite_key_read_backwards(tmp_path, where, order, backward):
    ours = orvane.connect(str(tmp_path / "p.orvane"))
    peer = sqlite3.connect(":memory:")
    pairs = [(a, b, (a * 31 + b) % 7) for a in range(6) for b in range(9)]
    random.Random(7).shuffle(pairs)
    for db in (ours, peer):
        db.execute("CREATE TABLE p(a INTEGER NOT NULL, b INTEGER NOT NULL, v INTEGER NOT NULL, PRIMARY KEY (a, b))")
        db.executemany("INSERT INTO p VALUES (?, ?, ?)", pairs)
        db.commit()
    sql = f"SELECT a, b, v FROM p {where} ORDER BY {order}"
    want = peer.execute(sql + ", a, b").fetchall()
    for limit, offset in ((1, 0), (4, 3), (100, 0), (5, 50)):
        assert ours.execute(sql + f" LIMIT {limit} OFFSET {offset}").fetchall() == want[offset:offset + limit]
    plan = "\n".join(str(r[0]) for r in ours.execute("EXPLAIN " + sql + " LIMIT 3").fetchall())
    assert ("via primary key" in plan) == backward, plan
    ours.close()
    peer.close()


# Statements reading only columns an index holds (its own and the primary
# key) take their rows from the index entries; any other column read, by
# the projection or a filter, and floats (the key form joins -0.0 with 0.0)
# come from the rows. (columns, WHERE clause or "", ORDER BY terms)
NARROW_CASES = [
    ("id, a, b", "", "a"),
    ("a, b", "WHERE a > 1", "a DESC, b DESC"),
    ("b", "WHERE a >= 1 AND a < 4", "a DESC"),
    ("id, g", "", "g DESC"),
    ("g", "WHERE g < 100", "g"),
    ("c, id", "", "c"),
    ("n", "WHERE n > 5", "n DESC"),
    ("id, a", "WHERE b <> 3", "a"),
    ("id, a", "WHERE g % 3 = 0", "a"),
    ("a, c", "", "a"),
    ("f, id", "", "f DESC"),
    ("id", "WHERE id > 100", "id DESC"),
    # The table tree read in a few of its columns: a filter's column not
    # projected, NULLs, floats and texts beside the key, the key not read.
    ("id, c", "WHERE g % 3 = 0", "id DESC"),
    ("n, f", "WHERE id < 200", "id DESC"),
    ("c, g", "WHERE n IS NULL OR n > 8", "id DESC"),
    ("b, a", "WHERE id >= 7 AND id < 60", "id"),
    # Named, repeated and reordered columns of the index and of the row.
    ("c AS k, id, c", "WHERE g % 3 = 0", "c DESC"),
    ("a AS x, f, a AS y", "", "a"),
    # Comparisons with numbers over a nullable column and floats.
    ("id, a, f", "WHERE b >= 2 AND n <> 9 AND f <> 2.25", "a DESC"),
]


@pytest.mark.parametrize("cols,where,order", NARROW_CASES, ids=[f"{c[0]} {c[1]} ORDER BY {c[2]}" for c in NARROW_CASES])
def test_narrow_reads_are_the_full_sort(dbs, cols, where, order):
    ours, peer = dbs
    sql = f"SELECT {cols} FROM t {where} ORDER BY {order}"
    want = peer.execute(sql + ", id").fetchall()
    for limit, offset in SLICES:
        got = ours.execute(sql + f" LIMIT {limit} OFFSET {offset}").fetchall()
        assert got == want[offset:offset + limit], (limit, offset)


def test_floats_read_in_index_order_keep_their_sign(tmp_path):
    # The index holds the key and f but not g: a read of id and f alone could
    # come from the index, whose key form has lost the sign of -0.0.
    ours = orvane.connect(str(tmp_path / "z.orvane"))
    ours.execute("CREATE TABLE z(id INTEGER PRIMARY KEY, f REAL NOT NULL, g TEXT NOT NULL)")
    ours.execute("CREATE INDEX z_f ON z(f)")
    ours.executemany("INSERT INTO z VALUES (?, ?, 'g')", [(i, -0.0 if i % 2 else 0.0) for i in range(20)])
    ours.commit()
    got = ours.execute("SELECT id, f FROM z ORDER BY f LIMIT 20").fetchall()
    assert [repr(f) for _, f in got] == [repr(ours.execute("SELECT f FROM z WHERE id = ?", (i,)).fetchone()[0])
                                         for i, _ in got]
    ours.close()


# z's index on f holds the key and f; with g it does not cover the row, so
# a read of id and f alone could come from the index, whose key form has
# lost the sign of -0.0. Without g the index covers the whole row.
@pytest.mark.parametrize("columns", ["id INTEGER PRIMARY KEY, f REAL NOT NULL, g TEXT NOT NULL DEFAULT 'g'",
                                     "id INTEGER PRIMARY KEY, f REAL NOT NULL"], ids=["narrow", "covering"])
@pytest.mark.parametrize("sql", [
    "SELECT id, f FROM z ORDER BY f LIMIT 40",
    "SELECT id, f FROM z ORDER BY f DESC LIMIT 40",
    "SELECT id, f FROM z WHERE f >= -1.5 AND f < 1.5",
    "SELECT z.id, z.f FROM a JOIN z ON z.f = a.x",
    "SELECT z.id, z.f FROM a JOIN z ON z.f > a.x",
])
def test_floats_read_through_an_index_keep_their_sign(tmp_path, columns, sql):
    ours = orvane.connect(str(tmp_path / "z.orvane"))
    ours.execute(f"CREATE TABLE z({columns})")
    ours.execute("CREATE INDEX z_f ON z(f)")
    ours.execute("CREATE TABLE a(x REAL)")
    ours.executemany("INSERT INTO a VALUES (?)", [(0.0,), (-1.0,)])
    floats = [-0.0, 0.0, 1.0, -1.0, 2.5]
    ours.executemany("INSERT INTO z(id, f) VALUES (?, ?)", [(i, floats[i % len(floats)]) for i in range(30)])
    ours.commit()
    got = ours.execute(sql).fetchall()
    assert got
    assert [repr(f) for _, f in got] == [repr(ours.execute("SELECT f FROM z WHERE id = ?", (i,)).fetchone()[0])
                                         for i, _ in got]
    ours.close()


@pytest.mark.parametrize("query", [
    "SELECT id, f FROM zc ORDER BY f LIMIT 20",
    "SELECT id, f FROM zc ORDER BY f DESC LIMIT 20",
    "SELECT id, f FROM zc WHERE f >= -1.0 AND f <= 1.0",
    "SELECT id, f FROM zc WHERE f = 0.0",
    "SELECT * FROM zc WHERE f BETWEEN -0.5 AND 0.5 ORDER BY f",
])
def test_floats_read_through_a_covering_index_keep_their_sign(tmp_path, query):
    # Every column of zc is in its index or its key, so the index alone could
    # answer; its key form has lost the sign of -0.0.
    ours = orvane.connect(str(tmp_path / "zc.orvane"))
    ours.execute("CREATE TABLE zc(id INTEGER PRIMARY KEY, f REAL NOT NULL)")
    ours.execute("CREATE INDEX zc_f ON zc(f)")
    ours.executemany("INSERT INTO zc VALUES (?, ?)", [(i, -0.0 if i % 2 else 0.0) for i in range(20)])
    ours.commit()
    got = ours.execute(query).fetchall()
    assert len(got) == 20
    assert [repr(f) for _, f in got] == [repr(ours.execute("SELECT f FROM zc WHERE id + 0 = ?", (i,)).fetchone()[0])
                                         for i, _ in got]
    ours.close()


# Without ORDER BY a narrow index range hands its rows in the index's order,
# equal keys in primary-key order, as sqlite3 reads the same index: the rows
# behind the entries are fetched in another order and must be put back.
UNORDERED_RANGES = [
    "SELECT id, a, b FROM t WHERE a = 2 AND b BETWEEN 1 AND 3",
    "SELECT id, n FROM t WHERE n BETWEEN 3 AND 6",
    "SELECT id, c, n FROM t WHERE c > 'a' AND c < 'b'",
    "SELECT id, f FROM t WHERE f > 0.1 AND f < 3",
]


@pytest.mark.parametrize("sql", UNORDERED_RANGES)
def test_index_range_rows_come_in_index_order(dbs, sql):
    ours, peer = dbs
    plan = "\n".join(str(r[0]) for r in ours.execute("EXPLAIN " + sql).fetchall())
    assert "access: IndexRange" in plan or "access: IndexScan" in plan, plan
    assert ours.execute(sql).fetchall() == peer.execute(sql).fetchall()
