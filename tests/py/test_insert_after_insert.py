"""A one-row INSERT writes the leaf the insert before it into the same table
kept, when the path to it still stands and its key falls inside that leaf's
range (a rowid or a counter past the last key); anything else descends.
Each case runs INSERT statements one by one with writes between them that
take that leaf away or make it the wrong one: neighbours deleted down to a
merge, the last rows deleted, a savepoint rolled back, the leaf split, keys
inside the table or below its first, another table written, a row that
leaves its leaf, a refused insert, a commit. It runs on a file database and
on sqlite3; the tables, the index's answers and a verify of the file must
agree."""
import sqlite3

import pytest

import orvane
from verified_pair import agree_through_reopen

SETUP = [
    "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER, w TEXT)",
    "CREATE INDEX t_v ON t(v)",
    "CREATE TABLE o(n INTEGER PRIMARY KEY, x TEXT)",
]
ROWS = [(i, i % 7, f"w{i}") for i in range(1, 801, 2)]

WIDE = "y" * 900  # several of these overfill a leaf
BIG = "x" * 6000  # larger than a page: the row leaves its leaf

INS = "INSERT INTO t VALUES (?, ?, ?)"
INS_AUTO = "INSERT INTO t(v, w) VALUES (?, ?)"
INS_O = "INSERT INTO o VALUES (?, ?)"
DEL = "DELETE FROM t WHERE id = ?"
DEL_FROM = "DELETE FROM t WHERE id >= ?"
UPD_W = "UPDATE t SET w = ? WHERE id = ?"


def appends(lo, hi, w="a"):
    return [(INS, (i, i % 5, f"{w}{i}")) for i in range(lo, hi)]


CASES = [
    ("appends past the last key", appends(900, 1200)),
    ("appends taking rowids", [(INS_AUTO, (i % 5, f"r{i}")) for i in range(300)]),
    ("appends that split the last leaf again and again", appends(900, 960, WIDE)),
    ("keys into the gaps between appends", [s for i in range(900, 960) for s in
                                            [(INS, (i, 1, "a")), (INS, (i - 899, 2, "g"))]]),
    ("keys below the first between appends", [(DEL_FROM, (1,))] + [s for i in range(50) for s in
                                                                    [(INS, (1000 + i, 1, "a")), (INS, (-i, 2, "b"))]]),
    ("another table written between appends", [s for i in range(900, 1000) for s in
                                               [(INS, (i, 1, "a")), (INS_O, (i, "o")), (INS_O, (-i, "p"))]]),
    ("the last rows deleted between appends", [s for i in range(900, 1000, 4) for s in
                                               [*appends(i, i + 4), (DEL_FROM, (i + 2,))]]),
    ("neighbours deleted down to a merge", appends(900, 940) + [(DEL, (i,)) for i in range(700, 939)]
     + appends(940, 980)),
    ("the last row grown out of its leaf and back", appends(900, 910) + [(UPD_W, (BIG, 909))]
     + appends(910, 915) + [(UPD_W, ("s", 914)), (UPD_W, (WIDE, 913))] + appends(915, 930)),
    ("a refused insert between appends", appends(900, 905) + [(INS, (904, 0, "dup"))] + appends(905, 910)),
    ("a savepoint rolled back under the kept leaf", appends(900, 920) + [
        ("SAVEPOINT a", ()), *appends(920, 980, WIDE), ("ROLLBACK TO a", ()), ("RELEASE a", ()),
        *appends(920, 940), ("SAVEPOINT b", ()), (DEL_FROM, (930,)), ("ROLLBACK TO b", ()),
        *appends(940, 950), ("SAVEPOINT c", ()), *appends(950, 955), ("RELEASE c", ()), *appends(955, 960)]),
    ("a commit between appends", appends(900, 950) + [("COMMIT", ()), ("BEGIN", ())] + appends(950, 1000)),
]


def fill(conn):
    for stmt in SETUP:
        conn.execute(stmt)
    conn.executemany("INSERT INTO t VALUES (?, ?, ?)", ROWS)
    conn.commit()


def state(conn):
    out = {"t": conn.execute("SELECT * FROM t ORDER BY id").fetchall(),
           "o": conn.execute("SELECT * FROM o ORDER BY n").fetchall()}
    out["v"] = {v: conn.execute("SELECT id FROM t WHERE v = ? ORDER BY id", (v,)).fetchall() for v in range(8)}
    return out


def run(conn, statements):
    errors = []
    for sql, params in statements:
        try:
            conn.execute(sql, params)
        except (orvane.IntegrityError, sqlite3.IntegrityError) as e:
            errors.append((sql, params, type(e).__name__))
    return errors


@pytest.mark.parametrize("statements", [pytest.param(s, id=name) for name, s in CASES])
def test_inserts_agree_with_sqlite(tmp_path, statements):
    doc = tmp_path / "t.toml"
    doc.write_text(f'[database]\npath = "{tmp_path / "t.data"}"\nsize_mb = 8\n')
    path = str(doc)
    ours = orvane.connect(path, isolation_level=None)
    theirs = sqlite3.connect(":memory:", isolation_level=None)
    try:
        for conn in (ours, theirs):
            fill(conn)
        outcomes = []
        for conn in (ours, theirs):
            conn.execute("BEGIN")
            # Written first: the leaves the statements write are copies.
            conn.execute("UPDATE t SET v = v + 1 WHERE id % 3 = 0")
            outcomes.append(run(conn, statements))
            conn.execute("COMMIT")
        assert [(sql, params) for sql, params, _ in outcomes[0]] == [(sql, params) for sql, params, _ in outcomes[1]]
        ours = agree_through_reopen(path, ours, theirs, state)
    finally:
        ours.close()
        theirs.close()
