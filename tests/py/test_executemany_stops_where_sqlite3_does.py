"""What an executemany that fails part way leaves in the open transaction,
side by side with sqlite3: every list before the failing one has run, and
none after it, wherever the failure falls among the lists converted and run
together; the cursor's `lastrowid` is left as it was."""
import random
import sqlite3

import pytest

import orvane


class Stop(Exception):
    pass


def lists(n, bad_at=None, raise_at=None, dup_at=None):
    for i in range(n):
        if i == raise_at:
            raise Stop(i)
        if i == bad_at:
            yield (object(), "x")
        elif i == dup_at:
            yield (0, "dup")
        else:
            yield (i, f"r{i}")


# (lists, where it fails); the failure lands on the first list, inside the
# first group of lists run together, on a group's edge and past it.
CASES = [
    (10, {"bad_at": 0}),
    (10, {"bad_at": 5}),
    (3000, {"bad_at": 1500}),
    (9000, {"bad_at": 8192}),
    (9000, {"bad_at": 8500}),
    (9000, {"raise_at": 8193}),
    (3000, {"raise_at": 2999}),
    (9000, {"dup_at": 8300}),
    (9000, {"dup_at": 20, "bad_at": 8300}),
]


def run(mod, path, n, where):
    conn = mod.connect(path)
    conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
    conn.execute("INSERT INTO t VALUES (-1, 'before')")
    failed = None
    cur = conn.cursor()
    try:
        cur.executemany("INSERT INTO t VALUES (?, ?)", lists(n, **where))
    except Stop:
        failed = "stop"
    except (mod.IntegrityError, TypeError, mod.ProgrammingError, mod.InterfaceError) as exc:
        failed = "integrity" if isinstance(exc, mod.IntegrityError) else "conversion"
    last = cur.lastrowid
    conn.commit()
    rows = conn.execute("SELECT id, v FROM t ORDER BY id").fetchall()
    conn.close()
    return failed, rows, last


@pytest.mark.parametrize("n,where", CASES)
def test_failed_executemany_leaves_the_lists_before_it(tmp_path, n, where):
    want = run(sqlite3, str(tmp_path / "lite.db"), n, where)
    got = run(orvane, str(tmp_path / "orv.db"), n, where)
    assert want[0] is not None
    assert got[0] == want[0]
    assert got[1] == want[1]
    assert got[2] == want[2]


class Counted:
    """A parameter whose conversion is counted, through __conform__."""

    def __init__(self, calls, value):
        self.calls = calls
        self.value = value

    def __conform__(self, protocol):
        self.calls["conform"] += 1
        return self.value


class Adapted:
    def __init__(self, value):
        self.value = value


# (lists, the list whose key is taken); the first, a middle and the last
# list, and lists past the first group run together.
CALL_CASES = [(10, 0), (10, 5), (10, 9), (9000, 8191), (9000, 8192), (9000, 8999)]


def run_counted(mod, path, n, dup_at):
    calls = {"conform": 0, "adapt": 0, "f": 0}
    overlay = mod is orvane and path.endswith(".db")
    if overlay:
        # The overlay's file is made by sqlite3; it takes no host functions.
        lite = sqlite3.connect(path)
        lite.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, w TEXT)")
        lite.commit()
        lite.close()
    conn = mod.connect(path)
    if not overlay:
        conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, w TEXT)")

        def f(x):
            calls["f"] += 1
            return x

        conn.create_function("f", 1, f)
    conn.execute("INSERT INTO t VALUES (-1, 'before', NULL)")

    def adapt(a):
        calls["adapt"] += 1
        return a.value

    mod.register_adapter(Adapted, adapt)
    sql = "INSERT INTO t VALUES (?, ?, ?)" if overlay else "INSERT INTO t VALUES (f(?), ?, ?)"
    lists = [(-1 if i == dup_at else i, Counted(calls, f"r{i}"), Adapted(f"a{i}")) for i in range(n)]
    cur = conn.cursor()
    cur.execute("INSERT INTO t VALUES (-2, 'x', NULL)")
    return (calls, *run_to_integrity_error(mod, conn, cur, sql, lists))


def run_to_integrity_error(mod, conn, cur, sql, lists):
    """The batch's outcome on `cur` and the rows of t it left, committed."""
    failed = None
    try:
        cur.executemany(sql, lists)
    except mod.IntegrityError:
        failed = "integrity"
    outcome = (failed, cur.rowcount, cur.lastrowid)
    conn.commit()
    rows = conn.execute("SELECT id, v, w FROM t ORDER BY id").fetchall()
    conn.close()
    return outcome, rows


@pytest.mark.parametrize("n,dup_at", CALL_CASES)
@pytest.mark.parametrize("suffix", [".orvane", ".db"])
def test_each_list_is_converted_and_called_once(tmp_path, n, dup_at, suffix):
    want_calls, want, want_rows = run_counted(sqlite3, str(tmp_path / "lite.db"), n, dup_at)
    got_calls, got, got_rows = run_counted(orvane, str(tmp_path / f"orv{suffix}"), n, dup_at)
    assert want[0] == "integrity"
    assert got == want
    assert got_rows == want_rows
    if suffix == ".db":
        want_calls["f"] = 0
    assert got_calls == want_calls


# Statements whose host calls a failed batch must not make again: an
# aggregate in the select and in a subquery, and an aggregate whose answer
# changes from call to call steering a function and a collated sort, so a
# run of the lists that calls it again asks other questions.
HOST_SHAPES = [
    "INSERT INTO t SELECT ?, ?, agg(x) FROM src",
    "INSERT INTO t VALUES (?, ?, (SELECT agg(x) FROM src))",
    "INSERT INTO t SELECT ?, ?, CASE WHEN (SELECT tick(x) FROM src) % 2 = 0 THEN f(x) END FROM src WHERE x = 3",
    "INSERT INTO t VALUES (?, ?, (SELECT group_concat(s) FROM (SELECT s FROM src"
    " WHERE x <= (SELECT tick(x) FROM src) % 10 ORDER BY s COLLATE c)))",
    # A function of the statement's moment: a list run again must ask it
    # what its first run asked, though the clock has moved on since.
    "INSERT INTO t VALUES (?, ?, length(f(strftime('%Y-%m-%d %H:%M:%f', 'now'))))",
]


def run_host_shape(mod, path, sql, n, dup_at):
    calls = {"f": 0, "agg": 0, "tick": 0}
    ticks = [0]

    def f(x):
        calls["f"] += 1
        return x

    class Agg:
        def __init__(self):
            self.s = 0

        def step(self, x):
            calls["agg"] += 1
            self.s += x

        def finalize(self):
            return self.s

    class Tick:
        def step(self, x):
            pass

        def finalize(self):
            calls["tick"] += 1
            ticks[0] += 1
            return ticks[0]

    conn = mod.connect(path)
    # Its calls are not counted: an engine sorts with as many compares as it needs.
    conn.create_collation("c", lambda a, b: (a > b) - (a < b))
    conn.create_function("f", 1, f)
    conn.create_aggregate("agg", 1, Agg)
    conn.create_aggregate("tick", 1, Tick)
    conn.execute("CREATE TABLE src (x INTEGER, s TEXT)")
    conn.executemany("INSERT INTO src VALUES (?, ?)", [(i, f"s{(i * 37) % 10}") for i in range(10)])
    conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, w)")
    conn.execute("INSERT INTO t VALUES (-1, 'before', NULL)")
    lists = [(-1 if i == dup_at else i, f"r{i}") for i in range(n)]
    return (calls, *run_to_integrity_error(mod, conn, conn.cursor(), sql, lists))


@pytest.mark.parametrize("n,dup_at", [(20, 15), (9000, 8500)])
@pytest.mark.parametrize("sql", HOST_SHAPES)
def test_failed_batch_calls_aggregates_and_functions_once(tmp_path, sql, n, dup_at):
    want_calls, want, want_rows = run_host_shape(sqlite3, str(tmp_path / "lite.db"), sql, n, dup_at)
    got_calls, got, got_rows = run_host_shape(orvane, str(tmp_path / "orv.orvane"), sql, n, dup_at)
    assert want[0] == "integrity"
    assert got == want
    assert got_rows == want_rows
    assert got_calls == want_calls


def run_generator_seeing_calls(mod, path):
    conn = mod.connect(path)
    seen = {"f": 0}

    def f(x):
        seen["f"] += 1
        return x

    conn.create_function("f", 1, f)
    conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, w)")
    # Each list carries what the generator saw of the calls so far.
    conn.executemany("INSERT INTO t VALUES (?, f(?))", ((i, seen["f"]) for i in range(20)))
    return conn.execute("SELECT id, w FROM t ORDER BY id").fetchall()


def test_generator_is_asked_for_a_list_after_the_one_before_ran(tmp_path):
    want = run_generator_seeing_calls(sqlite3, str(tmp_path / "lite.db"))
    got = run_generator_seeing_calls(orvane, str(tmp_path / "orv.orvane"))
    assert want == [(i, i) for i in range(20)]
    assert got == want


class Shrinks:
    """A parameter whose conversion cuts the sequence being run short."""

    def __init__(self, seq, keep, value):
        self.seq = seq
        self.keep = keep
        self.value = value

    def __conform__(self, protocol):
        del self.seq[self.keep:]
        return self.value


def sequence(shape, n):
    # Keys out of order, as rows shuffled before an insert come: each list
    # sits apart from its neighbours in memory.
    keys = list(range(n))
    random.Random(n).shuffle(keys)
    rows = [(k, f"r{k}") for k in keys]
    if shape == "tuple":
        return tuple(rows)
    if shape == "lists":
        return [list(r) for r in rows]
    if shape == "mixed":
        return [list(r) if i % 3 == 0 else r for i, r in enumerate(rows)]
    if shape == "shrunk":
        rows[n // 2] = (rows[n // 2][0], Shrinks(rows, n // 2 + 5, "cut"))
    return rows


# (sequence, lists); the lists run read ahead of their conversion, which
# must stop where the sequence ends, also when a conversion shortens it.
SEQUENCE_CASES = [("list", 5), ("list", 9000), ("tuple", 9000), ("lists", 9000), ("mixed", 9000),
                  ("shrunk", 40), ("shrunk", 9000)]


@pytest.mark.parametrize("shape,n", SEQUENCE_CASES)
def test_every_sequence_shape_inserts_what_sqlite3_does(tmp_path, shape, n):
    def run_seq(mod, path):
        conn = mod.connect(path)
        conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
        cur = conn.cursor()
        cur.executemany("INSERT INTO t VALUES (?, ?)", sequence(shape, n))
        conn.commit()
        rows = conn.execute("SELECT id, v FROM t ORDER BY id").fetchall()
        conn.close()
        return cur.rowcount, rows

    want = run_seq(sqlite3, str(tmp_path / "lite.db"))
    assert run_seq(orvane, str(tmp_path / "orv.orvane")) == want
