"""An index range over most of a table is read by a scan of the table,
testing each row's indexed column against the range. The statement's own
filter drops rows as the scan finds them, yet answers, their order and
what fails first stay those of reading the whole range and filtering it
afterwards: the scan's errors and its work budget come before the
filter's. Answers are compared with Python's sqlite3 on the same rows."""
import random
import sqlite3

import pytest

import native_config

ROWS = 6000  # a wide range needs a table of at least 4096 rows
BIG = 9223372036854775807


def fill(db, lite=None, overflow_at=None):
    rng = random.Random(7)
    data = []
    for i in range(1, ROWS + 1):
        x = None if rng.random() < 0.05 else rng.randrange(1000)
        y = rng.choice([None, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9])
        if i == overflow_at:
            x, y = 500, BIG
        data.append((i, x, y, rng.choice(["ab", "ba", "Abc", "", None])))
    ddl = ["CREATE TABLE w (id INTEGER PRIMARY KEY, x INTEGER, y INTEGER, s TEXT)", "CREATE INDEX w_x ON w(x)"]
    for sql in ddl:
        db.query(sql)
    for k in range(0, ROWS, 500):
        values = ", ".join("(" + ", ".join("NULL" if v is None else repr(v) for v in r) + ")"
                           for r in data[k:k + 500])
        db.query(f"INSERT INTO w VALUES {values}")
    if lite is not None:
        for sql in ddl:
            lite.execute(sql)
        lite.executemany("INSERT INTO w VALUES (?, ?, ?, ?)", data)


@pytest.fixture(scope="module")
def engines(tmp_path_factory):
    db = native_config.runtime_database(tmp_path_factory.mktemp("wide"))
    lite = sqlite3.connect(":memory:")
    fill(db, lite)
    return db, lite


@pytest.mark.parametrize("where", [
    "x >= 150",
    "x >= 150 AND y = 3",
    "x > 100 AND y IS NULL",
    "x BETWEEN 100 AND 900 AND s LIKE 'a%'",
    "x >= 0 AND y > 4 AND s <> ''",
    "x < 950 AND id % 7 = 0",
    "x >= 150 AND y = 42",  # the filter keeps no row
])
def test_filtered_wide_ranges_answer_as_sqlite(engines, where):
    db, lite = engines
    sql = f"SELECT id, x, y, s FROM w WHERE {where}"
    assert sorted(db.query(sql), key=repr) == sorted(lite.execute(sql).fetchall(), key=repr)


@pytest.mark.parametrize("order", ["x", "x DESC"])
@pytest.mark.parametrize("where", ["x >= 150 AND y = 3", "x >= 100 AND s LIKE '%b%'"])
def test_filtered_wide_ranges_come_in_index_order(engines, where, order):
    db, lite = engines
    sql = f"SELECT x, id FROM w WHERE {where} ORDER BY {order}"
    got = db.query(sql)
    want = lite.execute(sql).fetchall()
    assert [r[0] for r in got] == [r[0] for r in want]
    assert sorted(got) == sorted(want)


# One row early in the range makes the filter fail (an integer overflow).
# The scan of all 6000 rows runs before any row is filtered, so a work
# budget it exceeds is what the statement reports.
@pytest.mark.parametrize("runtime, message", [
    ("max_work_rows = 3000", "runtime budget exceeded: 3001 work-rows > limit 3000"),
    (None, "arithmetic overflow"),
])
def test_the_scan_fails_before_the_filter(tmp_path, runtime, message):
    db = native_config.runtime_database(tmp_path, runtime)
    fill(db, overflow_at=40)
    with pytest.raises(Exception) as err:
        db.query("SELECT id FROM w WHERE x >= 150 AND y + 1 > 5")
    assert message in str(err.value)
