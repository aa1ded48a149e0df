"""How a join step pairs rows, against Python's sqlite3 on the same rows:
hashed on every column equality of the step in either table order, and
with the step table's own conditions tested on its rows as they are read.
No column has an index, so every join reads its inner table once; a work
budget far below the nested loop's candidate pairs (rows x rows) but above
the rows read plus the rows joined shows that the pairs were cut down."""
import random
import sqlite3

import pytest

import native_config

import orvane

BUDGET = 3000  # the nested loop of p x q alone is 70 x 80 = 5,600 pairs


def rows(rng, n):
    def v(k):
        return None if rng.random() < 0.1 else rng.randint(1, k)
    return [(v(6), v(5), rng.choice(["x", "y", "X", None]), rng.randint(1, 9)) for _ in range(n)]


@pytest.fixture(scope="module")
def engines(tmp_path_factory):
    db = native_config.runtime_database(tmp_path_factory.mktemp("hash_joins"), f"max_work_rows = {BUDGET}")
    lite = sqlite3.connect(":memory:")
    rng = random.Random(40)
    for name, n in (("p", 70), ("q", 80), ("s", 40)):
        ddl = f"CREATE TABLE {name} (a INTEGER, b INTEGER, c TEXT COLLATE NOCASE, v INTEGER)"
        db.query(ddl)
        lite.execute(ddl)
        data = rows(rng, n)
        values = ", ".join("(" + ", ".join("NULL" if x is None else repr(x) for x in r) + ")" for r in data)
        db.query(f"INSERT INTO {name} VALUES {values}")
        lite.execute(f"INSERT INTO {name} VALUES {values}")
    return db, lite


def cell(v):
    """`v` as an SQL literal."""
    return "NULL" if v is None else repr(v)


def on_both(db, lite, statements):
    """Runs `statements` on both engines and answers them."""
    for sql in statements:
        db.query(sql)
        lite.execute(sql)
    return db, lite


def same_rows(engines, sql):
    db, lite = engines
    assert sorted(db.query(sql), key=repr) == sorted(lite.execute(sql).fetchall(), key=repr)


@pytest.mark.parametrize("sql", [
    "SELECT p.v, q.v FROM p JOIN q ON q.a = p.a AND q.b = p.b",
    "SELECT p.v, q.v FROM q JOIN p ON q.a = p.a AND q.b = p.b",
    "SELECT p.v, q.v FROM p JOIN q ON p.b = q.b AND q.a = p.a AND q.c = p.c",
    # Written as a comma list: the join-order pass moves the equalities out
    # of ON and back into the step.
    "SELECT p.v, q.v FROM q, p WHERE p.a = q.a AND p.b = q.b AND q.v > 2",
    "SELECT p.v, q.v FROM q JOIN p ON 1 WHERE p.a = q.a AND q.b = p.b",
    # Conjuncts that are no column equality stay in ON.
    "SELECT p.v, q.v FROM p JOIN q ON q.a = p.a AND q.v < p.v AND q.b = p.b",
    "SELECT p.v, q.v FROM p JOIN q ON q.a = p.a AND q.b = p.b AND q.c IS NOT NULL",
    "SELECT p.a, p.b, q.v FROM p LEFT JOIN q ON q.a = p.a AND q.b = p.b",
    "SELECT p.v, q.v, s.v FROM p JOIN q ON q.a = p.a AND q.b = p.b JOIN s ON s.b = q.b AND s.c = p.c",
    "SELECT count(*), sum(q.v) FROM s JOIN q ON q.b = s.b AND q.a = s.a",
])
def test_joins_on_several_equalities_hash_and_match_sqlite(engines, sql):
    same_rows(engines, sql)


@pytest.mark.parametrize("sql", [
    "SELECT p.v, q.v FROM p JOIN q ON q.v = 3 AND q.b < p.b",
    "SELECT p.v, q.v FROM p JOIN q ON q.b < p.b AND q.v IN (2, 7) AND q.c = 'x'",
    "SELECT p.v, q.v FROM p, q WHERE q.c = 'x' AND q.v IN (1, 2) AND p.b > q.b",
    "SELECT p.v, q.v FROM q, p WHERE p.v = 5 AND q.v = 3 AND p.b <> q.b",
    # Under a LEFT JOIN the condition in ON still only decides which rows
    # pair: a row of p without a partner is kept, NULL-extended.
    "SELECT p.v, q.v FROM p LEFT JOIN q ON q.v = 2 AND q.a <> p.a",
    "SELECT p.v, q.v FROM p LEFT JOIN q ON q.a IS NULL AND q.b > p.b WHERE p.v < 5",
    # Under a FULL JOIN a row of q failing its own condition is still
    # part of the result.
    "SELECT p.v, q.v FROM p FULL JOIN q ON q.v = 2 AND q.a = p.a",
    "SELECT p.v, q.v, s.v FROM p JOIN q ON q.v = 4 AND q.b < p.b JOIN s ON s.v = 1 AND s.a <> q.a",
])
def test_a_steps_own_conditions_sift_its_rows_before_pairing(engines, sql):
    same_rows(engines, sql)


@pytest.fixture(scope="module")
def sqlite_file(tmp_path_factory):
    """The same kind of joins over a SQLite-format file through the DB-API:
    columns compare under their affinity, across storage classes."""
    tmp = tmp_path_factory.mktemp("hash_joins_file")
    con = orvane.connect(str(tmp / "j.db"))
    lite = sqlite3.connect(":memory:")
    rng = random.Random(41)
    mixed = [1, 2, 2.0, "2", "1", 3.5, None, "a", "A", "a ", b"1"]
    texts = ["a", "A", "b", "1", "2.0", None]
    for name, n in (("m", 60), ("k", 70)):
        ddl = f"CREATE TABLE {name} (i INTEGER, n NUMERIC, t TEXT, r REAL, x, v INTEGER)"
        data = [(rng.choice(mixed), rng.choice(mixed), rng.choice(texts), rng.choice(mixed), rng.choice(mixed),
                 k) for k in range(n)]
        for c in (con, lite):
            c.execute(ddl)
            c.executemany(f"INSERT INTO {name} VALUES (?, ?, ?, ?, ?, ?)", data)
            c.commit()
    return con, lite


@pytest.mark.parametrize("sql", [
    "SELECT m.v, k.v FROM m JOIN k ON k.i = m.i AND k.t = m.t",
    "SELECT m.v, k.v FROM k JOIN m ON k.n = m.n AND m.r = k.r",
    "SELECT m.v, k.v FROM m JOIN k ON k.x = m.x AND k.i = m.n",
    "SELECT m.v, k.v FROM m JOIN k ON k.t = m.r AND k.x = m.i",
    "SELECT m.v, k.v FROM m, k WHERE m.t = k.t AND m.x = k.n",
    "SELECT m.v, k.v FROM m LEFT JOIN k ON k.r = m.r AND k.n = m.i",
    "SELECT m.v, k.v FROM m JOIN k ON k.t = m.i AND k.r = m.x",
])
def test_hashed_keys_compare_as_the_condition_does(sqlite_file, sql):
    con, lite = sqlite_file
    assert sorted(con.execute(sql).fetchall(), key=repr) == sorted(lite.execute(sql).fetchall(), key=repr)


@pytest.fixture(scope="module")
def keyed_engines(tmp_path_factory):
    """An outer side of 399 rows over a table of 100 looked up by its whole
    two-column primary key: large enough for the step to read the table
    once and hash it instead of looking each outer row up."""
    db = native_config.runtime_database(tmp_path_factory.mktemp("keyed_joins"))
    lite = sqlite3.connect(":memory:")
    rng = random.Random(3)
    outer = ", ".join(f"({i}, {rng.randint(1, 20)}, {rng.randint(1, 5)}, '{rng.choice('ab')}')" for i in range(1, 400))
    inner = ", ".join(f"({x}, {y}, '{rng.choice('ab')}')" for x in range(1, 21) for y in range(1, 6))
    return on_both(db, lite, ("CREATE TABLE h (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, t TEXT)",
                              "CREATE TABLE k (x INTEGER, y INTEGER, v TEXT, PRIMARY KEY (x, y))",
                              f"INSERT INTO h VALUES {outer}", f"INSERT INTO k VALUES {inner}"))


@pytest.mark.parametrize("sql", [
    # Part of the key is a constant: hashing on the other equality alone
    # let every x and y through.
    "SELECT h.id, k.x, k.y FROM h JOIN k ON k.x = h.a AND k.y = 3 AND k.v = h.t",
    "SELECT h.id, k.x, k.y FROM h JOIN k ON k.x = h.a AND k.y = h.b",
    "SELECT h.id, k.x, k.y FROM h JOIN k ON k.x = h.a AND k.y = h.b AND k.v = h.t",
])
def test_a_keyed_step_read_once_keeps_its_whole_key(keyed_engines, sql):
    same_rows(keyed_engines, sql)


CELLS = 4000  # the rows held while joining: far below every joined row


@pytest.fixture(scope="module")
def fan_out_engines(tmp_path_factory):
    """Each of 300 rows of f meets 3 rows of g on `k` (no index: a hash
    join), and each row of g 10 of e's on `w`; the joined rows (900 of 4
    values, or over a thousand of 6) would hold far more cells than the
    limit allows."""
    db = native_config.runtime_database(tmp_path_factory.mktemp("fan_out"), f"max_join_cells = {CELLS}")
    lite = sqlite3.connect(":memory:")
    f = ", ".join(f"({i}, {i % 7})" for i in range(1, 301))
    g = ", ".join(f"({i % 300 + 1}, {i % 11 if i % 13 else 'NULL'})" for i in range(900))
    e = ", ".join(f"({i % 11}, {i})" for i in range(110))
    return on_both(db, lite, ("CREATE TABLE f (k INTEGER, v INTEGER)", "CREATE TABLE g (k INTEGER, w INTEGER)",
                              "CREATE TABLE e (w INTEGER, z INTEGER)",
                              f"INSERT INTO f VALUES {f}", f"INSERT INTO g VALUES {g}", f"INSERT INTO e VALUES {e}"))


@pytest.mark.parametrize("sql", [
    "SELECT count(*), sum(f.v), sum(g.w) FROM f JOIN g ON g.k = f.k",
    "SELECT f.v, count(*), max(g.w) FROM f JOIN g ON g.k = f.k GROUP BY f.v",
    "SELECT count(g.w), min(f.k) FROM f LEFT JOIN g ON g.k = f.k AND g.w > 3",
    # The condition over both tables is tested on each joined row first.
    "SELECT count(*), sum(g.w) FROM f, g WHERE g.k = f.k AND g.w < f.v",
    "SELECT g.w, count(*), sum(e.z) FROM f JOIN g ON g.k = f.k JOIN e ON e.w = g.w WHERE f.v = 1 GROUP BY g.w",
    "SELECT count(*) FROM f JOIN g ON g.k = f.k GROUP BY f.v HAVING count(*) > 120",
])
def test_an_aggregate_folds_joined_rows_as_they_are_made(fan_out_engines, sql):
    same_rows(fan_out_engines, sql)


def test_rows_of_the_same_join_still_count_against_the_limit(fan_out_engines):
    db, _ = fan_out_engines
    with pytest.raises(Exception, match="max_join_cells"):
        db.query("SELECT f.v, g.w FROM f JOIN g ON g.k = f.k")


@pytest.fixture(scope="module")
def wide_engines(tmp_path_factory):
    """An outer table wider than any statement reads (the aggregates decode
    only the columns they use) joined to one with up to four rows a key,
    some unmatched by a step's own condition, with NULLs in every column."""
    db = native_config.runtime_database(tmp_path_factory.mktemp("wide_join"))
    lite = sqlite3.connect(":memory:")
    rng = random.Random(41)

    def cell(k):
        return "NULL" if rng.random() < 0.1 else repr(k)
    w = ", ".join(f"({cell(rng.randint(1, 60))}, {cell(rng.randint(1, 9))}, {cell(rng.choice(['ab', 'c', 'de']))}, "
                  f"{cell(rng.uniform(-5, 5))}, {cell(rng.randint(1, 3))})" for _ in range(400))
    g = ", ".join(f"({cell(rng.randint(1, 50))}, {cell(rng.randint(1, 9))}, {cell(rng.choice(['x', 'yy']))})"
                  for _ in range(150))
    return on_both(db, lite, ("CREATE TABLE w (k INTEGER, c INTEGER, t TEXT, r REAL, d INTEGER)",
                              "CREATE TABLE g2 (k INTEGER, w INTEGER, s TEXT)",
                              f"INSERT INTO w VALUES {w}", f"INSERT INTO g2 VALUES {g}"))


@pytest.mark.parametrize("sql", [
    "SELECT count(*), sum(w.c), max(w.t), sum(g2.w) FROM w JOIN g2 ON g2.k = w.k",
    "SELECT count(*), sum(g2.w) FROM g2 JOIN w ON w.k = g2.k",
    # Columns read only by a FILTER clause, HAVING, a grouping expression,
    # the condition over both rows or an expression of several columns.
    "SELECT sum(g2.w) FILTER (WHERE w.c > 4), count(*) FILTER (WHERE w.t = 'c') FROM w JOIN g2 ON g2.k = w.k",
    "SELECT w.d, count(*) FROM w JOIN g2 ON g2.k = w.k GROUP BY w.d HAVING max(w.c) > 8",
    "SELECT length(w.t), count(*), total(w.r) FROM w JOIN g2 ON g2.k = w.k GROUP BY length(w.t)",
    "SELECT count(*), sum(w.c * g2.w) FROM w JOIN g2 ON g2.k = w.k WHERE g2.w < w.c OR w.t = g2.s",
    "SELECT g2.s, w.t, count(*) FROM w JOIN g2 ON g2.k = w.k GROUP BY g2.s, w.t",
    # LEFT joins: an outer row without a match comes after rows with
    # matches, and its step columns are NULL, not the last match's.
    "SELECT count(*), count(g2.w), sum(g2.w), count(g2.s), sum(w.c) FROM w LEFT JOIN g2 ON g2.k = w.k",
    "SELECT w.d, count(g2.w), max(g2.s), sum(w.c) FROM w LEFT JOIN g2 ON g2.k = w.k AND g2.w > 6 GROUP BY w.d",
    "SELECT count(*), sum(coalesce(g2.w, 100)), count(w.t) FROM w LEFT JOIN g2 ON g2.k = w.k WHERE w.c < 5",
    "SELECT count(*), sum(a.c), sum(b.w), sum(c2.c) FROM w a JOIN g2 b ON b.k = a.k JOIN w c2 ON c2.k = b.w",
])
def test_an_aggregate_over_a_join_reads_the_columns_it_uses(wide_engines, sql):
    db, lite = wide_engines
    got = sorted(db.query(sql), key=repr)
    want = sorted(lite.execute(sql).fetchall(), key=repr)
    assert len(got) == len(want)
    for a, b in zip(got, want):
        assert a == pytest.approx(b) if all(isinstance(x, (int, float)) or x is None for x in a) else a == b


@pytest.fixture(scope="module")
def looked_up_engines(tmp_path_factory):
    """Steps looked up by the outer row's value through an index or a
    primary key on text, real and integer columns, from an outer side too
    small to switch to a hash (60 rows) and from one large enough (600)."""
    db = native_config.runtime_database(tmp_path_factory.mktemp("looked_up"))
    lite = sqlite3.connect(":memory:")
    rng = random.Random(44)

    def outer(n):
        return ", ".join(f"({i}, {cell(rng.choice(['k0', 'k1', 'k2', 'K1', 'zz', None]))}, "
                         f"{cell(rng.choice([0.5, 1.5, 2.0, -0.0, None]))}, {cell(rng.choice([1, 2, 3, None]))})"
                         for i in range(1, n + 1))
    inner = ", ".join(f"({i}, {cell(rng.choice(['k0', 'k1', 'k2', None]))}, "
                      f"{cell(rng.choice([0.5, 1.5, 2.0, 0.0, None]))}, {i % 7})" for i in range(1, 41))
    keyed = ", ".join(f"('{t}', {w})" for w, t in enumerate(['k0', 'k1', 'k2', 'k3']))
    return on_both(db, lite, ("CREATE TABLE small (id INTEGER PRIMARY KEY, t TEXT, r REAL, n INTEGER)",
                              "CREATE TABLE big (id INTEGER PRIMARY KEY, t TEXT, r REAL, n INTEGER)",
                              "CREATE TABLE ix (id INTEGER PRIMARY KEY, t TEXT, r REAL, w INTEGER)",
                              "CREATE INDEX ix_t ON ix(t)", "CREATE INDEX ix_r ON ix(r)",
                              "CREATE TABLE pk (t TEXT PRIMARY KEY, w INTEGER)",
                              f"INSERT INTO small VALUES {outer(60)}", f"INSERT INTO big VALUES {outer(600)}",
                              f"INSERT INTO ix VALUES {inner}", f"INSERT INTO pk VALUES {keyed}"))


@pytest.mark.parametrize("outer", ["small", "big"])
@pytest.mark.parametrize("sql", [
    "SELECT count(*), sum(ix.w) FROM {o} o JOIN ix ON ix.t = o.t",
    "SELECT o.t, count(*), sum(ix.w) FROM {o} o JOIN ix ON ix.t = o.t GROUP BY o.t",
    "SELECT count(*), sum(ix.w), total(o.r) FROM {o} o JOIN ix ON ix.r = o.r",
    "SELECT count(*), sum(pk.w) FROM {o} o JOIN pk ON pk.t = o.t",
    "SELECT count(*), count(ix.w), sum(o.n) FROM {o} o LEFT JOIN ix ON ix.t = o.t",
    "SELECT count(*), sum(ix.w) FROM {o} o JOIN ix ON ix.t = o.t AND ix.w > o.n",
    "SELECT o.id, ix.id FROM {o} o JOIN ix ON ix.t = o.t",
    "SELECT count(*), sum(pk.w), sum(ix.w) FROM {o} o JOIN ix ON ix.t = o.t JOIN pk ON pk.t = o.t",
])
def test_a_step_looked_up_by_the_outer_row_matches_sqlite(looked_up_engines, sql, outer):
    same_rows(looked_up_engines, sql.format(o=outer))


@pytest.mark.parametrize("sql", [
    "SELECT count(*), sum(b.w) FROM a JOIN b ON b.t = a.t",
    "SELECT a.t, count(*), max(b.w) FROM a JOIN b ON b.t = a.t GROUP BY a.t",
    "SELECT count(*), count(b.w) FROM a LEFT JOIN b ON b.t = a.t",
])
def test_a_step_looked_up_inside_a_write_transaction_matches_sqlite(tmp_path, sql):
    """Rows not committed yet are read through the transaction, whole."""
    got = {}
    for mod in (orvane, sqlite3):
        con = mod.connect(str(tmp_path / mod.__name__))
        con.execute("CREATE TABLE a (id INTEGER PRIMARY KEY, t TEXT)")
        con.execute("CREATE TABLE b (id INTEGER PRIMARY KEY, t TEXT, w INTEGER)")
        con.execute("CREATE INDEX b_t ON b(t)")
        con.commit()
        con.executemany("INSERT INTO a VALUES (?, ?)", [(i, f"k{i % 7}" if i % 9 else None) for i in range(50)])
        con.executemany("INSERT INTO b VALUES (?, ?, ?)", [(i, f"k{i % 5}", i) for i in range(20)])
        got[mod] = sorted(con.execute(sql).fetchall(), key=repr)
        con.close()
    assert got[orvane] == got[sqlite3]


@pytest.mark.parametrize("sql", [
    "SELECT count(*), sum(pk.w) FROM small o JOIN pk ON 1",
    "SELECT count(*), sum(pk.w) FROM big o JOIN pk ON 0",
    "SELECT count(*), count(pk.w) FROM small o LEFT JOIN pk ON NULL",
    "SELECT count(*), count(pk.w), sum(o.n) FROM big o LEFT JOIN pk ON 'x'",
    "SELECT count(*), sum(pk.w) FROM small o JOIN pk ON '1'",
    "SELECT o.id, pk.t FROM small o LEFT JOIN pk ON 0.0",
])
def test_a_constant_condition_answers_every_pair_alike(looked_up_engines, sql):
    same_rows(looked_up_engines, sql)


@pytest.fixture(scope="module")
def probed_engines(tmp_path_factory):
    """A few outer rows (o.id <= 12) over larger inner tables, each read by
    one index lookup per outer row: keys that find several rows, one, none
    or a NULL, one after another, so every lookup reuses what the one
    before it held."""
    db = native_config.runtime_database(tmp_path_factory.mktemp("probed"))
    lite = sqlite3.connect(":memory:")
    rng = random.Random(51)

    def values(rows):
        return ", ".join("(" + ", ".join(cell(v) for v in r) + ")" for r in rows)

    def key(top, repeats):
        return rng.choice([rng.randint(1, top), None] + [rng.randint(1, top)] * repeats)

    outer = [(i, key(70, 5), rng.choice([1, 2, None]), rng.choice([f"s{rng.randint(1, 90)}", None]))
             for i in range(1, 61)]
    inner = [(i, key(60, 7), rng.choice([2, 1, None]), rng.choice([f"s{rng.randint(1, 80)}", None]), i)
             for i in range(1, 401)]
    cover = [(key(60, 1),) for _ in range(300)]
    return on_both(db, lite, ("CREATE TABLE o (id INTEGER PRIMARY KEY, k INTEGER, j INTEGER, s TEXT)",
                              "CREATE TABLE m (id INTEGER PRIMARY KEY, k INTEGER, j INTEGER, s TEXT, w INTEGER)",
                              "CREATE INDEX m_k ON m(k)", "CREATE INDEX m_kj ON m(k, j)", "CREATE INDEX m_s ON m(s)",
                              "CREATE UNIQUE INDEX m_w ON m(w)",
                              # Its index holds every column: entries answer alone.
                              "CREATE TABLE c (k INTEGER)", "CREATE INDEX c_k ON c(k)",
                              "CREATE TABLE e (id INTEGER PRIMARY KEY, k INTEGER)",
                              f"INSERT INTO o VALUES {values(outer)}", f"INSERT INTO m VALUES {values(inner)}",
                              f"INSERT INTO c VALUES {values(cover)}"))


@pytest.mark.parametrize("sql", [
    "SELECT o.id, m.id, m.s FROM o, m WHERE m.k = o.k AND o.id <= 12",
    "SELECT o.id, m.id FROM o, m WHERE m.k = o.k AND m.j = o.j AND o.id <= 12",
    "SELECT o.id, m.id, m.w FROM o, m WHERE m.s = o.s AND o.id <= 12",
    # A unique index: one row or none.
    "SELECT o.id, m.id, m.s FROM o, m WHERE m.w = o.k AND o.id <= 12",
    # The step's own conditions drop some of the rows a lookup found, and
    # conditions on both tables some of the pairs.
    "SELECT o.id, m.id FROM o, m WHERE m.k = o.k AND m.w % 3 = 0 AND o.id <= 12",
    "SELECT o.id, m.id FROM o, m WHERE m.k = o.k AND m.id > o.id * 20 AND o.id <= 12",
    "SELECT o.id, m.id, m.s FROM o LEFT JOIN m ON m.k = o.k AND m.s > 's5' WHERE o.id <= 12",
    "SELECT o.id, c.k FROM o, c WHERE c.k = o.k AND o.id <= 12",
    "SELECT o.id, m.id, c.k FROM o, m, c WHERE m.k = o.k AND c.k = m.j + 10 AND o.id <= 12",
])
def test_a_step_looked_up_row_by_row_keeps_nothing_of_the_last_lookup(probed_engines, sql):
    db, _ = probed_engines
    assert "index nested loop" in str(db.query("EXPLAIN " + sql))
    same_rows(probed_engines, sql)


@pytest.mark.parametrize("sql", [
    "SELECT e.id, m.id FROM e JOIN m ON m.s = 'x' AND m.k = e.k",
    "SELECT e.id, c.k FROM e LEFT JOIN c ON c.k = e.k",
    "SELECT o.id, c.k FROM o JOIN c ON c.k = o.k WHERE o.id < 0",
    # A FULL join still hands on its inner side's rows, all unmatched.
    "SELECT e.id, c.k FROM e FULL JOIN c ON c.k = e.k",
    "SELECT e.id, c.k FROM e RIGHT JOIN c ON c.k = e.k",
    "SELECT e.id, m.id, c.k FROM e JOIN m ON m.k = e.k FULL JOIN c ON c.k = m.j",
    "SELECT count(*), count(c.k) FROM e LEFT JOIN m ON m.k = e.k FULL JOIN c ON c.k = m.j",
])
def test_a_join_with_no_outer_rows_left(probed_engines, sql):
    same_rows(probed_engines, sql)


@pytest.mark.parametrize("sql, answer", [
    # No row of `a` passes its filter: `b` is never read, so its 60 rows are
    # never charged against the budget of 50.
    ("SELECT a.x, b.y FROM a JOIN b ON b.y < a.x WHERE a.x > 100", []),
    ("SELECT count(*) FROM a LEFT JOIN b ON b.y < a.x WHERE a.x > 100", [(0,)]),
    # Rows of `a` left: `b` is read for them and the budget stops it.
    ("SELECT a.x, b.y FROM a JOIN b ON b.y < a.x", None),
])
def test_a_join_whose_outer_side_is_empty_charges_no_inner_rows(tmp_path, sql, answer):
    db = native_config.runtime_database(tmp_path, "max_work_rows = 50")
    db.query("CREATE TABLE a (x INTEGER)")
    db.query("CREATE TABLE b (y INTEGER)")
    db.query("INSERT INTO a VALUES " + ", ".join(f"({i})" for i in range(5)))
    db.query("INSERT INTO b VALUES " + ", ".join(f"({i})" for i in range(60)))
    if answer is None:
        with pytest.raises(orvane.OperationalError, match="runtime budget exceeded"):
            db.query(sql)
    else:
        assert db.query(sql) == answer
