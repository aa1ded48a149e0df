"""`col IS value` on an indexed column reads the index as `col = value` does, and
a NULL parameter (which no index entry holds) reads the table: the rows are
sqlite3's on native files (typed, untyped and NUMERIC columns, NOCASE, single
and multi-column indexes) and on a SQLite file, with NULLs and values of
every class, and EXPLAIN names the index read for the shapes that take one."""
import os
import shutil
import sqlite3

import pytest

import orvane

SCHEMA = [
    "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT COLLATE NOCASE, x, n NUMERIC, "
    "k INTEGER NOT NULL, m INTEGER, d INTEGER, r REAL)",
    "CREATE INDEX t_a ON t(a)",
    "CREATE INDEX t_b ON t(b)",
    "CREATE INDEX t_x ON t(x)",
    "CREATE INDEX t_n ON t(n)",
    "CREATE INDEX t_k ON t(k)",
    "CREATE INDEX t_mk ON t(m, k)",
    "CREATE INDEX t_da ON t(d DESC, a)",
    "CREATE INDEX t_r ON t(r)",
    "CREATE TABLE u(id INTEGER PRIMARY KEY, k INTEGER NOT NULL, j INTEGER)",
    "CREATE INDEX u_k ON u(k)",
    "CREATE INDEX u_j ON u(j)",
    # Columns that hold no NULL, one untyped and one typed, for joins keyed
    # by an IS the binder spells with its comparison.
    "CREATE TABLE v(id INTEGER PRIMARY KEY, w NOT NULL, s TEXT NOT NULL)",
    "CREATE INDEX v_w ON v(w)",
    "CREATE INDEX v_s ON v(s)",
]

# Every class a column of no fixed type may hold, 7 in each of them.
MIXED = [7, "7", 7.0, b"7", None, "7.0", "a", "A", 3]


def typed_rows():
    out = []
    for i in range(1, 61):
        a = None if i % 5 == 0 else i % 7
        b = None if i % 4 == 0 else ["a", "A", "b", "7"][i % 3]
        m = None if i % 3 == 0 else i % 4
        d = None if i % 6 == 0 else i % 5
        r = None if i % 7 == 0 else [0.0, -0.0, 7.0, 2.5][i % 4]
        out.append((i, a, b, MIXED[i % len(MIXED)], MIXED[(i * 5) % len(MIXED)], i % 6, m, d, r))
    return out


def untyped_rows():
    # A SQLite file holds any class in any column.
    return [(i, MIXED[i % 9], MIXED[(i + 1) % 9], MIXED[(i + 2) % 9], MIXED[(i * 5) % 9], i % 6,
             MIXED[(i + 4) % 9], MIXED[(i + 5) % 9], MIXED[(i + 6) % 9]) for i in range(1, 61)]


def fill(db, rows, nocase=True):
    # A SQLite file's collated columns are not attachable: BINARY there.
    for s in SCHEMA:
        db.execute(s if nocase else s.replace(" COLLATE NOCASE", ""))
    db.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)
    db.executemany("INSERT INTO u VALUES (?, ?, ?)", [(i, i % 7, None if i % 3 == 0 else i % 7) for i in range(1, 31)])
    db.executemany("INSERT INTO v VALUES (?, ?, ?)", [(i, MIXED[i % 9] if MIXED[i % 9] is not None else "7 ",
                                                      str(i % 8)) for i in range(1, 31)])
    db.commit()


@pytest.fixture(scope="module")
def pairs(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("is_reads"))
    native = orvane.connect(os.path.join(d, "t.orvane"))
    native_peer = sqlite3.connect(":memory:")
    for db in (native, native_peer):
        fill(db, typed_rows())
    base = os.path.join(d, "t.db")
    with sqlite3.connect(base) as seed:
        fill(seed, untyped_rows(), nocase=False)
    seed.close()
    shutil.copy(base, os.path.join(d, "peer.db"))
    out = {"native": (native, native_peer),
           "sqlite": (orvane.connect(base), sqlite3.connect(os.path.join(d, "peer.db")))}
    yield out
    for ours, peer in out.values():
        ours.close()
        peer.close()


# Conditions, each run with every parameter value below.
CONDITIONS = [
    "a IS ?", "? IS a", "a IS NOT ?", "id IS ?", "b IS ?", "b IS NOT ?", "x IS ?", "x IS NOT ?", "n IS ?",
    "n IS NOT ?", "k IS ?", "m IS ?", "m IS ? AND k IS 1", "d IS ?", "d IS ? AND a IS ?", "r IS ?",
    "a IS ? AND b IS NULL", "a IS ? OR x IS ?",
]
PARAMS = [7, 3, "7", 7.0, b"7", None, "A", "7.0", 2.5, 0]
LITERAL_CONDITIONS = [
    "a IS 3", "a IS NULL", "a IS NOT 3", "a IS 3.0", "id IS 4", "id IS NULL", "b IS 'a'",
    "b IS NOT 'a'", "x IS 7", "x IS '7'", "x IS 7.0", "x IS x'37'", "x IS NULL", "n IS '7'",
    "n IS 7.0", "n IS x'37'", "k IS 2", "m IS 1", "d IS 2 AND a IS 2", "r IS -0.0", "r IS 7", "b IS 'a' COLLATE BINARY",
]


def refused_by_equality(ours, cond, params):
    """A typed column refuses a parameter of another type (a text 'A' for an
    INTEGER column) for `=` as for IS, unlike sqlite3: such a pair is no
    case here."""
    try:
        ours.execute("SELECT id FROM t WHERE " + cond.replace(" IS NOT ", " <> ").replace(" IS ", " = "), params)
    except orvane.ProgrammingError:
        with pytest.raises(orvane.ProgrammingError):
            ours.execute("SELECT id FROM t WHERE " + cond, params)
        return True
    return False


def same_rows(ours, peer, sql, params=()):
    got = ours.execute(sql, params).fetchall()
    want = peer.execute(sql, params).fetchall()
    assert got == want, (sql, params)


@pytest.mark.parametrize("kind", ["native", "sqlite"])
def test_is_rows_match_sqlite3(pairs, kind):
    ours, peer = pairs[kind]
    for cond in CONDITIONS:
        for p in PARAMS:
            params = (p,) * cond.count("?")
            if refused_by_equality(ours, cond, params):
                continue
            same_rows(ours, peer, f"SELECT id FROM t WHERE {cond} ORDER BY id", params)
            same_rows(ours, peer, f"SELECT count(*), sum(k) FROM t WHERE {cond}", params)
    # The first table of a join reads its rows the same way.
    for p in (3, None):
        same_rows(ours, peer, "SELECT t.id, u.id FROM t JOIN t AS u ON u.id = t.k + 1 WHERE t.a IS ? "
                              "ORDER BY 1, 2", (p,))
    for cond in LITERAL_CONDITIONS:
        same_rows(ours, peer, f"SELECT id FROM t WHERE {cond} ORDER BY id")
        same_rows(ours, peer, f"SELECT count(*), sum(id) FROM t WHERE {cond}")


# (file, query, parameter, what EXPLAIN's access line shows). A NULL
# parameter keeps the plan (it is only known when the statement runs).
PLANS = [
    ("native", "SELECT id FROM t WHERE a IS ?", 7, "IndexKeys(a IN ($1)) via index 1"),
    ("native", "SELECT id FROM t WHERE a IS ?", None, "IndexKeys(a IN ($1)) via index 1"),
    ("native", "SELECT id FROM t WHERE ? IS a", 3, "IndexKeys(a IN ($1)) via index 1"),
    ("native", "SELECT id FROM t WHERE a IS 3", None, "IndexScan(a = 3) via index 1"),
    ("native", "SELECT id FROM t WHERE id IS ?", 4, "PkPoint(id = $1)"),
    ("native", "SELECT id FROM t WHERE b IS ?", "A", "IndexKeys(b IN ($1)) via index 2"),
    ("native", "SELECT id FROM t WHERE b IS 'a'", None, "IndexScan(b = 'a') via index 2"),
    ("native", "SELECT id FROM t WHERE x IS ?", "7", "IndexKeys(x IN ($1)) via index 3"),
    ("native", "SELECT id FROM t WHERE x IS x'37'", None, "IndexKeys(x IN (x'37')) via index 3"),
    ("native", "SELECT id FROM t WHERE n IS ?", "7.0", "IndexKeys(n IN ($1)) via index 4"),
    ("native", "SELECT id FROM t WHERE k IS ?", 2, "IndexScan(k = $1) via index 5"),
    ("native", "SELECT id FROM t WHERE m IS ?", 1, "IndexKeys(m IN ($1)) via index 6"),
    ("native", "SELECT id FROM t WHERE d IS 2 AND a IS 2", None, "IndexScan(d = 2, a = 2) via index 7"),
    ("sqlite", "SELECT id FROM t WHERE a IS ?", "7", "IndexKeys(a IN ($1)) via index 1"),
    ("sqlite", "SELECT id FROM t WHERE a IS 7", None, "IndexKeys(a IN (7)) via index 1"),
    ("sqlite", "SELECT id FROM t WHERE id IS ?", 4, "PkPoint(id = $1)"),
    ("sqlite", "SELECT id FROM t WHERE x IS ?", b"7", "IndexKeys(x IN ($1)) via index 3"),
    ("sqlite", "SELECT id FROM t WHERE n IS ?", 7, "IndexKeys(n IN ($1)) via index 4"),
    ("sqlite", "SELECT id FROM t WHERE m IS ? AND k IS 1", None, "IndexKeys(m IN ($1)) via index 6"),
]
# IS NOT, an IS on an expression, and a comparison under another collation
# than the index's read the table.
SCANS = [
    ("native", "SELECT id FROM t WHERE a IS NOT ?", 7),
    ("native", "SELECT id FROM t WHERE coalesce(a, 0) IS ?", 0),
    ("native", "SELECT id FROM t WHERE b COLLATE BINARY IS ?", "a"),
    ("sqlite", "SELECT id FROM t WHERE x IS NOT ?", 7),
]


# A joined table keyed by an IS on a column that holds no NULL (the rowid,
# u.k), and not on one that may (u.j): an outer NULL there must meet the
# NULLs. (native, join, the joined table's access)
JOINS = [
    (True, "SELECT t.id, u.id FROM t JOIN u ON u.id IS t.a", "PkPoint(id = t.a)"),
    (True, "SELECT t.id, u.id FROM t JOIN u ON u.k IS t.a", "IndexScan(k = t.a) via index 1"),
    (True, "SELECT t.id, u.id FROM t LEFT JOIN u ON u.k IS t.m AND u.j IS ?", "IndexScan(k = t.m) via index 1"),
    (True, "SELECT t.id, u.id FROM t JOIN u ON u.j IS t.a", "FullScan"),
    (True, "SELECT t.id, u.id FROM t LEFT JOIN u ON u.j IS t.d", "FullScan"),
    (False, "SELECT t.id, u.id FROM t JOIN u ON u.k IS t.a", None),
    (False, "SELECT t.id, u.id FROM t LEFT JOIN u ON u.j IS t.a AND u.k IS ?", None),
    # An IS between a typed and an untyped column (or under a collation)
    # the binder spells with `=`: keyed as that `=` is where the joined
    # column holds no NULL, the IS still tested on the rows read; a
    # comparison that converts otherwise than the index orders reads the
    # table.
    (True, "SELECT t.id, v.id FROM t JOIN v ON v.w IS t.b", "IndexScan(w = t.b) via index 1"),
    (True, "SELECT t.id, v.id FROM t LEFT JOIN v ON t.x IS v.s", "FullScan"),
    (False, "SELECT t.id, u.id FROM t JOIN u ON u.k IS t.a", "IndexScan(k = t.a) via index 1"),
    (False, "SELECT t.id, v.id FROM t JOIN v ON v.w IS t.b", "IndexScan(w = t.b) via index 1"),
    (False, "SELECT t.id, v.id FROM t JOIN v ON v.s IS t.x", "IndexScan(s = t.x) via index 2"),
    (False, "SELECT t.id, v.id FROM t LEFT JOIN v ON v.w IS t.a", "FullScan"),
    (False, "SELECT t.id, u.id FROM t JOIN u ON u.k IS t.x", "FullScan"),
]


@pytest.mark.parametrize("native,sql,path", JOINS, ids=[c[1] for c in JOINS])
def test_joined_is_keys_match_sqlite3(pairs, native, sql, path):
    ours, peer = pairs["native" if native else "sqlite"]
    for p in (3, None):
        params = (p,) * sql.count("?")
        same_rows(ours, peer, sql + " ORDER BY 1, 2", params)
        if path is not None:
            text = "\n".join(str(r[0]) for r in ours.execute("EXPLAIN " + sql, params).fetchall())
            steps = [line.strip() for line in text.splitlines() if line.strip().startswith("access:")]
            assert steps[-1] == "access: " + path, text


def access_line(ours, sql, params):
    text = "\n".join(str(r[0]) for r in ours.execute("EXPLAIN " + sql, params).fetchall())
    return next(line.strip() for line in text.splitlines() if line.strip().startswith("access:"))


@pytest.mark.parametrize("kind,sql,param,path", PLANS, ids=[f"{c[0]}: {c[1]} [{c[2]!r}]" for c in PLANS])
def test_is_reads_the_index(pairs, kind, sql, param, path):
    ours, peer = pairs[kind]
    params = () if param is None and "?" not in sql else (param,) * sql.count("?")
    assert access_line(ours, sql, params) == "access: " + path
    same_rows(ours, peer, sql + " ORDER BY id", params)


@pytest.mark.parametrize("kind,sql,param", SCANS, ids=[f"{c[0]}: {c[1]}" for c in SCANS])
def test_other_shapes_read_the_table(pairs, kind, sql, param):
    ours, _ = pairs[kind]
    assert access_line(ours, sql, (param,)) == "access: FullScan"


# Writes choose their rows by the same point reads.
WRITES = [
    ("UPDATE t SET m = 9 WHERE a IS 3", ()),
    ("UPDATE t SET m = 8 WHERE id IS ?", (5,)),
    ("UPDATE t SET m = 7 WHERE id IS ?", (None,)),
    ("DELETE FROM t WHERE b IS 'A'", ()),
    ("DELETE FROM t WHERE k IS ?", (4,)),
    ("DELETE FROM t WHERE a IS ?", (None,)),
]


@pytest.mark.parametrize("kind", ["native", "sqlite"])
def test_writes_by_is_match_sqlite3(tmp_path, kind):
    if kind == "native":
        ours = orvane.connect(str(tmp_path / "w.orvane"))
        peer = sqlite3.connect(":memory:")
        for db in (ours, peer):
            fill(db, typed_rows())
    else:
        base = str(tmp_path / "w.db")
        with sqlite3.connect(base) as seed:
            fill(seed, untyped_rows(), nocase=False)
        seed.close()
        shutil.copy(base, str(tmp_path / "peer.db"))
        ours, peer = orvane.connect(base), sqlite3.connect(str(tmp_path / "peer.db"))
    try:
        for sql, params in WRITES:
            ours.execute(sql, params)
            peer.execute(sql, params)
            same_rows(ours, peer, "SELECT * FROM t ORDER BY id")
    finally:
        ours.close()
        peer.close()
