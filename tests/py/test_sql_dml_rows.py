"""UPDATE and DELETE write the candidate rows they read without looking each
up again when nothing can change them in between (no trigger, no foreign-key
action, the key unchanged). Each case runs a few statements on a file
database and on sqlite3 and compares the whole table and every index's
answers: an index entry left behind or missing shows there. Cases where a
trigger changes a later candidate before its turn must still see that
change."""
import sqlite3

import pytest

import native_config
import orvane

SETUP = [
    "CREATE TABLE t(id INTEGER PRIMARY KEY, c INTEGER, d INTEGER, u INTEGER, q INTEGER, note TEXT)",
    "CREATE INDEX t_c ON t(c)",
    "CREATE INDEX t_d ON t(d)",
    "CREATE UNIQUE INDEX t_u ON t(u)",
]
# Every 11th row carries a note longer than a page.
ROWS = [(i, i % 5, None if i % 6 == 0 else i % 7, 1000 + i, 0, ("n" * 5000 if i % 11 == 0 else f"n{i}"))
        for i in range(1, 121)]

CASES = [
    ("update via index", ["UPDATE t SET q = q + 1 WHERE c < 2"]),
    ("update the indexed column read", ["UPDATE t SET c = c + 1, q = q + 1 WHERE c < 3"]),
    ("update another index's column", ["UPDATE t SET d = coalesce(d, 0) + 10 WHERE c = 4"]),
    ("update a unique column", ["UPDATE t SET u = u + 500 WHERE c = 1"]),
    ("update every row", ["UPDATE t SET q = id * 2, c = NULL"]),
    ("update no row", ["UPDATE t SET q = 9 WHERE c = 77"]),
    ("update duplicate IN values", ["UPDATE t SET q = q + 1 WHERE c IN (1, 1, 3)"]),
    ("update over two indexes", ["UPDATE t SET q = q + 1, c = c + 5 WHERE c = 2 OR d = 3"]),
    ("update long rows", ["UPDATE t SET note = note || 'x', q = 3 WHERE id % 11 = 0 OR c = 0"]),
    ("update twice", ["UPDATE t SET q = q + 1 WHERE c < 2", "UPDATE t SET q = q * 3, d = 1 WHERE d = 2"]),
    ("delete via index", ["DELETE FROM t WHERE c < 2"]),
    ("delete by filter", ["DELETE FROM t WHERE q = 0 AND id % 3 = 1"]),
    ("delete every row", ["DELETE FROM t"]),
    ("delete every row then insert", ["DELETE FROM t", "INSERT INTO t VALUES (5, 1, 2, 3, 4, 'back')"]),
    ("delete no row", ["DELETE FROM t WHERE c = 77"]),
    ("delete duplicate IN values", ["DELETE FROM t WHERE d IN (2, 2, 5)"]),
    ("delete long rows", ["DELETE FROM t WHERE id % 11 = 0"]),
    ("update then delete", ["UPDATE t SET c = 9 WHERE d = 1", "DELETE FROM t WHERE c = 9 OR u > 1100"]),
    # Rows whose entry in a two-part index ends at a NULL part (so they have
    # none) between rows that have one, over columns and over expressions.
    ("delete over a two-part index with NULLs", ["CREATE INDEX t_cd ON t(c, d)", "DELETE FROM t WHERE c < 3"]),
    ("delete over an expression index with NULLs",
     ["CREATE INDEX t_ed ON t(c + 1, d * 2)", "DELETE FROM t WHERE q = 0 AND id % 4 < 3"]),
    # An unindexed REAL column holding floats, whole numbers and NULLs,
    # filtered by comparisons with numbers of either kind over a whole scan.
    ("delete by numbers of both kinds", ["ALTER TABLE t ADD COLUMN r REAL", "UPDATE t SET r = id / 4.0 WHERE c < 3",
                                         "UPDATE t SET r = d WHERE c = 4", "DELETE FROM t WHERE r < 7.5 AND r >= 2"]),
    ("update by numbers of both kinds", ["ALTER TABLE t ADD COLUMN r REAL", "UPDATE t SET r = id / 4.0 WHERE c < 3",
                                         "UPDATE t SET q = 1 WHERE r > 1.5 AND r <= 20 AND q < 3"]),
    # The trigger changes the next row before its own turn comes: the
    # statement must update that row as the trigger left it.
    ("update with a trigger", [
        "CREATE TRIGGER bump AFTER UPDATE ON t BEGIN UPDATE t SET q = q + 100 WHERE id = NEW.id + 1; END",
        "UPDATE t SET q = q + 1 WHERE c = 1 OR c = 2"]),
    ("delete with a trigger", [
        "CREATE TRIGGER gone AFTER DELETE ON t BEGIN DELETE FROM t WHERE id = OLD.id + 5; END",
        "DELETE FROM t WHERE c = 1"]),
]


def fill(conn):
    for stmt in SETUP:
        conn.execute(stmt)
    conn.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", ROWS)
    conn.commit()


def state(conn):
    """The table, and each index's answer for every value it could hold."""
    out = {"rows": [tuple(r) for r in conn.execute("SELECT * FROM t ORDER BY id").fetchall()]}
    for col in ("c", "d", "u"):
        values = [v for (v,) in conn.execute(f"SELECT DISTINCT {col} FROM t WHERE {col} IS NOT NULL")]
        out[col] = {v: sorted(i for (i,) in conn.execute(f"SELECT id FROM t WHERE {col} = ?", (v,)))
                    for v in sorted(values)}
        out[col + " range"] = sorted(i for (i,) in conn.execute(f"SELECT id FROM t WHERE {col} > ?", (2,)))
    return out


@pytest.mark.parametrize("in_transaction", [False, True], ids=["autocommit", "transaction"])
@pytest.mark.parametrize("statements", [pytest.param(s, id=name) for name, s in CASES])
def test_written_rows_and_indexes_agree_with_sqlite(tmp_path, statements, in_transaction):
    ours = orvane.connect(str(tmp_path / "t.orv"))
    theirs = sqlite3.connect(":memory:")
    try:
        for conn in (ours, theirs):
            fill(conn)
            if in_transaction:
                conn.execute("BEGIN")
                conn.execute("UPDATE t SET q = 7 WHERE id = 50")  # the statements run after a write
            for stmt in statements:
                conn.execute(stmt)
            conn.commit()
        assert state(ours) == state(theirs)
        ours.close()
        ours = orvane.connect(str(tmp_path / "t.orv"))
        assert state(ours) == state(theirs)
    finally:
        ours.close()
        theirs.close()


def stored_as_typed(conn, extra=""):
    """Each value of table a with its type, as repr texts (-0.0 and 0.0
    apart); commits first and closes the connection."""
    conn.commit()
    got = [repr(r) for r in conn.execute(
        f"SELECT id, i, typeof(i), r, typeof(r), n, typeof(n), t, typeof(t), b, typeof(b){extra} FROM a ORDER BY id")]
    conn.close()
    return got


@pytest.mark.parametrize("in_transaction", [False, True], ids=["autocommit", "transaction"])
@pytest.mark.parametrize("value", [-0.0, 0.0, 3.0, 2.5, 7, -9, "4", " 5.0 ", "x", None, b"\x00", 2.0 ** 70, -(2.0 ** 63)],
                         ids=repr)
def test_updated_values_take_their_columns_affinity(tmp_path, value, in_transaction):
    """Every column of an updated row is stored under its affinity, the
    values set and those read back alike, -0.0 in a REAL column as 0.0. A
    value a typed column refuses here is left out on both sides."""
    setup = ["CREATE TABLE a(id INTEGER PRIMARY KEY, i INTEGER, r REAL, n NUMERIC, t TEXT, b BLOB, k INTEGER)",
             "CREATE INDEX a_r ON a(r)"]
    rows = [(1, 1, 1.5, 2, "t", b"b", 0), (2, 7, -0.0, 3.0, "u", None, 0), (3, None, 4.0, "6", None, 1.5, 0)]
    ours = orvane.connect(str(tmp_path / "a.orvane"))
    lite = sqlite3.connect(str(tmp_path / "a.sqlite"))
    for con in (ours, lite):
        for stmt in setup:
            con.execute(stmt)
        con.executemany("INSERT INTO a VALUES (?, ?, ?, ?, ?, ?, ?)", rows)
        con.commit()
    taken = 0
    for column in ("i", "r", "n", "t", "b"):
        sql = f"UPDATE a SET {column} = ?, k = k + 1 WHERE id = 2"
        try:
            ours.execute(sql, (value,))
        except orvane.ProgrammingError as exc:
            assert "type mismatch" in str(exc)
            continue
        taken += 1
        lite.execute(sql, (value,))
        for con in (ours, lite):
            con.execute("UPDATE a SET k = k + 1 WHERE id <> 2")
            if not in_transaction:
                con.commit()
    assert taken >= 2
    assert stored_as_typed(ours, ", k") == stored_as_typed(lite, ", k")


# An UPDATE over an index range whose rows stand as read reads the range's
# entries and answers its filter first, then fetches and writes one row at
# a time; a parameter keeps the comparison in the filter, which is answered
# on the row the index entry rebuilds where it can.
KEYED_SETUP = [
    "CREATE TABLE k(id INTEGER PRIMARY KEY, c INTEGER, d INTEGER, r REAL, s TEXT, u INTEGER, q INTEGER)",
    "CREATE INDEX k_c ON k(c)",
    "CREATE INDEX k_cd ON k(d, c)",
    "CREATE INDEX k_r ON k(r)",
    "CREATE INDEX k_s ON k(s)",
    "CREATE UNIQUE INDEX k_u ON k(u)",
    "CREATE TABLE w(name TEXT PRIMARY KEY, c INTEGER, v INTEGER)",
    "CREATE INDEX w_c ON w(c)",
    "CREATE TABLE n(id INTEGER PRIMARY KEY, s TEXT COLLATE NOCASE, q INTEGER)",
    "CREATE INDEX n_s ON n(s)",
    "CREATE TABLE m(id INTEGER PRIMARY KEY, c INTEGER NOT NULL, q INTEGER)",
    "CREATE INDEX m_c ON m(c)",
]
KEYED_ROWS = [(i, None if i % 9 == 0 else i % 6, i % 4, [-0.0, 0.0, 1.5, -2.0, 3.0][i % 5], "AbCdE"[i % 5] + str(i % 3),
               2 * i, 0) for i in range(1, 61)]
NAMED_ROWS = [(f"n{i:02d}", i % 5, 0) for i in range(30)] + [("N1", 1, 0), ("", 2, 0), ("n\x00", 0, 0)]

KEYED_CASES = [
    ("below a number", "UPDATE k SET q = q + 1 WHERE c < ?", (3,)),
    ("between two numbers", "UPDATE k SET q = q + 1 WHERE c >= ? AND c <= ?", (1, 3)),
    ("below a real", "UPDATE k SET q = q + 1 WHERE c < ?", (2.5,)),
    ("above a text", "UPDATE k SET q = q + 1 WHERE c > ?", ("1",)),
    ("below NULL", "UPDATE k SET q = q + 1 WHERE c < ?", (None,)),
    ("empty range", "UPDATE k SET q = q + 1 WHERE c < ?", (-5,)),
    ("the indexed column itself", "UPDATE k SET c = c + 10, q = c WHERE c < ?", (4,)),
    ("every key value at once", "UPDATE k SET c = 1 WHERE c >= ?", (0,)),
    ("a second key column", "UPDATE k SET q = q + 1 WHERE d = ? AND c > ?", (2, 1)),
    ("a column outside the index", "UPDATE k SET q = q + 1 WHERE c < ? AND q = ?", (3, 0)),
    ("zero and minus zero reals", "UPDATE k SET q = q + 1, r = r * 2 WHERE r <= ?", (0.0,)),
    ("reals above", "UPDATE k SET q = q + 1 WHERE r > ?", (-1,)),
    ("a text", "UPDATE k SET q = q + 1 WHERE s > ?", ("b",)),
    ("a text below a number", "UPDATE k SET q = q + 1 WHERE s < ?", (5,)),
    ("a collated text", "UPDATE n SET q = q + 1 WHERE s > ?", ("b",)),
    ("a unique index", "UPDATE k SET q = q + 1, u = u + 1000 WHERE u > ?", (50,)),
    ("text primary key", "UPDATE w SET v = v + 1 WHERE c < ?", (2,)),
    ("text primary key moved", "UPDATE w SET c = c + 5, v = length(name) WHERE c >= ?", (3,)),
    # Each row outgrows its place and the leaves split as the rows are written.
    ("rows outgrow their leaf", "UPDATE k SET s = s || ? WHERE c < ?", ("x" * 300, 4)),
    ("rows shrink", "UPDATE k SET s = substr(s, 1, 1), q = 1 WHERE c < ?", (4,)),
    # A range over an integer column may answer the whole filter: open
    # below only where the column holds no NULL, and never a comparison
    # the range does not settle.
    ("a not-null column below a number", "UPDATE m SET q = q + 1 WHERE c < ?", (3,)),
    ("a not-null column between excluded ends", "UPDATE m SET q = q + 1 WHERE c > ? AND c < ?", (1, 4)),
    ("a not-null column and a column outside the range", "UPDATE m SET q = q + 1 WHERE c < ? AND q = ?", (4, 0)),
    ("a not-null column and a value left out", "UPDATE m SET q = q + 1 WHERE c <= ? AND c <> ?", (4, 2)),
    ("a not-null column below a real", "UPDATE m SET q = q + 1 WHERE c < ?", (2.5,)),
    ("a not-null column above the largest integer", "UPDATE m SET q = q + 1 WHERE c > ?", (2 ** 63 - 1,)),
    ("a nullable column from a number on", "UPDATE k SET q = q + 1 WHERE c >= ? AND c < ? AND c <> ?", (1, 5, 3)),
]


def fill_keyed(conn):
    for stmt in KEYED_SETUP:
        conn.execute(stmt)
    conn.executemany("INSERT INTO k VALUES (?, ?, ?, ?, ?, ?, ?)", KEYED_ROWS)
    conn.executemany("INSERT INTO w VALUES (?, ?, ?)", NAMED_ROWS)
    conn.executemany("INSERT INTO n VALUES (?, ?, 0)", list(enumerate(["b", "B", "a", "C", "bb"])))
    conn.executemany("INSERT INTO m VALUES (?, ?, ?)", [(i, i % 6 - 1, i % 2) for i in range(1, 41)])
    conn.commit()


def keyed_state(conn):
    out = {"k": [tuple(r) for r in conn.execute("SELECT * FROM k ORDER BY id")],
           "w": [tuple(r) for r in conn.execute("SELECT * FROM w ORDER BY name")],
           "n": [tuple(r) for r in conn.execute("SELECT * FROM n ORDER BY id")],
           "m": [tuple(r) for r in conn.execute("SELECT * FROM m ORDER BY id")],
           "m c": [tuple(r) for r in conn.execute("SELECT c, q, id FROM m WHERE c > ? ORDER BY c, q, id", (-5,))]}
    for col in ("c", "d", "r", "u"):
        out[col] = [tuple(r) for r in conn.execute(f"SELECT {col}, id FROM k WHERE {col} > ? ORDER BY {col}, id", (-5,))]
    out["s"] = sorted(tuple(r) for r in conn.execute("SELECT s, id FROM k WHERE s >= ?", ("",)))
    out["w c"] = [tuple(r) for r in conn.execute("SELECT c, name FROM w WHERE c > ? ORDER BY c, name", (-1,))]
    return out


@pytest.mark.parametrize("in_transaction", [False, True], ids=["autocommit", "transaction"])
@pytest.mark.parametrize("sql, params", [pytest.param(s, p, id=name) for name, s, p in KEYED_CASES])
def test_updates_over_an_index_range_agree_with_sqlite(tmp_path, sql, params, in_transaction):
    ours = orvane.connect(str(tmp_path / "k.orv"))
    theirs = sqlite3.connect(":memory:")
    try:
        changed = []
        returned = []
        for conn in (ours, theirs):
            fill_keyed(conn)
            if in_transaction:
                conn.execute("BEGIN")
                conn.execute("UPDATE k SET q = 7 WHERE id = 12")  # the statement runs after a write
            changed.append(conn.execute(sql, params).rowcount)
            # Which order RETURNING hands rows in is the engine's own.
            returned.append(sorted(conn.execute(sql + " RETURNING *", params).fetchall(), key=repr))
            conn.commit()
        assert changed[0] == changed[1]
        assert returned[0] == returned[1]
        assert keyed_state(ours) == keyed_state(theirs)
        ours.close()
        ours = orvane.connect(str(tmp_path / "k.orv"))
        assert keyed_state(ours) == keyed_state(theirs)
    finally:
        ours.close()
        theirs.close()


@pytest.mark.parametrize("fill_with, sql, params, read_state", [
    pytest.param(fill, "UPDATE t SET u = u + 1 WHERE c = 2", (), state, id="by a constant"),
    pytest.param(fill_keyed, "UPDATE k SET u = u + 2 WHERE u > ?", (60,), keyed_state, id="over an index range"),
])
def test_update_onto_a_taken_unique_value_changes_nothing(tmp_path, fill_with, sql, params, read_state):
    ours = orvane.connect(str(tmp_path / "t.orv"))
    theirs = sqlite3.connect(":memory:")
    try:
        for conn, error in ((ours, orvane.IntegrityError), (theirs, sqlite3.IntegrityError)):
            fill_with(conn)
            with pytest.raises(error):
                conn.execute(sql, params)
            conn.commit()
        assert read_state(ours) == read_state(theirs)
    finally:
        ours.close()
        theirs.close()


@pytest.mark.parametrize("budget", [1, 20, 49, 50, 51, 400])
def test_an_update_over_an_index_range_charges_every_entry_before_writing(tmp_path, budget):
    # 50 entries below 50: each is charged as the range is read, before any
    # row is written, so a refused statement leaves every row as it was.
    doc = native_config.write_config(tmp_path, "b", f"[runtime]\nmax_work_rows = {budget}\n")
    db = orvane.Database(str(doc))
    db.query("CREATE TABLE d (id INTEGER PRIMARY KEY, i INTEGER, q INTEGER)")
    db.query("CREATE INDEX d_i ON d(i)")
    db.query("INSERT INTO d VALUES " + ", ".join(f"({n}, {(n * 37) % 100}, 0)" for n in range(100)))
    try:
        db.query("UPDATE d SET q = q + 1 WHERE i < ?", [50])
        got = "updated"
    except orvane.Error as e:
        got = str(e)
    del db
    if budget >= 50:
        assert got == "updated"
    else:
        assert got == (f'runtime budget exceeded: {budget + 1} work-rows > limit {budget} while evaluating scan of '
                       'table "d"; raise [runtime] max_work_rows in the config to allow more')
    conn = orvane.connect(str(tmp_path / "b.data"))
    try:
        assert conn.execute("SELECT count(*), max(i) FROM d WHERE q = 1").fetchall() == (
            [(50, 49)] if budget >= 50 else [(0, None)])
    finally:
        conn.close()


INSERT_ROADS = {
    "values": lambda con, sql, p: con.execute(sql.format(verb="INSERT", src="VALUES (?, ?)"), p),
    "executemany": lambda con, sql, p: con.executemany(sql.format(verb="INSERT", src="VALUES (?, ?)"), [p]),
    "or replace over a row": lambda con, sql, p: (con.execute("INSERT INTO a (id) VALUES (?)", p[:1]),
                                                  con.execute(sql.format(verb="INSERT OR REPLACE",
                                                                         src="VALUES (?, ?)"), p)),
    "a select": lambda con, sql, p: con.execute(sql.format(verb="INSERT", src="SELECT ?, ?"), p),
}


@pytest.mark.parametrize("road", list(INSERT_ROADS))
@pytest.mark.parametrize("value", [-0.0, 0.0, 2.5, 7, "4", " 5.0 ", None, 2.0 ** 70], ids=repr)
def test_inserted_values_take_their_columns_affinity(tmp_path, value, road):
    """A value inserted by any road is stored as an UPDATE leaves it: -0.0 in
    a REAL column as 0.0, as sqlite3 stores it. A value a typed column
    refuses here is left out on both sides."""
    ours = orvane.connect(str(tmp_path / "a.orvane"))
    lite = sqlite3.connect(str(tmp_path / "a.sqlite"))
    for con in (ours, lite):
        con.execute("CREATE TABLE a(id INTEGER PRIMARY KEY, i INTEGER, r REAL, n NUMERIC, t TEXT, b BLOB)")
    taken = 0
    for key, column in enumerate(("i", "r", "n", "t", "b"), 1):
        sql = "{verb} INTO a (id, %s) {src}" % column
        try:
            INSERT_ROADS[road](ours, sql, (key, value))
        except orvane.ProgrammingError as exc:
            assert "type mismatch" in str(exc)
            ours.rollback()
            continue
        taken += 1
        INSERT_ROADS[road](lite, sql, (key, value))
        ours.commit()
        lite.commit()
    assert taken >= 2
    assert stored_as_typed(ours) == stored_as_typed(lite)


# An UPDATE over an index range that sets only integer and real columns
# from the row's own values reads each row in the columns its assignments
# read and writes it back from its stored bytes with those columns changed.
# Whatever else reads or keeps the row (an index on a set column, a partial
# index, a CHECK, a trigger, NOT NULL, a long row) must see it whole.
PATCH_SETUP = [
    "CREATE TABLE p(id INTEGER PRIMARY KEY, c INTEGER NOT NULL, i INTEGER, r REAL, nn INTEGER NOT NULL, "
    "s TEXT, b BLOB, u INTEGER)",
    "CREATE INDEX p_c ON p(c)",
    "CREATE UNIQUE INDEX p_u ON p(u)",
    "CREATE TABLE pc(id INTEGER PRIMARY KEY, c INTEGER, k INTEGER CHECK (k < 40), s TEXT)",
    "CREATE INDEX pc_c ON pc(c)",
    "CREATE TABLE log(id INTEGER, i INTEGER, s TEXT)",
]
PATCH_ROWS = [(n, n % 7, None if n % 5 == 0 else n * 3, None if n % 4 == 0 else n / 8, n, ("s" * 1500 if n % 13 == 0
               else f"s{n}"), None if n % 3 == 0 else bytes([n % 256, 0]), n * 10) for n in range(1, 81)]

PATCH_CASES = [
    ("an integer from itself", ["UPDATE p SET i = i + 1 WHERE c < ?"]),
    ("NULLs in and out", ["UPDATE p SET i = CASE WHEN i IS NULL THEN -1 ELSE NULL END, r = NULL WHERE c >= ?"]),
    ("a real from an integer", ["UPDATE p SET r = i WHERE c < ?"]),
    ("two columns from each other", ["UPDATE p SET r = nn + 0.5, nn = i / 3 + 1 WHERE c < ? AND i IS NOT NULL"]),
    ("a constant", ["UPDATE p SET nn = 7 WHERE c < ?"]),
    ("zero and minus zero", ["UPDATE p SET r = -0.0 * i WHERE c < ?"]),
    ("the indexed column read", ["UPDATE p SET c = c + 10, i = c WHERE c < ?"]),
    ("a unique column", ["UPDATE p SET u = u + 1 WHERE c < ?"]),
    ("a text beside", ["UPDATE p SET i = length(s), s = s || 'x' WHERE c < ?"]),
    ("a partial index over the set column",
     ["CREATE INDEX p_part ON p(c) WHERE i > 100", "UPDATE p SET i = i + 100 WHERE c < ?"]),
    ("an expression index over the set column",
     ["CREATE INDEX p_expr ON p(nn * 2)", "UPDATE p SET nn = nn + 1 WHERE c < ?"]),
    ("a trigger reading the whole row", [
        "CREATE TRIGGER t AFTER UPDATE ON p BEGIN INSERT INTO log VALUES (NEW.id, NEW.i, NEW.s); END",
        "UPDATE p SET i = i + 1 WHERE c < ?"]),
    ("NOT NULL failing mid-statement",
     ["UPDATE p SET nn = CASE WHEN id > 40 THEN NULL ELSE nn + 1 END WHERE c < ?"]),
    ("a unique value taken mid-statement", ["UPDATE p SET u = 100 + c WHERE c < ?"]),
    ("a CHECK met", ["UPDATE pc SET k = k + 1 WHERE c < ?"]),
    ("a CHECK failing mid-statement", ["UPDATE pc SET k = k + 20 WHERE c < ?"]),
]


def fill_patch(conn):
    for stmt in PATCH_SETUP:
        conn.execute(stmt)
    conn.executemany("INSERT INTO p VALUES (?, ?, ?, ?, ?, ?, ?, ?)", PATCH_ROWS)
    conn.executemany("INSERT INTO pc VALUES (?, ?, ?, ?)", [(n, n % 5, n % 30, f"t{n}") for n in range(1, 41)])
    conn.commit()


def patch_state(conn):
    out = {t: [tuple(r) for r in conn.execute(f"SELECT * FROM {t} ORDER BY 1, 2, 3")] for t in ("p", "pc", "log")}
    out["types"] = [tuple(r) for r in conn.execute("SELECT id, typeof(i), typeof(r), typeof(nn) FROM p ORDER BY id")]
    out["c"] = [tuple(r) for r in conn.execute("SELECT c, id FROM p WHERE c > ? ORDER BY c, id", (-1,))]
    out["u"] = [tuple(r) for r in conn.execute("SELECT u, id FROM p WHERE u > ? ORDER BY u, id", (-1,))]
    out["partial"] = sorted(tuple(r) for r in conn.execute("SELECT id FROM p WHERE i > 100 AND c = 3"))
    out["expr"] = sorted(tuple(r) for r in conn.execute("SELECT id FROM p WHERE nn * 2 = 42"))
    out["pc c"] = [tuple(r) for r in conn.execute("SELECT c, k, id FROM pc WHERE c > ? ORDER BY c, id", (-1,))]
    return out


@pytest.mark.parametrize("in_transaction", [False, True], ids=["autocommit", "transaction"])
@pytest.mark.parametrize("statements", [pytest.param(s, id=name) for name, s in PATCH_CASES])
def test_updates_of_number_columns_agree_with_sqlite(tmp_path, statements, in_transaction):
    ours = orvane.connect(str(tmp_path / "p.orv"))
    theirs = sqlite3.connect(":memory:")
    try:
        outcomes = []
        for conn in (ours, theirs):
            fill_patch(conn)
            if in_transaction:
                conn.execute("BEGIN")
                conn.execute("UPDATE p SET i = 5 WHERE id = 9")  # the statement runs after a write
            got = []
            for stmt in statements:
                try:
                    cur = conn.execute(stmt, (4,)) if "?" in stmt else conn.execute(stmt)
                    if stmt.startswith("UPDATE"):
                        got.append(cur.rowcount)
                except (orvane.IntegrityError, sqlite3.IntegrityError) as exc:
                    # A statement that wrote rows before failing leaves the
                    # transaction to be rolled back here, where sqlite3 takes
                    # back the statement alone.
                    got.append(type(exc).__name__)
                    conn.rollback()
            outcomes.append(got)
            conn.commit()
        assert outcomes[0] == outcomes[1]
        assert patch_state(ours) == patch_state(theirs)
        ours.close()
        ours = orvane.connect(str(tmp_path / "p.orv"))
        assert patch_state(ours) == patch_state(theirs)
    finally:
        ours.close()
        theirs.close()


@pytest.mark.parametrize("sql, refused", [
    ("UPDATE d SET q = q + 1 WHERE c < 4 AND q < 2", False),
    ("UPDATE d SET q = q + 1 WHERE c < 4", True),
    ("UPDATE d SET r = q * 1.5 WHERE c < 4", False),
])
def test_a_policy_check_sees_each_updated_row(tmp_path, sql, refused):
    """A row-level security check reads the new row whole, even where the
    statement itself reads only a column or two of each row."""
    ours = orvane.connect(str(tmp_path / "d.orv"), isolation_level=None)
    theirs = sqlite3.connect(":memory:")
    rows = [(n, n % 6, n % 3, n / 2, f"b{n}") for n in range(1, 40)]
    for conn in (ours, theirs):
        conn.execute("CREATE TABLE d(id INTEGER PRIMARY KEY, c INTEGER, q INTEGER NOT NULL, r REAL, body TEXT)")
        conn.execute("CREATE INDEX d_c ON d(c)")
        conn.executemany("INSERT INTO d VALUES (?, ?, ?, ?, ?)", rows)
    ours.execute("CREATE POLICY w ON d USING (true) WITH CHECK (q < 3 AND body <> '')")
    ours.execute("ALTER TABLE d ENABLE ROW LEVEL SECURITY")
    try:
        if refused:
            with pytest.raises(orvane.Error, match="row violates row-level security policy on d"):
                ours.execute(sql)
        else:
            ours.execute(sql)
            theirs.execute(sql)
        assert ours.execute("SELECT * FROM d ORDER BY id").fetchall() == theirs.execute(
            "SELECT * FROM d ORDER BY id").fetchall()
    finally:
        ours.close()
        theirs.close()


@pytest.mark.parametrize("value", ["CASE WHEN id > 20 THEN i || 'x' ELSE i + 1 END",
                                   "CASE WHEN id > 20 THEN NULL ELSE i + 1 END",
                                   "CASE WHEN id > 20 THEN r ELSE i + 1 END",
                                   "CASE WHEN id > 20 THEN x'00' ELSE i + 1 END"])
def test_an_update_in_place_refuses_a_value_as_a_whole_row_update(tmp_path, value):
    """A number column rewritten in the stored row refuses a value its
    column cannot hold, half-way through the rows, with the message and
    the rows left that an update writing each row whole gives (a CHECK
    makes it write them whole)."""
    outcomes = []
    for name, check in (("in_place", ""), ("whole", ", CHECK (c > -1000)")):
        conn = orvane.connect(str(tmp_path / f"{name}.orv"))
        conn.execute(f"CREATE TABLE a(id INTEGER PRIMARY KEY, c INTEGER, i INTEGER NOT NULL, r REAL{check})")
        conn.execute("CREATE INDEX a_c ON a(c)")
        conn.executemany("INSERT INTO a VALUES (?, ?, ?, ?)", [(n, n % 4, n * 3, n / 4) for n in range(1, 41)])
        conn.commit()
        try:
            with pytest.raises(orvane.Error) as refused:
                conn.execute(f"UPDATE a SET i = {value} WHERE c < ?", (3,))
            conn.rollback()
            outcomes.append((type(refused.value).__name__, str(refused.value),
                             conn.execute("SELECT * FROM a ORDER BY id").fetchall()))
        finally:
            conn.close()
    assert outcomes[0] == outcomes[1]


# One-row INSERTs run one after another through execute, each building its
# row where the one before built its own: a value of the row before, a
# trigger's INSERT inside the row being written, or a statement refused
# half-way must not reach the next row. Each case is a list of (SQL,
# parameters); a refused statement is refused by both engines.
INSERT_SETUP = [
    "CREATE TABLE w(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c BLOB, d REAL, e TEXT DEFAULT 'dflt')",
    "CREATE UNIQUE INDEX w_a ON w(a)",
    "CREATE TABLE n(id INTEGER PRIMARY KEY, x TEXT DEFAULT 'x0', y INTEGER)",
    "CREATE TABLE log(id INTEGER PRIMARY KEY, what TEXT, v)",
]
WIDE = "INSERT INTO w VALUES (?, ?, ?, ?, ?, ?)"
INSERT_CASES = [
    ("wide then narrow rows", [(WIDE, (1, 10, "b" * 40, b"\x00\x01", 1.5, "e")), ("INSERT INTO n(id) VALUES (?)", (1,)),
                               (WIDE, (2, 20, None, None, None, None)), ("INSERT INTO n(y) VALUES (?)", (7,)),
                               ("INSERT INTO w(id, a) VALUES (?, ?)", (3, 30))]),
    ("a refused row between two", [(WIDE, (1, 10, "t", b"b", 2.5, "e")), (WIDE, (2, 10, "u", b"c", 3.5, "f")),
                                   ("INSERT INTO w(id, b) VALUES (?, ?)", (4, "after"))]),
    ("a NOT NULL refusal then a row", [("INSERT INTO n(id, y) VALUES (?, ?)", (1, 1)),
                                       ("INSERT INTO n(id, y) VALUES (?, ?)", (1, 2)),
                                       ("INSERT INTO n(y) VALUES (?)", (3,))]),
    ("a trigger inserting into another table", [
        ("CREATE TRIGGER wl AFTER INSERT ON w BEGIN INSERT INTO log(what, v) VALUES ('w', NEW.b); END", ()),
        (WIDE, (1, 10, "first", None, 0.5, None)), (WIDE, (2, 11, None, b"\xff", None, "z")),
        ("INSERT INTO n(x) VALUES (?)", ("plain",))]),
    ("triggers inserting in a chain", [
        ("CREATE TRIGGER wn BEFORE INSERT ON w BEGIN INSERT INTO n(x, y) VALUES (NEW.b, NEW.a); END", ()),
        ("CREATE TRIGGER nl AFTER INSERT ON n BEGIN INSERT INTO log(what, v) VALUES (NEW.x, NEW.y * 2); END", ()),
        (WIDE, (1, 10, "outer", b"o", 1.0, None)), ("INSERT INTO w(id, b) VALUES (?, ?)", (2, "second")),
        ("INSERT INTO n(id, x) VALUES (?, ?)", (50, None))]),
    ("RETURNING rows", [("INSERT INTO w(id, a, b) VALUES (?, ?, ?) RETURNING id, b, e", (1, 5, "r")),
                        ("INSERT INTO n(y) VALUES (?) RETURNING x, y", (9,))]),
]


def insert_state(conn):
    return {t: [tuple(r) for r in conn.execute(f"SELECT * FROM {t} ORDER BY id")] for t in ("w", "n", "log")}


@pytest.mark.parametrize("steps", [pytest.param(s, id=name) for name, s in INSERT_CASES])
def test_one_row_inserts_in_turn_agree_with_sqlite(tmp_path, steps):
    ours = orvane.connect(str(tmp_path / "i.orvane"))
    theirs = sqlite3.connect(":memory:")
    try:
        answers = {}
        for name, conn in (("ours", ours), ("theirs", theirs)):
            for stmt in INSERT_SETUP:
                conn.execute(stmt)
            conn.commit()
            got = []
            for sql, params in steps:
                try:
                    got.append(("rows", [tuple(r) for r in conn.execute(sql, params).fetchall()]))
                except (sqlite3.DatabaseError, orvane.DatabaseError):
                    got.append(("refused",))
            conn.commit()
            answers[name] = (got, insert_state(conn))
        assert answers["ours"] == answers["theirs"]
    finally:
        ours.close()
        theirs.close()
