"""A read that serves ORDER BY from an index charges every entry it reads to
the work budget, whichever direction it runs and whether or not it looks the
row up: a filter that keeps few rows makes the read go far, so a small budget
stops it at a known count. The same statements under a larger budget answer
what sqlite3 answers."""
import random
import sqlite3

import pytest

import native_config

ROWS = 400


def fill(db, lite):
    rng = random.Random(11)
    rows = [(i, rng.randrange(50), rng.randrange(20), f"t{rng.randrange(1000)}") for i in range(1, ROWS + 1)]
    ddl = ["CREATE TABLE o (id INTEGER PRIMARY KEY, x INTEGER NOT NULL, y INTEGER NOT NULL, s TEXT NOT NULL)",
           "CREATE INDEX o_x ON o(x)"]
    for sql in ddl:
        db.query(sql)
        lite.execute(sql)
    db.query("INSERT INTO o VALUES " + ", ".join(f"({i}, {x}, {y}, '{s}')" for i, x, y, s in rows))
    lite.executemany("INSERT INTO o VALUES (?, ?, ?, ?)", rows)


# (statement, the message under max_work_rows = 100): forward reads hand
# entries on as they come, backward ones group equal values first.
CASES = [
    ("SELECT id, x FROM o WHERE y = 3 ORDER BY x LIMIT 20", "runtime budget exceeded: 101 work-rows > limit 100"),
    ("SELECT id, x FROM o WHERE y = 3 ORDER BY x DESC LIMIT 20", "runtime budget exceeded: 101 work-rows > limit 100"),
    ("SELECT * FROM o WHERE y = 3 AND x >= 10 ORDER BY x LIMIT 20",
     "runtime budget exceeded: 101 work-rows > limit 100"),
    ("SELECT id, x FROM o WHERE x >= 5 AND id % 13 = 0 ORDER BY x LIMIT 30",
     "runtime budget exceeded: 101 work-rows > limit 100"),
    ("SELECT id, x FROM o WHERE y = 3 ORDER BY id DESC LIMIT 20", "runtime budget exceeded: 101 work-rows > limit 100"),
]


@pytest.mark.parametrize("sql, message", CASES)
def test_ordered_reads_charge_each_entry(tmp_path, sql, message):
    db = native_config.runtime_database(tmp_path, "max_work_rows = 100")
    fill(db, sqlite3.connect(":memory:"))
    with pytest.raises(Exception) as err:
        db.query(sql)
    assert message in str(err.value)


@pytest.mark.parametrize("sql", [sql for sql, _ in CASES])
def test_ordered_reads_answer_as_sqlite3(tmp_path, sql):
    db = native_config.runtime_database(tmp_path)
    lite = sqlite3.connect(":memory:")
    fill(db, lite)
    got = [tuple(r) for r in db.query(sql)]
    want = lite.execute(sql).fetchall()
    # Equal x may come in either engine's order of ties: compare the ordered
    # column in order and the rows as sets.
    assert [r[1] for r in got] == [r[1] for r in want] if "ORDER BY x" in sql else got == want
    assert sorted(got) == sorted(want)


# (statement whose plain columns are projected as the ordered read gives
# each row, the same statement with computed columns, whose rows are held
# whole first): the two must read exactly as far, so under every budget
# both answer the same rows or fail with the same message.
ROADS = [
    ("SELECT id, x FROM o ORDER BY x LIMIT 10", "SELECT id + 0, x + 0 FROM o ORDER BY x LIMIT 10"),
    ("SELECT id, x FROM o ORDER BY x DESC LIMIT 10", "SELECT id + 0, x + 0 FROM o ORDER BY x DESC LIMIT 10"),
    ("SELECT id, x FROM o WHERE y < 4 ORDER BY x LIMIT 4 OFFSET 3",
     "SELECT id + 0, x + 0 FROM o WHERE y < 4 ORDER BY x LIMIT 4 OFFSET 3"),
    ("SELECT id, x FROM o WHERE y < 4 ORDER BY x DESC LIMIT 4 OFFSET 3",
     "SELECT id + 0, x + 0 FROM o WHERE y < 4 ORDER BY x DESC LIMIT 4 OFFSET 3"),
    ("SELECT x, id FROM o WHERE x > 40 ORDER BY x LIMIT 6", "SELECT x + 0, id + 0 FROM o WHERE x > 40 ORDER BY x LIMIT 6"),
    ("SELECT id, y FROM o ORDER BY id DESC LIMIT 7 OFFSET 2",
     "SELECT id + 0, y + 0 FROM o ORDER BY id DESC LIMIT 7 OFFSET 2"),
    ("SELECT id FROM o WHERE y = 3 ORDER BY x LIMIT 0", "SELECT id + 0 FROM o WHERE y = 3 ORDER BY x LIMIT 0"),
]


def outcome(db, sql):
    try:
        return [tuple(r) for r in db.query(sql)]
    except Exception as exc:  # the budget's refusal is the outcome compared
        return str(exc)


@pytest.mark.parametrize("streamed, held", ROADS)
def test_rows_projected_as_read_go_as_far_as_rows_held(tmp_path, streamed, held):
    import orvane
    fill(native_config.runtime_database(tmp_path), sqlite3.connect(":memory:"))
    data = tmp_path / "app.data"
    for budget in range(1, 80):
        doc = tmp_path / f"b{budget}.toml"
        doc.write_text(f'[database]\npath = "{data}"\nsize_mb = 16\n\n[runtime]\nmax_work_rows = {budget}\n')
        db = orvane.Database(str(doc))
        assert outcome(db, streamed) == outcome(db, held), budget
        del db
