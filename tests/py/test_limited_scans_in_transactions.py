"""A range read with LIMIT inside a write transaction reads up to its limit,
not the rest of the table: the work-row budget counts what a statement
decodes, so a small budget shows how far the scan went."""

import textwrap

import pytest

import orvane


@pytest.fixture
def db(tmp_path):
    doc = tmp_path / "app.toml"
    doc.write_text(textwrap.dedent(f"""\
        [database]
        path = "{tmp_path / 'app.data'}"
        size_mb = 16

        [runtime]
        max_work_rows = 50
        """))
    d = orvane.Database(str(doc))
    d.query("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER)")
    for start in range(0, 400, 40):
        d.query("INSERT INTO t VALUES " + ", ".join(f"({i}, {i * 3})" for i in range(start, start + 40)))
    return d


@pytest.mark.parametrize("sql, params, expected", [
    ("SELECT id FROM t WHERE id > $1 ORDER BY id LIMIT 3", [100], [(101,), (102,), (103,)]),
    ("SELECT id FROM t WHERE id > $1 LIMIT 2", [390], [(391,), (392,)]),
    ("SELECT id FROM t WHERE id >= $1 AND n % 2 = 0 ORDER BY id LIMIT 3", [7], [(8,), (10,), (12,)]),
    ("SELECT id FROM t ORDER BY id LIMIT 2", [], [(0,), (1,)]),
])
def test_paged_reads_in_a_transaction_stop_at_their_limit(db, sql, params, expected):
    with db.begin() as txn:
        txn.query("UPDATE t SET n = n + 1 WHERE id = 399")
        assert txn.query(sql, params) == expected
