"""CREATE INDEX over a table that already holds rows builds the index from
its entries put in key order. Each case fills a table in shuffled order with
values whose key bytes tie over long prefixes, are shorter than a word, hold
NUL bytes or come near the longest key, builds the index, and reads it back in
order, by equality and by range against sqlite3; the file must verify."""
import random
import sqlite3

import pytest

import orvane

ROWS = 3000


def texts(rng):
    # Long shared prefixes, short keys, NUL bytes and prefixes of each other.
    pool = ["", "a", "a\0", "a\0b", "ab", "abcdefg", "abcdefgh", "abcdefgh\0", "abcdefghi", "abcdefgh" * 3]
    return [rng.choice(pool) if rng.random() < 0.3 else "shared-prefix-%06d" % rng.randrange(ROWS)
            for _ in range(ROWS)]


CASES = [
    ("integers", lambda rng: [rng.randrange(-2**63, 2**63) if rng.random() < 0.5 else rng.randrange(-50, 50)
                              for _ in range(ROWS)]),
    ("reals", lambda rng: [rng.choice([0.0, -1.5, 1e300, -1e-300]) if rng.random() < 0.2 else rng.uniform(-1e6, 1e6)
                           for _ in range(ROWS)]),
    ("texts", texts),
    ("long texts", lambda rng: ["%s-%05d" % ("x" * rng.choice([10, 400, 900]), rng.randrange(300))
                                for _ in range(ROWS)]),
    ("blobs", lambda rng: [bytes(rng.randrange(256) for _ in range(rng.randrange(12))) for _ in range(ROWS)]),
    ("nulls and mixed kinds", lambda rng: [rng.choice([None, 1, 1.5, "1", b"1", -7, "", None]) for _ in range(ROWS)]),
]


def fill(conn, values, rng):
    conn.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v, w INTEGER)")
    rows = [(i, v, i % 7) for i, v in enumerate(values)]
    rng.shuffle(rows)
    for row in rows:
        conn.execute("INSERT INTO t VALUES (?, ?, ?)", row)


def answers(conn, values, unique):
    probes = sorted({v for v in values[:40] if v is not None}, key=repr)
    out = [conn.execute("SELECT v, id FROM t WHERE v IS NOT NULL ORDER BY v, id").fetchall(),
           conn.execute("SELECT id FROM t WHERE v IS NULL ORDER BY id").fetchall()]
    for p in probes:
        out.append(conn.execute("SELECT id FROM t WHERE v = ? ORDER BY id", (p,)).fetchall())
        out.append(conn.execute("SELECT v, id FROM t WHERE v > ? ORDER BY v, id LIMIT 25", (p,)).fetchall())
        out.append(conn.execute("SELECT count(*) FROM t WHERE v <= ?", (p,)).fetchall())
    if unique:
        out.append(conn.execute("SELECT v FROM t ORDER BY v DESC LIMIT 30").fetchall())
    return [[tuple(r) for r in rows] for rows in out]


@pytest.mark.parametrize("make", [pytest.param(m, id=name) for name, m in CASES])
@pytest.mark.parametrize("partial", [False, True], ids=["whole", "partial"])
def test_a_built_index_answers_as_sqlite(tmp_path, make, partial):
    values = make(random.Random(40))
    where = " WHERE w <> 3" if partial else ""
    doc = tmp_path / "db.toml"
    doc.write_text(f'[database]\npath = "{tmp_path / "db.data"}"\nsize_mb = 64\n')
    db = orvane.Database(str(doc))
    ours = orvane.connect(str(tmp_path / "db.data"))
    theirs = sqlite3.connect(":memory:")
    try:
        for conn in (ours, theirs):
            fill(conn, values, random.Random(41))
            conn.execute("CREATE INDEX t_v ON t(v)" + where)
            conn.commit()
        assert answers(ours, values, False) == answers(theirs, values, False)
        ours.close()
        db.verify()
    finally:
        theirs.close()


UNIQUE_CASES = [
    ("distinct integers", list(range(-ROWS, ROWS, 2)), True),
    ("distinct texts sharing prefixes", ["abcdefgh%05d" % i for i in range(ROWS)] + ["abcdefg", "abcdefgh", "a\0"],
     True),
    ("one pair of equal texts far apart", ["k%05d" % i for i in range(ROWS)] + ["k00007"], False),
    ("equal texts after a shared word", ["abcdefgh-x", "abcdefgh-y", "abcdefgh-x"], False),
    ("NULLs repeat", [None, None, 1, 2, None], True),
]


@pytest.mark.parametrize("values,builds", [pytest.param(v, b, id=name) for name, v, b in UNIQUE_CASES])
def test_a_built_unique_index_refuses_what_sqlite_refuses(tmp_path, values, builds):
    ours = orvane.connect(str(tmp_path / "db.data"))
    theirs = sqlite3.connect(":memory:")
    try:
        outcome = []
        for conn, error in ((ours, orvane.IntegrityError), (theirs, sqlite3.IntegrityError)):
            fill(conn, values, random.Random(42))
            conn.commit()
            try:
                conn.execute("CREATE UNIQUE INDEX t_v ON t(v)")
                conn.commit()
                outcome.append("built")
            except error:
                conn.rollback()
                outcome.append("refused")
        assert outcome == ["built" if builds else "refused"] * 2
        assert answers(ours, values, builds) == answers(theirs, values, builds)
    finally:
        ours.close()
        theirs.close()


# A build stops at the first entry, in the table's order, whose key is too
# long or already taken; the error names that entry's key length.
REFUSALS = [
    ("a long key before a repeat", ["k", "x" * 1500, "x" * 2500, "k"], True, "encoded key is 1502 bytes (max 976)"),
    ("a repeat before a long key", ["k", "k", "x" * 1500], True, "UNIQUE violation: t.v"),
    ("the later long key sorts first", ["b" * 1200, "a" * 2000], False, "encoded key is 1211 bytes (max 976)"),
    ("the earlier long key is longer", ["b" * 2000, "a" * 1200], True, "encoded key is 2002 bytes (max 976)"),
]


@pytest.mark.parametrize("values,unique,message", [pytest.param(v, u, m, id=name) for name, v, u, m in REFUSALS])
def test_a_refused_build_names_the_first_entry_it_could_not_take(tmp_path, values, unique, message):
    conn = orvane.connect(str(tmp_path / "db.data"))
    try:
        conn.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v)")
        conn.executemany("INSERT INTO t VALUES (?, ?)", list(enumerate(values, start=1)))
        conn.commit()
        with pytest.raises(orvane.Error) as refused:
            conn.execute(f"CREATE {'UNIQUE ' if unique else ''}INDEX t_v ON t(v)")
        assert message in str(refused.value)
        conn.rollback()
        assert conn.execute("SELECT count(*) FROM t WHERE v = 'k'").fetchall() == [(values.count("k"),)]
    finally:
        conn.close()
