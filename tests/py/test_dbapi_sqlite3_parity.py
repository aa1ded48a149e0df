"""What a cursor shows after a statement, side by side with sqlite3 on the
same script: the result's column names, rowcount as rows are fetched, and
the value of a Python aggregate."""
import sqlite3

import pytest

import orvane

SETUP = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)",
    "CREATE TABLE u (id INTEGER PRIMARY KEY, tid INTEGER, name TEXT)",
    "CREATE TABLE e (id INTEGER PRIMARY KEY, name TEXT)",
    "INSERT INTO t VALUES (1, 'a'), (2, 'b')",
    "INSERT INTO u VALUES (1, 1, 'x'), (2, 2, 'y')",
]


class Concat:
    """Starts from '' so that a finalize without rows would say ''."""

    def __init__(self):
        self.text = ""

    def step(self, value):
        self.text += str(value)

    def finalize(self):
        return self.text


def opened(mod):
    conn = mod.connect(":memory:")
    conn.create_aggregate("concat", 1, Concat)
    for sql in SETUP:
        conn.execute(sql)
    conn.commit()
    return conn




QUERIES = [
    "SELECT t.name, u.name FROM t JOIN u ON u.tid = t.id ORDER BY t.id",
    "SELECT * FROM t JOIN u ON u.tid = t.id ORDER BY t.id",
    "SELECT t.name AS n, u.tid FROM t JOIN u ON u.tid = t.id ORDER BY n",
    "SELECT x.name FROM t AS x JOIN u AS y ON y.tid = x.id ORDER BY x.id",
    "SELECT concat(name) FROM e",
    "SELECT concat(name), count(*) FROM e",
    "SELECT concat(name) FROM t WHERE id > 5",
    "SELECT concat(name) FROM t",
]


@pytest.mark.parametrize("sql", QUERIES)
def test_names_and_values_follow_sqlite3(sql):
    lite, orv = opened(sqlite3), opened(orvane)
    want = lite.execute(sql)
    got = orv.execute(sql)
    assert [d[0] for d in got.description] == [d[0] for d in want.description]
    assert got.fetchall() == want.fetchall()


def test_row_by_name_after_a_join():
    conn = opened(orvane)
    conn.row_factory = orvane.Row
    row = conn.execute("SELECT t.name, u.tid FROM t JOIN u ON u.tid = t.id WHERE t.id = 2").fetchone()
    assert (row["name"], row["tid"]) == ("b", 2)


# (statement, how its rows are fetched)
RETURNING = [
    ("INSERT INTO e (id, name) VALUES (5, 'p'), (6, 'q'), (7, 'r') RETURNING id", "one-by-one"),
    ("UPDATE t SET name = name || '!' RETURNING id, name", "all"),
    ("DELETE FROM u WHERE id > 100 RETURNING id", "all"),
    ("DELETE FROM u RETURNING id", "iterate"),
]


@pytest.mark.parametrize("sql,how", RETURNING)
def test_rowcount_of_returning_is_known_once_fetched(sql, how):
    seen = []
    for mod in (sqlite3, orvane):
        cur = opened(mod).execute(sql)
        counts = [cur.rowcount]
        if how == "all":
            cur.fetchall()
        elif how == "iterate":
            for _ in cur:
                counts.append(cur.rowcount)
        else:
            while cur.fetchone() is not None:
                counts.append(cur.rowcount)
        counts.append(cur.rowcount)
        seen.append(counts)
    assert seen[1] == seen[0]


def register_both(name, fn):
    sqlite3.register_converter(name, fn)
    orvane.register_converter(name, fn)


@pytest.fixture
def converters():
    register_both("UP", lambda b: b.upper())
    register_both("PAIR", lambda b: tuple(float(x) for x in b.split(b";")))
    yield
    for mod in (sqlite3, orvane):
        mod.converters.pop("UP", None)
        mod.converters.pop("PAIR", None)


# (detect_types flags, query)
DETECT = [
    (0, 'SELECT p, s AS "x [UP]" FROM c'),
    (1, "SELECT p, s, n FROM c"),
    (1, "SELECT p FROM c WHERE id = 1"),
    (1, "SELECT c.p, d.p FROM c JOIN c AS d ON d.id = c.id"),
    (2, 'SELECT p, s AS "x [UP]", n AS "k [up]" FROM c'),
    (3, 'SELECT p, s AS "x [UP]", n AS "k [nobody]", e FROM c'),
    (3, "SELECT p FROM c WHERE p IS NULL"),
    # A column under an alias keeps its declared type; an expression has none.
    (1, "SELECT p AS q, (e) AS f, c.p AS g FROM c ORDER BY q"),
    (1, "SELECT d.p AS q, c.n AS m FROM c JOIN c AS d ON d.id = c.id"),
    (1, "SELECT DISTINCT e AS f FROM c"),
    (1, "SELECT p || '' AS q, coalesce(e, p) AS f FROM c"),
    (3, 'SELECT p AS "q [UP]", p AS r FROM c'),
]


@pytest.mark.parametrize("flags,sql", DETECT)
def test_detect_types_applies_converters_as_sqlite3(converters, flags, sql):
    got = []
    for mod in (sqlite3, orvane):
        conn = mod.connect(":memory:", detect_types=flags)
        conn.execute("CREATE TABLE c (id INTEGER PRIMARY KEY, p PAIR, s TEXT, n INTEGER, e PAIR)")
        conn.execute("INSERT INTO c VALUES (1, '1;2', 'abc', 5, NULL), (2, NULL, 'd', 6, '3;4')")
        cur = conn.execute(sql)
        got.append(([d[0] for d in cur.description], cur.fetchall()))
    assert got[1] == got[0]


def test_factory_makes_the_connection_of_that_class():
    class Tagged(orvane.Connection):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.seen = (args, sorted(kwargs))

    conn = orvane.connect(":memory:", factory=Tagged, timeout=2.0)
    assert type(conn) is Tagged
    assert conn.seen[0] == (":memory:",)
    assert "timeout" in conn.seen[1] and "factory" in conn.seen[1]
    assert conn.execute("SELECT 1").fetchall() == [(1,)]
    with pytest.raises(TypeError, match="factory must be a subclass of orvane.Connection"):
        orvane.connect(":memory:", factory=dict)


class Holder:
    """A converted value a row can be hung on, making a cycle through it."""

    def __init__(self, raw):
        self.raw = raw
        self.row = None


def cycle_through_rows(mod, how):
    """Hangs each fetched row on its own converted item, drops every other
    reference and collects: a weak reference tells whether the cycle went."""
    import gc
    import weakref
    kwargs = {"detect_types": 1} if how == "converter" else {}
    conn = mod.connect(":memory:", **kwargs)
    if how == "text_factory":
        conn.text_factory = Holder
    conn.execute("CREATE TABLE h (id INTEGER PRIMARY KEY, v HOLD)")
    conn.execute("INSERT INTO h VALUES (1, 'a'), (2, 'b')")
    rows = conn.execute("SELECT v, id FROM h").fetchall()
    gc.collect()
    refs = []
    for row in rows:
        row[0].row = row
        refs.append(weakref.ref(row[0]))
    del row, rows
    conn.close()
    gc.collect()
    return [r() is None for r in refs]


@pytest.mark.parametrize("how", ["converter", "text_factory"])
def test_a_cycle_through_a_converted_row_is_collected_as_in_sqlite3(how):
    register_both("HOLD", Holder)
    try:
        got = {mod.__name__: cycle_through_rows(mod, how) for mod in (sqlite3, orvane)}
    finally:
        for mod in (sqlite3, orvane):
            mod.converters.pop("HOLD", None)
    assert got["orvane"] == got["sqlite3"] == [True, True]
