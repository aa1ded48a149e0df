"""Random range conditions on untyped indexed columns against sqlite3: every
declared type of a SQLite file and native `any` columns, values of mixed
classes (huge integers, floats near 2^53, infinities, texts that look like
numbers, blobs, NULLs), DESC and two-column indexes with NULLs in the later
part, NOCASE indexes, both ways round, in reads ordered with a LIMIT, joins,
subqueries and writes, committed and inside a transaction that changed rows.
Each seed builds its own schema and rows; a failure names the seed."""
import os
import random
import shutil
import sqlite3

import pytest

import orvane
from sql_literal import literal

VALUES = [None, 0, -0.0, 5, 5.0, 5.5, -5, 7, 3.0, "5", " 5", "5 ", "5e0", "0x5", "-0", "5.0", "7", "", "a", "A",
          "a ", "abc", "1e999", "-inf", "9223372036854775807", b"", b"5", b"a", 2**63 - 1, -2**63, 2**63 - 2,
          float(2**63), -float(2**63), 2**53, 2**53 + 1, float(2**53), float(2**53) + 2, 1e300, -1e300,
          float("inf"), float("-inf")]
TYPES = ["INTEGER", "REAL", "TEXT", "NUMERIC", "", "BLOB", "INT", "VARCHAR(5)", "DOUBLE", "BOOLEAN"]
OPS = ["<", "<=", ">", ">="]


def sqlite_file_pair(rng, d):
    types = [rng.choice(TYPES) for _ in range(4)]
    schema = ["CREATE TABLE m(id INTEGER PRIMARY KEY, " + ", ".join(f"c{i} {t}" for i, t in enumerate(types)) + ")"]
    for k in range(rng.randint(1, 3)):
        parts = rng.sample(range(4), rng.randint(1, 2))
        # An index under NOCASE: its reads must leave ranges to the filter.
        schema.append(f"CREATE INDEX ix{k} ON m(" +
                      ", ".join(f"c{p}{' COLLATE NOCASE' if rng.random() < 0.2 else ''}"
                                f"{' DESC' if rng.random() < 0.3 else ''}" for p in parts) + ")")
    path = os.path.join(d, "m.db")
    peer = sqlite3.connect(path)
    for s in schema:
        peer.execute(s)
    peer.executemany("INSERT INTO m VALUES (?, ?, ?, ?, ?)",
                     [(i,) + tuple(rng.choice(VALUES) for _ in range(4)) for i in range(1, rng.randint(5, 60))])
    peer.commit()
    peer.close()
    shutil.copy(path, os.path.join(d, "peer.db"))
    return 4, orvane.connect(path), sqlite3.connect(os.path.join(d, "peer.db"))


def native_pair(rng, d):
    not_null = [rng.random() < 0.3 for _ in range(3)]
    ours = orvane.connect(os.path.join(d, "m.orvane"))
    peer = sqlite3.connect(":memory:")
    cols = [f"c{i}{' NOT NULL' if nn else ''}" for i, nn in enumerate(not_null)]
    ours.execute("CREATE TABLE m(id int64 PRIMARY KEY, " + ", ".join(c.replace(f"c{i}", f"c{i} any", 1)
                                                                    for i, c in enumerate(cols)) + ")")
    peer.execute("CREATE TABLE m(id INTEGER PRIMARY KEY, " + ", ".join(cols) + ")")
    for k in range(rng.randint(1, 3)):
        parts = rng.sample(range(3), rng.randint(1, 2))
        index = f"CREATE INDEX ix{k} ON m(" + ", ".join(f"c{p}{' DESC' if rng.random() < 0.3 else ''}"
                                                       for p in parts) + ")"
        ours.execute(index)
        peer.execute(index)
    rows = []
    for i in range(1, rng.randint(5, 60)):
        rows.append((i,) + tuple(rng.choice([v for v in VALUES if v is not None]) if nn else rng.choice(VALUES)
                                 for nn in not_null))
    for db in (ours, peer):
        db.executemany("INSERT INTO m VALUES (?, ?, ?, ?)", rows)
        db.commit()
    return 3, ours, peer


def condition(rng, c, ncol, params, table=""):
    def value():
        v = rng.choice(VALUES)
        if rng.random() < 0.5:
            params.append(v)
            return "?"
        return literal(v)

    return rng.choice([
        lambda: f"{c} {rng.choice(OPS)} {value()}",
        lambda: f"{value()} {rng.choice(OPS)} {c}",
        lambda: f"{c} BETWEEN {value()} AND {value()}",
        lambda: f"{c} {rng.choice(OPS[2:])} {value()} AND {c} {rng.choice(OPS[:2])} {value()}",
        lambda: f"{c} {rng.choice(OPS)} {value()} AND {table}c{rng.randrange(ncol)} = {value()}",
    ])()


def statement(rng, ncol):
    """(statement, parameters, whether rows come in a defined order, a write)."""
    params = []
    c, other = f"c{rng.randrange(ncol)}", f"c{rng.randrange(ncol)}"
    shape = rng.randrange(7)
    w = condition(rng, f"m.{c}" if shape == 4 else c, ncol, params, "m." if shape == 4 else "")
    if shape == 0:
        return f"SELECT id FROM m WHERE {w}", params, False, False
    if shape == 1:
        return f"SELECT count(*) FROM m WHERE {w}", params, False, False
    if shape in (2, 3):
        by = c if shape == 2 else other
        return (f"SELECT id, {by} FROM m WHERE {w} ORDER BY {by}{rng.choice(['', ' DESC'])}, id "
                f"LIMIT {rng.randint(1, 5)}", params, True, False)
    if shape == 4:
        return f"SELECT a.id, m.id FROM m AS a JOIN m ON m.{c} > a.{other} WHERE {w}", params, False, False
    if shape == 5:
        return f"SELECT id FROM m WHERE id IN (SELECT id FROM m WHERE {w})", params, False, False
    if rng.random() < 0.5:
        return f"DELETE FROM m WHERE {w}", params, False, True
    # (A NULL into a NOT NULL column is refused before any row is read.)
    v = rng.choice([v for v in VALUES if v is not None])
    return f"UPDATE m SET {rng.choice([c, other])} = {literal(v)} WHERE {w}", params, False, True


def change_rows(rng, ncol, dbs):
    for _ in range(rng.randint(1, 6)):
        c, v, i = rng.randrange(ncol), rng.choice(VALUES), rng.randint(1, 70)
        for sql, args in ((f"UPDATE m SET c{c} = ? WHERE id = ?", (v, i)),
                          (f"INSERT OR REPLACE INTO m(id, c{c}) VALUES (?, ?)", (i + 100, v)),
                          ("DELETE FROM m WHERE id = ?", (rng.randint(1, 70),))):
            outcomes = []
            for db in dbs:
                try:
                    db.execute(sql, args)
                    outcomes.append(None)
                except (orvane.Error, sqlite3.Error) as e:
                    outcomes.append(type(e).__name__)
            assert (outcomes[0] is None) == (outcomes[1] is None), (sql, args, outcomes)


def answers(db, sql, params, ordered):
    rows = db.execute(sql, params).fetchall()
    return [repr(r) for r in rows] if ordered else sorted(map(repr, rows))


@pytest.mark.parametrize("kind", ["sqlite", "native"])
@pytest.mark.parametrize("seed", range(12))
def test_random_ranges_match_sqlite3(tmp_path, kind, seed):
    rng = random.Random(seed * 2 + (kind == "native"))
    ncol, ours, peer = (sqlite_file_pair if kind == "sqlite" else native_pair)(rng, str(tmp_path))
    try:
        for in_transaction in (False, True):
            if in_transaction:
                change_rows(rng, ncol, (ours, peer))
            for _ in range(40):
                sql, params, ordered, write = statement(rng, ncol)
                if write:
                    ours.execute(sql, params)
                    peer.execute(sql, params)
                    sql, params, ordered = "SELECT * FROM m", [], False
                got, want = answers(ours, sql, params, ordered), answers(peer, sql, params, ordered)
                assert got == want, (seed, in_transaction, sql, params)
    finally:
        ours.rollback()
        peer.rollback()
        ours.close()
        peer.close()
