"""An equality or IN list of parameters on an indexed untyped column (every
column of a SQLite file, a native column declared `any`) reads the index at
the bound value, converted first as the comparison converts it; a range of
constants or parameters reads the index between the converted bounds. The
rows are sqlite3's for bound values of every class against columns holding
mixed classes, committed or changed by an open transaction."""
import os
import shutil
import sqlite3

import pytest

import orvane

# Values stored in every column, and bound against every column.
STORED = [7, 7.0, 7.5, "7", "7.0", " 7", "abc", "ABC", b"7", b"abc", None, 2**53, 2**53 + 1, float(2**53),
          2**63 - 1, -0.0, 0, "", 1e300, "0"]
BOUND = [7, 7.0, 7.5, "7", "7.0", "abc", "ABC", b"7", b"abc", None, 2**53, 2**53 + 1, float(2**53), 2**63 - 1,
         float(2**63), -0.0, 0, "", "0"]

# SQLite file: one column of each affinity, one indexed under NOCASE, and a
# two-column index whose second part is NOT NULL.
SQLITE_SCHEMA = [
    "CREATE TABLE m(id INTEGER PRIMARY KEY, i INTEGER, r REAL, t TEXT, n NUMERIC, b, x TEXT,"
    " p INTEGER, q INTEGER NOT NULL)",
    "CREATE INDEX m_i ON m(i)",
    "CREATE INDEX m_r ON m(r)",
    "CREATE INDEX m_t ON m(t)",
    "CREATE INDEX m_n ON m(n)",
    "CREATE INDEX m_b ON m(b)",
    "CREATE INDEX m_x ON m(x COLLATE NOCASE)",
    "CREATE INDEX m_pq ON m(p, q)",
    "CREATE TABLE u(id INTEGER PRIMARY KEY, y)",
    "CREATE TABLE d(id INTEGER PRIMARY KEY, v)",
    "CREATE INDEX d_v ON d(v DESC)",
]
SQLITE_COLUMNS = ["i", "r", "t", "n", "b", "x", "p"]

# Native file: untyped columns, the peer's without a declared type.
NATIVE_SCHEMA = [
    "CREATE TABLE m(id int64 PRIMARY KEY, c any, p any, q any NOT NULL)",
    "CREATE INDEX m_c ON m(c)",
    "CREATE INDEX m_pq ON m(p, q)",
]
PEER_NATIVE_SCHEMA = [
    "CREATE TABLE m(id INTEGER PRIMARY KEY, c, p, q NOT NULL)",
    "CREATE INDEX m_c ON m(c)",
    "CREATE INDEX m_pq ON m(p, q)",
]
NATIVE_COLUMNS = ["c", "p"]

def sqlite_rows():
    return [(k + 1, v, v, v, v, v, v, v, k % 3) for k, v in enumerate(STORED * 2)]


def native_rows():
    return [(k + 1, v, v, k % 3) for k, v in enumerate(STORED * 2)]


def change_rows(db, columns, width):
    # The UPDATE gives the changed rows the next stored value; the INSERT
    # adds text that looks like a number and an integral float.
    sets = ", ".join(f"{c} = ?" for c in columns)
    db.execute(f"UPDATE m SET {sets} WHERE id % 4 = 1", ["7"] * len(columns))
    db.execute(f"INSERT INTO m VALUES ({', '.join('?' * width)})", [500] + [7.0] * (width - 2) + [1])
    db.execute(f"INSERT INTO m VALUES ({', '.join('?' * width)})", [501] + ["abc"] * (width - 2) + [2])
    db.execute("DELETE FROM m WHERE id % 7 = 3")


# Range conditions on one column `{c}`: (condition, parameters it takes).
RANGES = [
    ("{c} > ?", 1), ("{c} >= ?", 1), ("? > {c}", 1), ("{c} <= ?", 1), ("{c} BETWEEN ? AND ?", 2),
    ("{c} > ? AND {c} < ?", 2),
    ("{c} > 7", 0), ("{c} >= '7'", 0), ("{c} < 'abc'", 0), ("{c} BETWEEN 7 AND 'abc'", 0), ("{c} > x'37'", 0),
    ("{c} <= 7.5", 0), ("{c} > -1e300", 0), ("7 < {c}", 0), ("{c} < ''", 0), ("{c} >= 9007199254740993", 0),
]


def queries(columns):
    """(SQL, parameters it takes, ordered): ordered answers are compared in
    order of their second column."""
    out = []
    for col in columns:
        out.append((f"SELECT id FROM m WHERE {col} = ?", 1, False))
        out.append((f"SELECT id FROM m WHERE ? = {col}", 1, False))
        out.append((f"SELECT id FROM m WHERE {col} IN (?, ?)", 2, False))
        for cond, arity in RANGES:
            out.append((f"SELECT id FROM m WHERE {cond.format(c=col)}", arity, False))
        out.append((f"SELECT count(*) FROM m WHERE {col} > ?", 1, False))
        out.append((f"SELECT id, {col} FROM m WHERE {col} >= ? ORDER BY {col} LIMIT 4", 1, True))
        out.append((f"SELECT id, {col} FROM m WHERE {col} < ? ORDER BY {col} DESC LIMIT 4", 1, True))
    out.append(("SELECT id FROM m WHERE p = ? AND q = ?", 2, False))
    out.append(("SELECT id FROM m WHERE p > ? AND q = ?", 2, False))
    if "x" in columns:
        out.append(("SELECT id FROM m WHERE x = ? COLLATE NOCASE", 1, False))
        out.append(("SELECT id FROM m WHERE x > ? COLLATE NOCASE", 1, False))
    return out


def open_pair(kind, d):
    if kind == "sqlite":
        path = os.path.join(d, "m.db")
        peer = sqlite3.connect(path)
        for s in SQLITE_SCHEMA:
            peer.execute(s)
        peer.executemany("INSERT INTO m VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", sqlite_rows())
        peer.executemany("INSERT INTO u VALUES (?, ?)", list(enumerate(STORED, 1)))
        peer.executemany("INSERT INTO d VALUES (?, ?)", list(enumerate(STORED * 2, 1)))
        peer.commit()
        peer.close()
        shutil.copy(path, os.path.join(d, "peer.db"))
        return orvane.connect(path), sqlite3.connect(os.path.join(d, "peer.db")), SQLITE_COLUMNS, 9
    ours = orvane.connect(os.path.join(d, "m.orvane"))
    peer = sqlite3.connect(":memory:")
    for s in NATIVE_SCHEMA:
        ours.execute(s)
    for s in PEER_NATIVE_SCHEMA:
        peer.execute(s)
    for db in (ours, peer):
        db.executemany("INSERT INTO m VALUES (?, ?, ?, ?)", native_rows())
        db.commit()
    return ours, peer, NATIVE_COLUMNS, 4


@pytest.fixture(scope="module")
def pairs(tmp_path_factory):
    got = {kind: open_pair(kind, tmp_path_factory.mktemp(kind)) for kind in ("sqlite", "native")}
    yield got
    for ours, peer, _, _ in got.values():
        ours.close()
        peer.close()


@pytest.fixture(params=["sqlite", "native"])
def pair(request, pairs):
    return pairs[request.param]


def same_rows(got, want, ordered):
    """Unordered: the same rows. Ordered by the second column: the same
    values in the same order (7 and 7.0 tie, and a LIMIT may cut ties at
    other rows), and the same rows before the last tie."""
    if not ordered:
        return sorted(map(repr, got)) == sorted(map(repr, want))
    if [r[1] for r in got] != [r[1] for r in want]:
        return False
    last = got[-1][1] if got else None
    return sorted(repr(r) for r in got if r[1] != last) == sorted(repr(r) for r in want if r[1] != last)


def bound_lists(sql, arity):
    if arity == 0:
        return [()]
    out = []
    for k, v in enumerate(BOUND):
        params = (v,) if arity == 1 else (v, BOUND[(k + 5) % len(BOUND)])
        if sql.endswith("q = ?"):
            params = (v, k % 3)
        out.append(params)
    return out


def compare_all(ours, peer, columns):
    bad = []
    for sql, arity, ordered in queries(columns):
        for params in bound_lists(sql, arity):
            got = ours.execute(sql, params).fetchall()
            want = peer.execute(sql, params).fetchall()
            if not same_rows(got, want, ordered):
                bad.append((sql, params, got, want))
    assert not bad, bad[:5]


def test_bound_values_match_sqlite3(pair):
    ours, peer, columns, _ = pair
    compare_all(ours, peer, columns)


def test_bound_values_match_sqlite3_in_open_transaction(pair):
    ours, peer, columns, width = pair
    for db in (ours, peer):
        change_rows(db, columns, width)
    try:
        compare_all(ours, peer, columns)
    finally:
        ours.rollback()
        peer.rollback()


# Other roads to a bound key: a joined table's own equality, an ON clause,
# a scalar subquery's answer, an OR of equalities.
ROADS = [
    ("SELECT m.id, u.id FROM u JOIN m ON m.i = u.y WHERE m.i = ?", ("7",)),
    ("SELECT m.id, u.id FROM u, m WHERE m.t = ? AND u.y = 7", (7,)),
    ("SELECT m.id, u.id FROM u LEFT JOIN m ON m.n = ? AND m.q = 1", ("7.0",)),
    ("SELECT id FROM m WHERE i = (SELECT max(y) FROM u WHERE typeof(y) = 'integer' AND y < 10)", ()),
    ("SELECT id FROM m WHERE b = ? OR b = ?", (b"7", 7)),
    ("SELECT count(*) FROM m WHERE r = ?", (7,)),
]


@pytest.mark.parametrize("sql,params", ROADS, ids=[r[0] for r in ROADS])
def test_other_roads_match_sqlite3(pairs, sql, params):
    ours, peer, _, _ = pairs["sqlite"]
    assert sorted(ours.execute(sql, params).fetchall()) == sorted(peer.execute(sql, params).fetchall())


# The index named for a bound equality or list, and no index where the
# collation keeps the read from it.
PLANS = [
    ("sqlite", "SELECT id FROM m WHERE i = ?", (7,), "IndexKeys(i IN ($1)) via index 1"),
    ("sqlite", "SELECT id FROM m WHERE t = ?", ("abc",), "IndexKeys(t IN ($1)) via index 3"),
    ("sqlite", "SELECT id FROM m WHERE b = ?", (b"7",), "IndexKeys(b IN ($1)) via index 5"),
    ("sqlite", "SELECT id FROM m WHERE i IN (?, ?)", (7, "7"), "IndexKeys(i IN ($1, $2)) via index 1"),
    ("sqlite", "SELECT id FROM m WHERE x = ?", ("abc",), None),
    ("native", "SELECT id FROM m WHERE c = ?", (7,), "IndexKeys(c IN ($1)) via index 1"),
    ("native", "SELECT id FROM m WHERE c IN (?, ?)", (7, "abc"), "IndexKeys(c IN ($1, $2)) via index 1"),
]


@pytest.mark.parametrize("kind,sql,params,path", PLANS, ids=[f"{p[0]}: {p[1]}" for p in PLANS])
def test_bound_equality_reads_the_index(pairs, kind, sql, params, path):
    plan = "\n".join(str(r[0]) for r in pairs[kind][0].execute("EXPLAIN " + sql, params).fetchall())
    assert ("IndexKeys" not in plan) if path is None else (path in plan), plan


# Text and a blob of the same bytes are two keys of an untyped column's
# index: a list naming both reads the rows of each.
SAME_BYTES = [
    ("sqlite", "SELECT id FROM m WHERE b IN (?, ?)", (b"7", "7")),
    ("sqlite", "SELECT id FROM m WHERE b IN (x'616263', 'abc')", ()),
    ("sqlite", "SELECT id FROM m WHERE b = ? OR b = ?", ("abc", b"abc")),
    ("sqlite", "SELECT id FROM m WHERE t IN (?, ?, 7)", (b"7", "7")),
    ("sqlite", "SELECT id FROM m WHERE t IN (?, '7')", (b"7",)),
    ("native", "SELECT id FROM m WHERE c IN (?, ?)", (b"7", "7")),
    ("native", "SELECT id FROM m WHERE c IN (x'37', '7', 7)", ()),
]


@pytest.mark.parametrize("kind,sql,params", SAME_BYTES, ids=[f"{s[0]}: {s[1]}" for s in SAME_BYTES])
def test_text_and_blob_of_the_same_bytes_are_both_read(pairs, kind, sql, params):
    ours, peer, _, _ = pairs[kind]
    assert sorted(ours.execute(sql, params).fetchall()) == sorted(peer.execute(sql, params).fetchall())


# Ranges over an index kept in descending order.
OTHER_INDEXES = [
    ("SELECT id FROM d WHERE v > ?", 1), ("SELECT id FROM d WHERE v BETWEEN ? AND ?", 2),
    ("SELECT id FROM d WHERE v <= 'abc'", 0),
    ("SELECT id, v FROM d WHERE v > ? ORDER BY v DESC LIMIT 3", 1), ("SELECT id, v FROM d WHERE v < ? ORDER BY v LIMIT 3", 1),
]


@pytest.mark.parametrize("sql,arity", OTHER_INDEXES, ids=[q[0] for q in OTHER_INDEXES])
def test_ranges_over_other_indexes_match_sqlite3(pairs, sql, arity):
    ours, peer, _, _ = pairs["sqlite"]
    ordered = "ORDER BY" in sql
    bad = []
    for params in bound_lists(sql, arity):
        got, want = ours.execute(sql, params).fetchall(), peer.execute(sql, params).fetchall()
        if not same_rows(got, want, ordered):
            bad.append((params, got, want))
    assert not bad, bad[:5]


# The index a range reads, and none where the comparison's collation or
# conversion is not the one the index keys by.
RANGE_PLANS = [
    ("sqlite", "SELECT id FROM m WHERE i > ?", (7,), "IndexRange(i > $1) via index 1"),
    ("sqlite", "SELECT id FROM m WHERE t BETWEEN ? AND ?", ("a", "b"), "IndexRange(t >= $1, t <= $2) via index 3"),
    ("sqlite", "SELECT id FROM m WHERE r <= 7.5", (), "IndexRange(r <= 7.5) via index 2"),
    ("sqlite", "SELECT id FROM m WHERE b > x'37'", (), "IndexRange(b > x'37') via index 5"),
    ("sqlite", "SELECT count(*) FROM m WHERE n > ?", (7,), "IndexRange(n > $1) via index 4"),
    ("sqlite", "SELECT id FROM m WHERE x > ?", ("abc",), None),
    ("sqlite", "SELECT id FROM m WHERE i > ? COLLATE NOCASE", ("abc",), None),
    ("native", "SELECT id FROM m WHERE c > 7", (), "IndexRange(c > 7) via index 1"),
    ("native", "SELECT id FROM m WHERE c BETWEEN ? AND 'abc'", (7,), "IndexRange(c >= $1, c <= 'abc') via index 1"),
]


@pytest.mark.parametrize("kind,sql,params,path", RANGE_PLANS, ids=[f"{p[0]}: {p[1]}" for p in RANGE_PLANS])
def test_range_reads_the_index(pairs, kind, sql, params, path):
    plan = "\n".join(str(r[0]) for r in pairs[kind][0].execute("EXPLAIN " + sql, params).fetchall())
    assert ("IndexRange" not in plan) if path is None else (path in plan), plan


def test_ordered_range_reads_the_index_in_order(pairs):
    ours, _, _, _ = pairs["sqlite"]
    plan = "\n".join(str(r[0]) for r in ours.execute("EXPLAIN SELECT id FROM m WHERE i > ? ORDER BY i LIMIT 3", (7,)))
    assert "IndexOrder" in plan and "IndexRange" not in plan, plan


def test_range_update_and_delete_match_sqlite3(pair):
    ours, peer, columns, _ = pair
    col = columns[0]
    try:
        for db in (ours, peer):
            db.execute(f"UPDATE m SET q = q + 10 WHERE {col} > ? AND {col} < ?", (0, "7.0"))
            db.execute(f"DELETE FROM m WHERE {col} >= ?", ("abc",))
        want = peer.execute("SELECT id, q FROM m ORDER BY id").fetchall()
        assert ours.execute("SELECT id, q FROM m ORDER BY id").fetchall() == want
    finally:
        ours.rollback()
        peer.rollback()
