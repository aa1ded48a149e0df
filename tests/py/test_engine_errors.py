"""Engine errors reach Python as the exception class their kind selects, with
the engine's display text as the message; faults inside the engine (a refused
allocation, a broken invariant) become exceptions, never a dead process."""

import pytest

import orvane._native as native
from full_disk import no_room_past

I, P, O = native.IntegrityError, native.ProgrammingError, native.OperationalError

# (kind number, text, expected class, expected message)
CASES = [
    (0, "gone", O, "i/o error: gone"),
    (1, "x", O, "config error: x"),
    (2, "x", O, "schema error: x"),
    (3, "x", O, "database corrupt: x"),
    (4, "x", P, "type mismatch: x"),
    (5, "x", O, "|| produced bytes that are not valid UTF-8: 'x'"),
    (6, "c", I, "NOT NULL violation: t.c"),
    (7, "t.k", I, "UNIQUE violation: t.k"),
    (8, "c > 0", I, "CHECK violation: t.c failed `c > 0`"),
    (9, "spell says no", O, "spell says no"),
    (10, "t.id", I, "PRIMARY KEY violation in t.id"),
    (11, "d", I, "FOREIGN KEY violation: d"),
    (12, "t", O, "row violates row-level security policy on t"),
    (13, "t", O, "write to t rejected by a constraint"),
    (14, "bad", P, "SQL parse error at byte 0: bad"),
    (15, "unknown table `x`", O, "bind error: unknown table `x`"),
    (15, "unknown column `y`", O, "bind error: unknown column `y`"),
    (15, "Unknown Table", P, "bind error: Unknown Table"),
    (15, "ambiguous", P, "bind error: ambiguous"),
    (16, "", P, "unknown plan hash " + "0" * 64),
    (17, "", P, "plan was built against a different schema; re-prepare"),
    (18, "", P, "wrong parameter count: expected 1, got 2"),
    (19, "", O, "all reader slots are in use"),
    (20, "", O, "database is out of space"),
    (21, "", O, "read snapshot was evicted; retry the read transaction"),
    (22, "", O, "optimistic write conflict; retry the transaction"),
    (23, "", O, "database is busy: another process held the writer lock past the busy timeout"),
    (24, "", O, "division by zero"),
    (25, "", O, "arithmetic overflow"),
    (26, "w", O, "runtime budget exceeded: 2 work-rows > limit 1 while evaluating w; "
                 "raise [runtime] max_work_rows in the config to allow more"),
    (27, "rows", O, None),
    (28, "write session poisoned", O, "unsupported: write session poisoned"),
    (28, "not here", P, "unsupported: not here"),
    (29, "", O, "table 7 is write-blocked (mirror frozen)"),
    (30, "x", O, "internal error (bug in orvane): x"),
]


@pytest.mark.parametrize("kind,text,cls,message", CASES)
def test_kind_selects_class_and_message(kind, text, cls, message):
    with pytest.raises(native.Error) as info:
        native._engine_probe(f"error:{kind}:{text}")
    assert type(info.value) is cls
    assert len(info.value.args) == 1
    if message is not None:
        assert str(info.value) == message


def test_every_kind_is_covered():
    assert {k for k, *_ in CASES} == set(range(31))


@pytest.mark.parametrize("fault,cls,fragment", [
    ("alloc", O, "out of memory"),
    ("invariant", O, "internal error (bug in orvane): probe invariant"),
])
def test_engine_faults_become_exceptions(fault, cls, fragment):
    with pytest.raises(cls) as info:
        native._engine_probe(fault)
    assert fragment in str(info.value)
    # The interpreter goes on working after the fault.
    assert native._engine_probe("ok") is None


@pytest.mark.parametrize("autocommit", [False, True])
def test_a_full_file_keeps_table_and_index_in_step(tmp_path, autocommit):
    # Long keys make every insert split pages up the table and the index, so
    # the statement that finds no free page has already changed some.
    import orvane
    path = str(tmp_path / "full.db")
    con = orvane.connect(path, engine="orvane", isolation_level=None if autocommit else "")
    con.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT NOT NULL, v TEXT)")
    con.execute("CREATE INDEX tk ON t(k)")
    if not autocommit:
        con.commit()
    committed = 0
    # The disk has no room past the file's first size.
    with no_room_past(64 << 20), pytest.raises(O, match="database is out of space"):
        for i in range(200_000):
            con.execute("INSERT INTO t VALUES (?, ?, ?)", (i, ("%09d" % i) * 90, "v" * 900))
            if autocommit or (i + 1) % 5000 == 0:
                if not autocommit:
                    con.commit()
                committed = i + 1
    if not autocommit:
        # The failed statement left part of itself behind: only a rollback
        # may end the transaction, and it keeps what was committed.
        with pytest.raises(O, match="rollback"):
            con.commit()
        con.rollback()
    assert committed > 0
    other = orvane.connect(path, engine="orvane")
    for c in (con, other):
        assert c.execute("SELECT count(*) FROM t").fetchone()[0] == committed
        assert c.execute("SELECT count(*) FROM t WHERE k >= ''").fetchone()[0] == committed
        assert c.execute("SELECT max(id) FROM t").fetchone()[0] == committed - 1
    other.close()
    # Room made again is used again.
    con.execute("DELETE FROM t WHERE id < 100")
    con.execute("INSERT INTO t VALUES (?, ?, ?)", (-1, "k", "v"))
    con.commit()
    assert con.execute("SELECT count(*) FROM t WHERE k >= ''").fetchone()[0] == committed - 99
    con.close()
