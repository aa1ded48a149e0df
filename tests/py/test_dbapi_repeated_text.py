"""One statement text run again inside an open transaction reuses the plan
it found the run before, until something it rested on moves: the schema
(DDL, a savepoint rolled back over DDL), a TEMP table that now takes the
name, a host function registered again, a trigger. Each case runs the same
steps on a file database and on sqlite3 and compares what each step raised
and the tables at the end."""
import datetime as dt
import sqlite3

import pytest

import native_config
import orvane

INS = "INSERT INTO t VALUES (?, ?)"
INS_F = "INSERT INTO t VALUES (?, f(?))"


def register(value):
    return lambda conn: conn.create_function("f", 1, lambda x: value)


# Each text runs twice before the change: the second run is the one that
# finds its plan cached, and the third may reuse it.
TWICE = [(INS, (1, 1)), (INS, (2, 2))]
CASES = [
    ("same text many times", [(INS, (i, i * 7)) for i in range(1, 6)]),
    ("two texts in turn", TWICE + [("INSERT INTO t VALUES (?, ? + 100)", (3, 3)), (INS, (4, 4)),
                                   ("INSERT INTO t VALUES (?, ? + 100)", (5, 5)),
                                   ("INSERT INTO t VALUES (?, ? + 100)", (6, 6)), (INS, (7, 7))]),
    ("a TEMP table takes the name", TWICE + [("CREATE TEMP TABLE t(id INTEGER PRIMARY KEY, v)",), (INS, (3, 3)),
                                             (INS, (4, 4))]),
    ("a column added", TWICE + [("ALTER TABLE t ADD COLUMN w",), (INS, (3, 3)),
                                ("INSERT INTO t VALUES (?, ?, 9)", (4, 4))]),
    ("the table made again", TWICE + [("DROP TABLE t",), ("CREATE TABLE t(v, id INTEGER PRIMARY KEY)",),
                                      (INS, (3, 3)), (INS, (4, 4))]),
    ("a unique index made", TWICE + [("CREATE UNIQUE INDEX t_v ON t(v)",), (INS, (3, 1)), (INS, (4, 4))]),
    ("a trigger made", TWICE + [("CREATE TRIGGER log AFTER INSERT ON t BEGIN "
                                 "INSERT INTO seen VALUES (NEW.id); END",), (INS, (3, 3)), (INS, (4, 4))]),
    ("a savepoint rolled back over DDL", [("SAVEPOINT a",), ("ALTER TABLE t ADD COLUMN w",),
                                          ("INSERT INTO t VALUES (?, ?, 0)", (1, 1)),
                                          ("INSERT INTO t VALUES (?, ?, 0)", (2, 2)), ("ROLLBACK TO a",),
                                          ("INSERT INTO t VALUES (?, ?, 0)", (3, 3)), (INS, (4, 4))]),
    ("a savepoint rolled back over rows", TWICE + [("SAVEPOINT a",), (INS, (3, 3)), ("ROLLBACK TO a",),
                                                   (INS, (3, 4)), ("RELEASE a",), (INS, (5, 5))]),
    ("a key taken", TWICE + [(INS, (1, 2)), (INS, (3, 3))]),
    # Texts of one kind naming other savepoints follow one another and the
    # inserts: each is routed by its own words.
    ("savepoint texts between the runs", [("SAVEPOINT a",), (INS, (1, 1)), (INS, (2, 2)), ("SAVEPOINT b",),
                                          ("SAVEPOINT c",), (INS, (3, 3)), ("ROLLBACK TO c",), ("ROLLBACK TO b",),
                                          (INS, (4, 4)), ("RELEASE b",), ("RELEASE a",), (INS, (5, 5)),
                                          ("ROLLBACK",), (INS, (6, 6)), ("COMMIT",)]),
    ("across commits", TWICE + ["commit", (INS, (3, 3)), "commit", (INS, (4, 4))]),
    ("a function registered again", [register(1), (INS_F, (1, 0)), (INS_F, (2, 0)), register(2), (INS_F, (3, 0)),
                                     (INS_F, (4, 0))]),
]


def run(conn, steps):
    conn.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v)")
    conn.execute("CREATE TABLE seen(id)")
    conn.commit()
    out = []
    for step in steps:
        try:
            if step == "commit":
                conn.commit()
            elif callable(step):
                step(conn)
            else:
                conn.execute(*step)
            out.append("ok")
        except (sqlite3.Error, orvane.Error):
            # The two name some refusals' classes apart; that they refuse is compared.
            out.append("refused")
    conn.commit()
    for table in ("main.t", "temp.t", "seen"):
        try:
            out.append(sorted(tuple(r) for r in conn.execute(f"SELECT * FROM {table}").fetchall()))
        except (sqlite3.Error, orvane.Error):
            out.append(None)
    return out


@pytest.mark.parametrize("steps", [pytest.param(s, id=name) for name, s in CASES])
def test_a_repeated_text_runs_as_sqlite_runs_it(tmp_path, steps):
    ours = orvane.connect(str(tmp_path / "t.orv"))
    theirs = sqlite3.connect(str(tmp_path / "t.sqlite"))
    try:
        assert run(ours, steps) == run(theirs, steps)
    finally:
        ours.close()
        theirs.close()


@pytest.mark.parametrize("autocommit", [False, True], ids=["transaction", "autocommit"])
def test_an_integer_for_a_timestamp_column_is_taken_as_one_on_every_run(tmp_path, autocommit):
    config = native_config.write_config(tmp_path, "app", native_config.ITEM_WITH_AT)
    orvane.Database(str(config))
    conn = orvane.connect(str(tmp_path / "app.data"))
    if autocommit:
        conn.isolation_level = None
    micros = 1_700_000_000_000_000
    insert = "INSERT INTO item (id, label, at) VALUES (?, ?, ?)"
    for key in range(1, 4):
        conn.execute(insert, (key, "t", micros))
        conn.execute(insert, (key + 10, "t", None))
    conn.commit()
    expected = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc) + dt.timedelta(microseconds=micros)
    assert conn.execute("SELECT id, at FROM item ORDER BY id").fetchall() == (
        [(k, expected) for k in range(1, 4)] + [(k + 10, None) for k in range(1, 4)])
    conn.close()
