"""SQLite files written by sqlite3 read through orvane's own reader.

`_native._sqlite_attach(path)` derives the native tables of a file and reads
every accepted table with the reader; each must equal sqlite3's `SELECT *`,
value and type, row for row (the appended rowid of a table without INTEGER
PRIMARY KEY against sqlite3's rowid).
"""
import sqlite3

import pytest

import orvane
import orvane._native as native


def build(path, page_size, statements):
    con = sqlite3.connect(path)
    con.execute("PRAGMA synchronous=OFF")
    con.execute(f"PRAGMA page_size={page_size}")
    for s in statements:
        con.executescript(s)
    con.commit()
    con.close()


def expect_same_as_sqlite3(path):
    got = native._sqlite_attach(str(path))
    con = sqlite3.connect(path)
    try:
        names = sorted(n for (n,) in con.execute(
            "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"))
        refused = {t for t, _ in got["refusals"]}
        assert sorted(t["name"] for t in got["tables"]) == sorted(n for n in names if n not in refused)
        for table in got["tables"]:
            name = table["name"]
            quoted = '"' + name.replace('"', '""') + '"'
            want = con.execute(f"SELECT * FROM {quoted}").fetchall()
            rows = got["rows"][name]
            if table["shape"] == "implicit":
                rowids = [r for (r,) in con.execute(f"SELECT rowid FROM {quoted}")]
                assert [r[-1] for r in rows] == rowids, name
                rows = [r[:-1] for r in rows]
            assert len(rows) == len(want), name
            for mine, theirs in zip(rows, want):
                assert [type(v) for v in mine] == [type(v) for v in theirs], (name, mine, theirs)
                assert list(mine) == list(theirs), name
    finally:
        con.close()
    return got


FILL = [
    """CREATE TABLE serials(a, b INTEGER, c REAL, d FLOAT, e DOUBLE, f TEXT, g BLOB);
       INSERT INTO serials VALUES(NULL, 0, 1, 2.0, -3, 'x', x'00ff');
       INSERT INTO serials VALUES(1, -1, 1.5, 1e300, 4, '', x'');
       INSERT INTO serials VALUES(127, 128, -129, 32767, 32768, 'é€𝄞', zeroblob(3));
       INSERT INTO serials VALUES(-8388608, 8388607, 2147483647, -2147483648, 140737488355327,
                                  -140737488355328, 9223372036854775807);
       INSERT INTO serials VALUES(-9223372036854775808, 0.0, -0.0, 1e-300, 12, '12', x'31');""",
    """CREATE TABLE sizes(id INTEGER PRIMARY KEY, t TEXT, b BLOB);
       WITH RECURSIVE n(i) AS (SELECT 400 UNION ALL SELECT i + 1 FROM n WHERE i < 520)
         INSERT INTO sizes(t, b) SELECT printf('%.*c', i, 'a'), zeroblob(i) FROM n;
       WITH RECURSIVE n(i) AS (SELECT 4030 UNION ALL SELECT i + 1 FROM n WHERE i < 4070)
         INSERT INTO sizes(t, b) SELECT printf('%.*c', i, 'b'), randomblob(i) FROM n;
       INSERT INTO sizes(t, b) VALUES(printf('%.*c', 1048576, 'm'), randomblob(1048576));""",
    """CREATE TABLE keyed_first(k TEXT PRIMARY KEY, v REAL) WITHOUT ROWID;
       INSERT INTO keyed_first VALUES('b', 2), ('a', 1.5), ('c', NULL);
       CREATE TABLE keyed_last(v, w TEXT, k INTEGER PRIMARY KEY) WITHOUT ROWID;
       INSERT INTO keyed_last VALUES('x', 'y', 3), (NULL, 'z', -1);
       CREATE TABLE keyed_two(a INT, b TEXT, c, PRIMARY KEY(b, a)) WITHOUT ROWID;
       INSERT INTO keyed_two VALUES(1, 'q', 'r');""",
    """CREATE TABLE grown(id INTEGER PRIMARY KEY, a);
       INSERT INTO grown(a) VALUES('old');
       ALTER TABLE grown ADD COLUMN flag INTEGER NOT NULL DEFAULT 0;
       ALTER TABLE grown ADD COLUMN r REAL DEFAULT 2;
       ALTER TABLE grown ADD COLUMN s TEXT DEFAULT 'it''s';
       INSERT INTO grown VALUES(5, 'new', 1, 3.5, 't');""",
    """CREATE TABLE churn(id INTEGER PRIMARY KEY, v);
       WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
         INSERT INTO churn SELECT i, printf('row %d', i) FROM n;
       DELETE FROM churn WHERE id % 3 = 0;""",
]


@pytest.mark.parametrize("page_size", [512, 1024, 4096, 65536])
def test_every_table_reads_as_sqlite3_reads_it(tmp_path, page_size):
    path = tmp_path / "f.db"
    build(path, page_size, FILL)
    got = expect_same_as_sqlite3(path)
    assert got["refusals"] == [
        ("keyed_two", "WITHOUT ROWID with a PK that is not one INTEGER- or TEXT-affinity column (shape rule)")]


def test_auto_vacuum_and_many_tables(tmp_path):
    path = tmp_path / "m.db"
    statements = ["PRAGMA auto_vacuum=FULL"]
    statements += [f"CREATE TABLE t{i:03}(id INTEGER PRIMARY KEY, v REAL); INSERT INTO t{i:03} VALUES({i}, {i});"
                   for i in range(300)]
    build(path, 1024, statements)
    got = expect_same_as_sqlite3(path)
    assert len(got["tables"]) == 64
    assert len(got["refusals"]) == 236
    assert {r for _, r in got["refusals"]} == {"table-id space (64) exhausted"}


def test_derived_columns(tmp_path):
    path = tmp_path / "d.db"
    build(path, 4096, ["CREATE TABLE t(id INTEGER PRIMARY KEY, n TEXT NOT NULL DEFAULT 'x', r REAL, a ANY) STRICT;"
                       "CREATE TABLE u(v);"])
    got = native._sqlite_attach(str(path))
    assert got["tables"] == [
        {"name": "t", "shape": "alias", "key": 0, "columns": [
            ("id", "int64", "INTEGER", False, None), ("n", "any", "TEXT", False, "x"),
            ("r", "any", "REAL", True, None), ("a", "any", "BLOB", True, None)]},
        {"name": "u", "shape": "implicit", "key": 1, "columns": [
            ("v", "any", "BLOB", True, None), ("rowid", "int64", "INTEGER", False, None)]},
    ]


def test_empty_file_is_an_empty_database(tmp_path):
    path = tmp_path / "e.db"
    sqlite3.connect(path).close()
    assert path.stat().st_size == 0
    assert native._sqlite_attach(str(path)) == {"tables": [], "refusals": [], "rows": {}}


def test_reader_errors_raise(tmp_path):
    path = tmp_path / "bad.db"
    path.write_bytes(b"not a database" * 20)
    with pytest.raises(orvane.OperationalError, match="sqlite: missing header magic"):
        native._sqlite_attach(str(path))
    wal = tmp_path / "wal.db"
    con = sqlite3.connect(wal)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("CREATE TABLE t(x)")
    con.close()
    with pytest.raises(orvane.ProgrammingError, match="WAL-mode file"):
        native._sqlite_attach(str(wal))


def test_without_rowid_keys_of_another_kind_are_refused(tmp_path):
    path = tmp_path / "k.db"
    build(path, 4096, ["CREATE TABLE w(k INT PRIMARY KEY, v) WITHOUT ROWID; INSERT INTO w VALUES(1.5, 'a');"])
    with pytest.raises(orvane.ProgrammingError, match="holds a real key in `k`"):
        native._sqlite_attach(str(path))
