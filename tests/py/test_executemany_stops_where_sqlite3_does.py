"""What an executemany that fails part way leaves in the open transaction,
side by side with sqlite3: every list before the failing one has run, and
none after it, wherever the failure falls among the lists converted and run
together; the cursor's `lastrowid` is left as it was."""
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
