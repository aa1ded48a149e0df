"""A recursive CTE holds the rows it makes until the outer query has read
them. One with no end of its own fails on the join-cell limit, as the
OperationalError sqlite3 users meet for a statement the engine gave up on,
long before memory runs out; the connection goes on and the transaction it
ran in keeps its writes. An early stop (LIMIT) still ends it with sqlite3's
rows, and an outer query that folds rows as they come holds few: only the
work budget ends it. The work budget here is far above the cell limit."""
import sqlite3

import pytest

import native_config
import orvane

CELLS = 200
COUNTER = "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
DISTINCT_COUNTER = "WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT n + 1 FROM r) "


def connect(folder, cells=CELLS, isolation_level=""):
    doc = native_config.write_config(folder, tables=f"[runtime]\nmax_join_cells = {cells}\nmax_work_rows = 100000\n")
    conn = orvane.connect(str(doc), isolation_level=isolation_level)
    return conn, doc


def cells_error(used, limit=CELLS):
    return (f"runtime budget exceeded: {used} live joined cells > limit {limit} while evaluating recursive CTE \"r\" "
            "(materialized rows); raise [runtime] max_join_cells in the config to allow more")


# (statement, the live cells when it fails): each row holds one value, and
# under UNION its key one more.
UNBOUNDED = [
    (COUNTER + "SELECT n FROM r", 201),
    (COUNTER + "SELECT n FROM r ORDER BY n DESC LIMIT 1", 201),
    (COUNTER + "SELECT n FROM r WHERE n < 0 LIMIT 1", 201),
    (COUNTER + "SELECT DISTINCT n FROM r", 201),
    (COUNTER + "SELECT n, row_number() OVER (ORDER BY n DESC) FROM r", 201),
    (COUNTER + "SELECT r.n, k.v FROM r JOIN k ON k.id = r.n", 201),
    (COUNTER + "SELECT max(n) FROM r WHERE n > 3", 201),
    (DISTINCT_COUNTER + "SELECT n FROM r", 202),
    # The fold lets each row go once read; the keys stay.
    (DISTINCT_COUNTER + "SELECT count(*) FROM r", 201),
]


@pytest.mark.parametrize("sql, used", UNBOUNDED)
def test_an_endless_recursion_fails_on_the_cell_limit(tmp_path, sql, used):
    conn, doc = connect(tmp_path)
    conn.execute("CREATE TABLE k (id INTEGER PRIMARY KEY, v TEXT)")
    conn.commit()
    conn.execute("INSERT INTO k VALUES (1, 'kept'), (2, 'also kept')")
    assert conn.in_transaction
    with pytest.raises(orvane.OperationalError) as err:
        conn.execute(sql).fetchone()
    assert str(err.value) == cells_error(used)
    assert isinstance(err.value, orvane.DatabaseError)
    # The failed read ended nothing: the write before it is still there,
    # and commits.
    assert conn.in_transaction
    assert conn.execute("SELECT v FROM k ORDER BY id").fetchall() == [("kept",), ("also kept",)]
    conn.execute("INSERT INTO k VALUES (3, 'after')")
    conn.commit()
    conn.close()
    again = orvane.connect(str(doc))
    assert again.execute("SELECT count(*) FROM k").fetchone() == (3,)
    again.close()


# Statements that hold few cells: an early stop ends the recursion with
# sqlite3's rows, and a count folds the rows as they come, so the work
# budget ends it instead. No cell limit (0) lets the work budget end every
# recursion.
@pytest.mark.parametrize("cells, sql, error", [
    (CELLS, COUNTER + "SELECT n FROM r LIMIT 5", None),
    (CELLS, COUNTER + "SELECT n FROM r WHERE n % 7 = 0 LIMIT 3 OFFSET 2", None),
    (CELLS, DISTINCT_COUNTER + "SELECT n * 2 FROM r LIMIT 4", None),
    (CELLS, COUNTER + "SELECT count(*) FROM r", "100001 work-rows > limit 100000 while evaluating recursive CTE \"r\";"),
    (0, COUNTER + "SELECT n FROM r", "100001 work-rows > limit 100000 while evaluating recursive CTE \"r\";"),
    (0, DISTINCT_COUNTER + "SELECT n FROM r", "100001 work-rows > limit 100000 while evaluating recursive CTE \"r\";"),
])
def test_what_holds_few_cells_ends_otherwise(tmp_path, cells, sql, error):
    conn, _ = connect(tmp_path, cells, isolation_level=None)
    if error is None:
        assert conn.execute(sql).fetchall() == sqlite3.connect(":memory:").execute(sql).fetchall()
    else:
        with pytest.raises(orvane.OperationalError) as err:
            conn.execute(sql).fetchall()
        assert error in str(err.value)
    assert conn.execute("SELECT 1 + 1").fetchone() == (2,)
    conn.close()
