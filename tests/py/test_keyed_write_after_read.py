"""An UPDATE or DELETE of one row by key (primary key or unique index) writes
the row from where its own read found it, unless the tree changed under
that place in between. Each case is a sequence of statements that would
break a stale place: the same row written twice, a row grown past its
leaf, a savepoint rolled back, a trigger writing the table, a neighbour
deleted, a row moved out of its leaf, a foreign-key cascade, a replace, runs
of keyed writes through executemany. It runs
on a file database and on sqlite3; the table, each index's answers and a
verify of the file must agree."""
import sqlite3

import pytest

import orvane
from verified_pair import agree_through_reopen

SETUP = [
    "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER, u INTEGER, w TEXT)",
    "CREATE UNIQUE INDEX t_u ON t(u)",
    "CREATE INDEX t_v ON t(v)",
    "CREATE TABLE log(n INTEGER PRIMARY KEY, id INTEGER, what TEXT)",
    "CREATE TABLE kid(n INTEGER PRIMARY KEY, pid INTEGER REFERENCES t(id) ON DELETE CASCADE, x TEXT)",
    "CREATE INDEX kid_pid ON kid(pid)",
    # Fixed-width columns in no index: a write by key changes them in the
    # stored row where it lies.
    "CREATE TABLE m(id INTEGER PRIMARY KEY, a INTEGER, r REAL, s TEXT)",
]
ROWS = [(i, i % 7, 10_000 + i, f"w{i}") for i in range(1, 601)]
KIDS = [(n, 100 + n // 3, f"k{n}") for n in range(1, 240)]
MROWS = [(i, i * 3, i / 4, f"s{i}") for i in range(1, 400)]

BIG = "x" * 6000  # larger than a page: the row leaves its leaf
WIDE = "y" * 900  # several of these overfill a leaf

UPD = "UPDATE t SET v = ? WHERE id = ?"
UPD_COMPUTED = "UPDATE t SET v = v + ? WHERE id = ?"
UPD_W = "UPDATE t SET w = ? WHERE id = ?"
UPD_BY_U = "UPDATE t SET v = v + ? WHERE u = ?"
DEL = "DELETE FROM t WHERE id = ?"
DEL_BY_U = "DELETE FROM t WHERE u = ?"
SEL = "SELECT * FROM t WHERE id = ?"
REPLACE = "INSERT OR REPLACE INTO t VALUES (?, ?, ?, ?)"
KID_UPD = "UPDATE kid SET x = ? WHERE n = ?"
MANY = "many"  # the parameters are a list of parameter lists for executemany
UPSERT = "INSERT INTO t VALUES (?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET v = excluded.v, w = excluded.w"

CASES = [
    ("update then update of the same row", [(UPD, (5, 300)), (UPD_COMPUTED, (2, 300)), (UPD, (9, 300))]),
    ("update then delete of the same row", [(UPD_COMPUTED, (1, 300)), (DEL, (300,))]),
    ("delete then update of the deleted row", [(DEL, (300,)), (UPD, (1, 300)), (UPD_BY_U, (1, 10_300))]),
    ("rows grown past their leaf split it", [(UPD_W, (WIDE, i)) for i in range(200, 212)]
     + [(UPD_COMPUTED, (1, i)) for i in range(200, 212)] + [(DEL, (i,)) for i in range(201, 212, 2)]),
    ("a neighbour deleted before each write", [s for i in range(100, 140, 2) for s in
                                                [(DEL, (i,)), (UPD_COMPUTED, (3, i + 1)), (DEL, (i + 1,))]]),
    ("neighbours deleted down to a merge", [(DEL, (i,)) for i in range(100, 180)]
     + [(UPD_COMPUTED, (1, 180)), (DEL, (181,)), (UPD_BY_U, (1, 10_182))]),
    ("by unique index", [(UPD_BY_U, (4, 10_050)), (DEL_BY_U, (10_051,)), (UPD_BY_U, (4, 10_050)),
                         (DEL_BY_U, (10_050,))]),
    ("a row moved out of its leaf and back", [(UPD_W, (BIG, 400)), (UPD_COMPUTED, (1, 400)), (UPD_W, ("s", 400)),
                                              (UPD_COMPUTED, (1, 400)), (UPD_W, (BIG, 401)), (DEL, (401,))]),
    ("upserts over read rows", [(UPSERT, (20, 1, 20_020, "a")), (UPSERT, (20, 2, 20_020, WIDE)),
                                (UPSERT, (21, 3, 20_021, BIG)), (UPSERT, (700, 4, 20_700, "n")), (DEL, (21,))]),
    ("a savepoint rolled back between read and write", [
        (SEL, (250,)), ("SAVEPOINT a", ()), *[(UPD_W, (WIDE, i)) for i in range(240, 260)], (DEL, (249,)),
        ("ROLLBACK TO a", ()), ("RELEASE a", ()), (UPD_COMPUTED, (1, 250)), (DEL, (251,)),
        ("SAVEPOINT b", ()), (UPD_COMPUTED, (1, 250)), ("ROLLBACK TO b", ()), (DEL, (250,)),
        # Writes found by a scan, with a read by key's place from before the
        # rollback still kept.
        (SEL, (252,)), ("SAVEPOINT c", ()), *[(UPD_W, (WIDE, i)) for i in range(252, 258)],
        ("ROLLBACK TO c", ()), ("DELETE FROM t WHERE w = ?", ("w252",)),
        (SEL, (253,)), ("SAVEPOINT d", ()), (DEL, (254,)), ("ROLLBACK TO d", ()),
        ("UPDATE t SET v = v + 1 WHERE w = ?", ("w253",))]),
    # The triggers write rows beside the one being written, never that row
    # itself (which sqlite3 leaves undefined).
    ("a trigger writing the table between read and write", [
        ("CREATE TRIGGER grow BEFORE UPDATE ON t WHEN (NEW.v > 1000) BEGIN "
         "UPDATE t SET w = '" + WIDE + "' WHERE id BETWEEN OLD.id + 1 AND OLD.id + 8; "
         "DELETE FROM t WHERE id = OLD.id - 3; END", ()),
        ("CREATE TRIGGER gone BEFORE DELETE ON t BEGIN "
         "INSERT INTO log(id, what) VALUES (OLD.id, 'gone'); "
         "UPDATE t SET w = '" + WIDE + "' WHERE id = OLD.id + 1; DELETE FROM t WHERE id = OLD.id + 2; END", ()),
        (UPD, (2000, 320)), (UPD_COMPUTED, (2000, 330)), (DEL, (340,)), (DEL_BY_U, (10_350,)), (UPD, (1, 341))]),
    # A parent's delete reads its children through their index and deletes
    # each found there; a child read by key is written after.
    ("foreign-key cascades between reads and writes", [
        (KID_UPD, (WIDE, 40)), (DEL, (113,)), (KID_UPD, ("a", 41)), (DEL, (114,)), (KID_UPD, (WIDE, 42)),
        *[(DEL, (i,)) for i in range(120, 150, 3)], (KID_UPD, ("b", 100)), ("DELETE FROM kid WHERE n = ?", (101,))]),
    # A replace reads the rows its new row collides with (by key and by a
    # unique index), deletes them, and stores the new row.
    ("replaces over rows read by key and by a unique index", [
        (REPLACE, (30, 1, 10_031, "r")), (UPD_COMPUTED, (1, 30)), (REPLACE, (32, 2, 10_032, WIDE)),
        (REPLACE, (33, 3, 10_040, BIG)), (DEL_BY_U, (10_040,)), (REPLACE, (34, 4, 10_035, "r")),
        (UPD_BY_U, (2, 10_035))]),
    ("runs of keyed writes through executemany", [
        ((MANY, UPD_COMPUTED), [(1, i) for i in (60, 61, 60, 900, 62)]),
        ((MANY, DEL), [(i,) for i in (63, 63, 64, 901)]),
        ((MANY, UPSERT), [(i, 9, 30_000 + i, WIDE) for i in (65, 66, 65, 902)]),
        ((MANY, UPD_W), [(BIG, 67), ("s", 67), (WIDE, 68)]),
        ((MANY, DEL_BY_U), [(10_000 + i,) for i in (67, 68, 69)])]),
    # One row by key whose changed columns are rewritten in place, and the
    # shapes beside it: a key naming no row, a NULL or text key, a filter
    # left over after the key, a row too big for its leaf.
    ("rows by key changed where they lie", [
        ("UPDATE m SET a = ? WHERE id = ?", (7, 50)), ("UPDATE m SET a = a + ?, r = r * 2 WHERE id = ?", (1, 50)),
        ("UPDATE m SET a = ? WHERE id = ?", (7, 5000)), ("UPDATE m SET a = ? WHERE id = ?", (7, None)),
        ("UPDATE m SET a = ? WHERE id = ?", (8, "51")), ("UPDATE m SET r = ? WHERE id = ?", ("2.5", 52)),
        ("UPDATE m SET a = ? WHERE id = ?", (None, 54)),
        ("UPDATE m SET a = ? WHERE id = ? AND s = ?", (9, 55, "s55")),
        ("UPDATE m SET a = ? WHERE id = ? AND s = ?", (9, 56, "no")),
        ("UPDATE m SET s = ? WHERE id = ?", (BIG, 57)), ("UPDATE m SET a = a + ? WHERE id = ?", (1, 57)),
        ("UPDATE m SET a = ? WHERE id = ?", (1, 58)), ("DELETE FROM m WHERE id = ?", (58,)),
        ("UPDATE m SET a = ? WHERE id = ?", (2, 58)), ("UPDATE m SET a = a + ? WHERE id = ?", (1, 59)),
        ("UPDATE m SET a = a + ? WHERE id = ?", (1, 59)),
        # The rows' layout after the table gained a column ahead of the
        # writes that change it in place.
        ("ALTER TABLE m ADD COLUMN z INTEGER", ()), ("UPDATE m SET z = ? WHERE id = ?", (4, 60)),
        ("UPDATE m SET a = ?, z = ? WHERE id = ?", (5, 6, 61)), ("UPDATE m SET r = ? WHERE id = ?", (0.5, 60))]),
    ("an after trigger writing the row read", [
        ("CREATE TRIGGER again AFTER UPDATE ON t WHEN (NEW.v < 100) BEGIN "
         "UPDATE t SET v = NEW.v + 100, w = '" + WIDE + "' WHERE id = NEW.id; END", ()),
        (UPD, (5, 310)), (UPD_COMPUTED, (1, 310)), (DEL, (310,))]),
]


def fill(conn):
    conn.execute("PRAGMA foreign_keys = ON")
    for stmt in SETUP:
        conn.execute(stmt)
    conn.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", ROWS)
    conn.executemany("INSERT INTO kid VALUES (?, ?, ?)", KIDS)
    conn.executemany("INSERT INTO m VALUES (?, ?, ?, ?)", MROWS)
    conn.commit()


def state(conn):
    out = {"rows": conn.execute("SELECT * FROM t ORDER BY id").fetchall(),
           "log": conn.execute("SELECT * FROM log ORDER BY n").fetchall(),
           "kid": conn.execute("SELECT * FROM kid ORDER BY n").fetchall(),
           "m": conn.execute("SELECT *, typeof(a), typeof(r) FROM m ORDER BY id").fetchall(),
           "m_cols": [d[0] for d in conn.execute("SELECT * FROM m").description]}
    out["u"] = [(u, conn.execute("SELECT id FROM t WHERE u = ?", (u,)).fetchall()) for u in range(10_000, 10_700, 7)]
    out["v"] = {v: conn.execute("SELECT id FROM t WHERE v = ? ORDER BY id", (v,)).fetchall()
                for (v,) in conn.execute("SELECT DISTINCT v FROM t").fetchall()}
    return out


def run(conn, statements):
    for sql, params in statements:
        if isinstance(sql, tuple):
            conn.executemany(sql[1], params)
        else:
            conn.execute(sql, params)


@pytest.mark.parametrize("mode", ["autocommit", "transaction"])
@pytest.mark.parametrize("statements", [pytest.param(s, id=name) for name, s in CASES])
def test_keyed_writes_agree_with_sqlite(tmp_path, statements, mode):
    doc = tmp_path / "t.toml"
    doc.write_text(f'[database]\npath = "{tmp_path / "t.data"}"\nsize_mb = 4\n')
    path = str(doc)
    ours = orvane.connect(path)
    theirs = sqlite3.connect(":memory:")
    try:
        for conn in (ours, theirs):
            fill(conn)
        for conn in (ours, theirs):
            if mode != "autocommit":
                conn.execute("BEGIN")
                # Written first: the leaves the statements read are copies.
                conn.execute("UPDATE t SET v = v + 1 WHERE id % 3 = 0")
            # Savepoints want an open transaction on both sides.
            if mode == "autocommit" and any(isinstance(sql, str) and sql.startswith("SAVEPOINT") for sql, _ in statements):
                conn.execute("BEGIN")
            run(conn, statements)
            conn.commit()
        ours = agree_through_reopen(path, ours, theirs, state)
    finally:
        ours.close()
        theirs.close()
