"""Foreign keys through the DB-API as sqlite3 clients (Django among them)
drive them: the pragma that turns them on, the error class of a violation,
the column introspection pragma and the orphan check before COMMIT.
sqlite3 on the same statements is the oracle where the two agree."""
import sqlite3

import pytest

import orvane

SCHEMA = [
    "CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT)",
    "CREATE TABLE child (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES parent(id),"
    " twice INTEGER GENERATED ALWAYS AS (pid * 2) VIRTUAL, kept INTEGER GENERATED ALWAYS AS (pid + 1) STORED)",
    "INSERT INTO parent VALUES (1, 'a')",
    "INSERT INTO child (id, pid) VALUES (10, 1)",
]


def both(tmp_path, foreign_keys):
    """The same database in sqlite3 and orvane, committed, keys on or off."""
    out = []
    for mod, name in ((sqlite3, "o.db"), (orvane, "o.orvane")):
        conn = mod.connect(str(tmp_path / name))
        if foreign_keys:
            conn.execute("PRAGMA foreign_keys = ON")
        for sql in SCHEMA:
            conn.execute(sql)
        conn.commit()
        out.append(conn)
    return out


VIOLATIONS = [
    "INSERT INTO child (id, pid) VALUES (11, 99)",
    "UPDATE child SET pid = 42 WHERE id = 10",
    "DELETE FROM parent WHERE id = 1",
]


@pytest.mark.parametrize("sql", VIOLATIONS)
def test_violation_is_an_integrity_error(tmp_path, sql):
    for conn, mod in zip(both(tmp_path, True), (sqlite3, orvane)):
        with pytest.raises(mod.IntegrityError):
            conn.execute(sql)
        assert issubclass(mod.IntegrityError, mod.DatabaseError)
        conn.rollback()
        assert conn.execute("SELECT id, pid FROM child").fetchall() == [(10, 1)]


def test_pragma_answers_the_files_setting_and_on_stores_it(tmp_path):
    path = str(tmp_path / "fk.orvane")
    conn = orvane.connect(path)
    assert conn.execute("PRAGMA foreign_keys").fetchall() == [(0,)]
    conn.execute("PRAGMA foreign_keys = ON")
    assert conn.execute("PRAGMA foreign_keys").fetchall() == [(1,)]
    conn.execute("PRAGMA foreign_keys = 1")  # agreeing with the file is quiet
    conn.close()
    again = orvane.connect(path)
    assert again.execute("PRAGMA foreign_keys").fetchall() == [(1,)]
    for sql in SCHEMA[:2]:
        again.execute(sql)
    with pytest.raises(orvane.IntegrityError):
        again.execute("INSERT INTO child (id, pid) VALUES (1, 5)")
    again.rollback()
    with pytest.raises(orvane.OperationalError, match="foreign_keys = false but the database records true. "
                                                      "The FILE decides"):
        again.execute("PRAGMA foreign_keys = OFF")
    assert again.execute("PRAGMA foreign_keys").fetchall() == [(1,)]


def test_pragma_inside_a_transaction_changes_nothing(tmp_path):
    conn = orvane.connect(str(tmp_path / "fk.orvane"))
    for sql in SCHEMA[:2]:
        conn.execute(sql)
    conn.execute("INSERT INTO parent VALUES (1, 'a')")
    assert conn.in_transaction
    conn.execute("PRAGMA foreign_keys = ON")
    conn.commit()
    assert conn.execute("PRAGMA foreign_keys").fetchall() == [(0,)]


def test_table_xinfo_is_table_info_with_hidden(tmp_path):
    lite, orv = both(tmp_path, False)
    query = "PRAGMA table_xinfo(child)"
    expected = [(r[0], r[1], r[6]) for r in lite.execute(query).fetchall()]
    got = orv.execute(query).fetchall()
    assert [(r[0], r[1], r[6]) for r in got] == expected
    assert [d[0] for d in orv.execute(query).description] == [d[0] for d in lite.execute(query).description]
    info = {r[1]: r for r in orv.execute("PRAGMA table_info(child)").fetchall()}
    assert all(tuple(r[:6]) == info[r[1]] for r in got)
    assert orv.execute("PRAGMA table_xinfo(nothing)").fetchall() == []


@pytest.mark.parametrize("pending", [
    ["INSERT INTO child (id, pid) VALUES (11, 7)"],
    ["DELETE FROM parent"],
    ["INSERT INTO parent VALUES (7, 'b')", "INSERT INTO child (id, pid) VALUES (11, 7)"],
])
def test_foreign_key_check_sees_the_open_transaction(tmp_path, pending):
    for conn in both(tmp_path, False):
        for sql in pending:
            conn.execute(sql)
        assert conn.in_transaction
        seen = conn.execute("PRAGMA foreign_key_check").fetchall()
        conn.rollback()
        committed = conn.execute("PRAGMA foreign_key_check").fetchall()
        conn.close()
        assert committed == []
        if conn.__class__.__module__ == "sqlite3":
            expected = seen
        else:
            assert seen == expected
