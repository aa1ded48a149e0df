"""Joins of three and four tables whose rows go on to an aggregate or, with
no join-cell limit, straight to the projection: the rows a step makes for
the next one are held only in the columns read after that step. Each
answer is compared with Python's sqlite3 on the same rows; the join-cell
budget still counts every column of the rows held, as its message shows."""
import random
import sqlite3

import pytest

import native_config
from sql_literal import literal


TABLES = {
    # The fact table: more than 256 rows, so keyed steps may be hashed, and
    # more than a block of held rows (1,024).
    "f": ("CREATE TABLE f (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c INTEGER, v INTEGER, w REAL, t TEXT)", 1300),
    "d1": ("CREATE TABLE d1 (id INTEGER PRIMARY KEY, g INTEGER, name TEXT)", 40),
    "d2": ("CREATE TABLE d2 (id INTEGER PRIMARY KEY, h INTEGER, label TEXT)", 30),
    # k is no key: a step on it pairs a row with several.
    "d3": ("CREATE TABLE d3 (k INTEGER, m REAL, note TEXT)", 25),
}


def make_rows(rng, name, n):
    def maybe(v):
        return None if rng.random() < 0.08 else v
    if name == "f":
        return [(i, maybe(rng.randrange(45)), maybe(rng.randrange(33)), maybe(rng.randrange(12)),
                 rng.randrange(-50, 50), round(rng.uniform(0, 10), 2), maybe(rng.choice(["p", "q", "r"])))
                for i in range(1, n + 1)]
    if name == "d3":
        return [(maybe(rng.randrange(12)), round(rng.uniform(0, 10), 2), ["p", "q", "x", "n"][i % 4]) for i in range(n)]
    return [(i, rng.randrange(5), maybe(f"{name}-{i % 7}")) for i in range(n)]


def fill(run):
    """The same rows every call (one seed), so each engine fills its own copy."""
    rng = random.Random(41)
    for name, (ddl, n) in TABLES.items():
        run(ddl)
        data = make_rows(rng, name, n)
        values = ", ".join("(" + ", ".join("NULL" if v is None else repr(v) for v in r) + ")" for r in data)
        run(f"INSERT INTO {name} VALUES {values}")


# Each fixture fills itself: a worker may run one test of this module alone.
@pytest.fixture(scope="module")
def lite():
    conn = sqlite3.connect(":memory:")
    fill(conn.execute)
    return conn


@pytest.fixture(scope="module")
def limited(tmp_path_factory):
    """The default join-cell limit: joined rows go to aggregates."""
    db = native_config.runtime_database(tmp_path_factory.mktemp("limited"))
    fill(db.query)
    return db


@pytest.fixture(scope="module")
def unlimited(tmp_path_factory):
    """No join-cell limit: joined rows also go straight to projections."""
    db = native_config.runtime_database(tmp_path_factory.mktemp("unlimited"), "max_join_cells = 0")
    fill(db.query)
    return db


STAR = "FROM f JOIN d1 ON d1.id = f.a JOIN d2 ON d2.id = f.b"

AGGREGATES = [
    f"SELECT d1.g, d2.h, count(*), sum(f.v) {STAR} GROUP BY d1.g, d2.h",
    "SELECT d1.g, d2.h, count(*), sum(f.v) FROM d2 JOIN f ON f.b = d2.id JOIN d1 ON d1.id = f.a GROUP BY 1, 2",
    # A text column of the middle step as the group.
    f"SELECT d1.name, count(*), max(f.t) {STAR} GROUP BY d1.name",
    # The last step reads a first-table column (w) nothing after it reads.
    f"SELECT d3.note, count(*), sum(f.v) {STAR} JOIN d3 ON d3.k = f.c AND d3.m < f.w GROUP BY d3.note",
    # A filter over columns of two steps, and a step that pairs a row with several.
    f"SELECT count(*), max(d3.m), min(d2.label) {STAR} JOIN d3 ON d3.k = f.c WHERE d1.g + d2.h > 4",
    "SELECT count(*), count(d1.id), sum(f.v) FROM f LEFT JOIN d1 ON d1.id = f.a JOIN d2 ON d2.id = f.b",
    "SELECT d2.h, count(*), count(d1.name) FROM f JOIN d2 ON d2.id = f.b LEFT JOIN d1 ON d1.id = f.a "
    "AND d1.g > 1 GROUP BY d2.h",
    f"SELECT count(*) {STAR} JOIN d3 ON d3.k = f.c",
    f"SELECT d1.g, sum(f.v * d2.h) {STAR} GROUP BY d1.g HAVING count(*) > 20 ORDER BY 2 DESC",
    "SELECT d3.note, sum(f.v) FROM d3 JOIN f ON f.c = d3.k JOIN d1 ON d1.id = f.a GROUP BY d3.note",
    # Texts and reals of the held rows as hash keys.
    f"SELECT d3.k, count(*), sum(f.v) {STAR} JOIN d3 ON d3.note = f.t GROUP BY d3.k",
    "SELECT count(*), sum(f.v), max(d3.m) FROM f JOIN d3 ON d3.k = f.c AND d3.note = f.t",
    "SELECT count(*), sum(d1.g) FROM f JOIN d1 ON d1.id = f.a JOIN f f2 ON f2.w = f.w AND f2.id <> f.id",
]

ROWS = [
    f"SELECT f.id, d1.name, d2.label {STAR}",
    f"SELECT f.id, f.t, d3.note {STAR} JOIN d3 ON d3.k = f.c AND d3.m > f.w WHERE d1.g <> d2.h",
    "SELECT d1.id, f.v, d2.h FROM d1 JOIN f ON f.a = d1.id LEFT JOIN d2 ON d2.id = f.b AND d2.h < 3",
]


@pytest.mark.parametrize("sql", AGGREGATES)
def test_aggregates_over_joins(limited, lite, sql):
    assert sorted(limited.query(sql), key=repr) == sorted(lite.execute(sql).fetchall(), key=repr)


@pytest.mark.parametrize("sql", AGGREGATES + ROWS)
def test_joins_without_a_cell_limit(unlimited, lite, sql):
    assert sorted(unlimited.query(sql), key=repr) == sorted(lite.execute(sql).fetchall(), key=repr)


# The star join holds f's 1,300 rows (7 columns each) and then the 1,069
# rows of its first step (10 columns each); every column of them counts
# against the limit, however few the step keeps. Below about 9,220 cells
# the first step is not hashed.
@pytest.mark.parametrize("limit, error", [
    (9099, 'runtime budget exceeded: 9100 live joined cells > limit 9099 while evaluating rows held by a join '
           'over "f"'),
    (9200, '9210 live joined cells > limit 9200 while evaluating nested-loop join with "d1"'),
    (10689, '10690 live joined cells > limit 10689 while evaluating hash join with "d1"'),
    (10690, None),
])
def test_the_cell_budget_counts_whole_rows(tmp_path, limit, error):
    db = native_config.runtime_database(tmp_path, f"max_join_cells = {limit}")
    lite = sqlite3.connect(":memory:")
    fill(db.query)
    fill(lite.execute)
    sql = f"SELECT d1.g, count(*) {STAR} GROUP BY d1.g"
    if error is None:
        assert sorted(db.query(sql)) == sorted(lite.execute(sql).fetchall())
        return
    with pytest.raises(Exception) as err:
        db.query(sql)
    assert error in str(err.value)


# The work budget names the step it stops in, by the method that runs:
# the star join's steps are hashed, a join on `<` pairs row by row.
@pytest.mark.parametrize("limit, sql, error", [
    (1400, f"SELECT d1.g, count(*) {STAR} GROUP BY d1.g", '1401 work-rows > limit 1400 while evaluating hash join '
                                                          'with "d1"'),
    (2500, f"SELECT d1.g, count(*) {STAR} GROUP BY d1.g", '2501 work-rows > limit 2500 while evaluating hash join '
                                                          'with "d2"'),
    (300, "SELECT count(*) FROM d3 JOIN d1 ON d1.g < d3.k", '301 work-rows > limit 300 while evaluating nested-loop '
                                                            'join with "d1"'),
])
def test_the_work_budget_names_the_join_step(tmp_path, limit, sql, error):
    db = native_config.runtime_database(tmp_path, f"max_work_rows = {limit}\nmax_join_cells = 0")
    fill(db.query)
    with pytest.raises(Exception) as err:
        db.query(sql)
    assert error in str(err.value)


# Values of every width the first table's held rows keep them in: integers
# on both sides of each byte count, reals (-0.0 among them), texts and
# blobs, NULLs.
HELD_VALUES = [None, 0, 1, -1, 7, -8, 8, 127, 128, -129, 255, 256, 2**31, -2**31, 2**55, 2**56 - 1, 2**56,
               -2**56, 2**62, 2**63 - 1, -2**63, 0.0, -0.0, 0.5, -1.5, 1e308, -5e-324, "", "a", "é" * 40, "x" * 3000,
               b"", b"\x00\xff"]


@pytest.fixture(scope="module")
def held(tmp_path_factory):
    """f: 1,300 rows (two blocks of held rows) whose x and y run through
    HELD_VALUES; k names a row of d (every one), m a row of e or none. hv
    holds each of HELD_VALUES once: too few rows for a keyed step to be
    hashed."""
    db = native_config.runtime_database(tmp_path_factory.mktemp("held"), "max_join_cells = 0")
    lite = sqlite3.connect(":memory:")
    n = len(HELD_VALUES)
    rows = [(i, i % 40, HELD_VALUES[i % n], HELD_VALUES[(i * 7) % n], i % 60 if i % 3 else None,
             ["p", "q", None][i % 3]) for i in range(1, 1301)]
    ddl = ["CREATE TABLE f (id INTEGER PRIMARY KEY, k INTEGER, x, y, m INTEGER, t TEXT)",
           "CREATE TABLE d (id INTEGER PRIMARY KEY, g INTEGER)",
           "CREATE TABLE e (id INTEGER PRIMARY KEY, h TEXT)",
           "CREATE TABLE s (name TEXT, w INTEGER)",
           "CREATE TABLE hv (id INTEGER PRIMARY KEY, v)"]
    inserts = ["INSERT INTO f VALUES " + ", ".join("(" + ", ".join(map(literal, r)) + ")" for r in rows),
               "INSERT INTO d VALUES " + ", ".join(f"({i}, {i % 6})" for i in range(40)),
               "INSERT INTO e VALUES " + ", ".join(f"({i}, 'e{i}')" for i in range(0, 60, 2)),
               "INSERT INTO s VALUES ('p', 1), ('q', 2), ('q', 3)",
               "INSERT INTO hv VALUES " + ", ".join(f"({i}, {literal(v)})" for i, v in enumerate(HELD_VALUES))]
    for sql in ddl + inserts:
        db.query(sql)
        lite.execute(sql)
    return db, lite


@pytest.mark.parametrize("sql", [
    "SELECT f.id, f.x, f.y, d.g FROM f JOIN d ON d.id = f.k",
    "SELECT f.id, f.x, d.g FROM d JOIN f ON f.k = d.id",
    # Rows of e's step held for d's: e pairs only some rows.
    "SELECT f.id, f.y, e.h, d.g FROM f JOIN e ON e.id = f.m JOIN d ON d.id = f.k",
    "SELECT f.id, f.x, e.h FROM f LEFT JOIN e ON e.id = f.m",
    # A text key read back from the held rows; a key with two rows.
    "SELECT f.id, f.x, s.w FROM f JOIN s ON s.name = f.t",
    "SELECT f.id, f.y, s.w, d.g FROM f JOIN d ON d.id = f.k JOIN s ON s.name = f.t",
    # Looked up row by row.
    "SELECT hv.id, hv.v, f.x FROM hv JOIN f ON f.id = hv.id",
    "SELECT hv.id, hv.v, e.h FROM hv LEFT JOIN e ON e.id = hv.id",
])
def test_held_rows_give_back_every_value(held, sql):
    db, lite = held
    assert sorted(map(repr, db.query(sql))) == sorted(map(repr, lite.execute(sql).fetchall()))
