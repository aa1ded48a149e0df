"""Space on a fixed-size file: freed pages come back in every durability
mode, a full file can always be made smaller, and a damaged file is refused
instead of being created afresh over what it holds."""
import os

import pytest

import orvane

MODES = ["none", "commit", "async", "wal"]


def open_db(tmp_path, mode, size_mb=2, name="db"):
    doc = tmp_path / f"{name}.toml"
    doc.write_text(f'[database]\npath = "{tmp_path / (name + ".data")}"\nsize_mb = {size_mb}\n'
                   f'durability = "{mode}"\n')
    return orvane.Database(str(doc))


@pytest.mark.parametrize("mode", MODES)
def test_one_row_updated_again_and_again_never_fills_the_file(tmp_path, mode):
    # Each update frees the pages it copied. In async durability they wait
    # for the log to be synced; back-to-back commits outrun the periodic
    # flush, and the file used to be full after about a hundred of them.
    db = open_db(tmp_path, mode)
    db.query("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
    db.query("INSERT INTO t VALUES (1, 'x')")
    for i in range(3000):
        db.query("UPDATE t SET v = ? WHERE id = 1", ["y" * (i % 200)])
    assert db.query("SELECT v FROM t") == [("y" * (2999 % 200),)]
    db.verify()
    del db
    again = open_db(tmp_path, mode)
    for i in range(500):
        again.query("UPDATE t SET v = ? WHERE id = 1", [str(i)])
    again.verify()


def fill(db):
    """Inserts rows one commit each until the file is full; their number."""
    db.query("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
    db.query("CREATE TABLE u (id INTEGER PRIMARY KEY, k TEXT)")
    db.query("CREATE INDEX uk ON u(k)")
    n = 0
    with pytest.raises(orvane.OperationalError, match="database is out of space"):
        for i in range(100_000):
            db.query("INSERT INTO t VALUES (?, ?)", [i, "v" * 300])
            db.query("INSERT INTO u VALUES (?, ?)", [i, "%08d" % ((i * 7919) % 100_003)])
            n = i + 1
    return n


@pytest.mark.parametrize("mode", MODES)
def test_a_full_file_can_be_emptied(tmp_path, mode):
    db = open_db(tmp_path, mode)
    assert fill(db) > 100
    [(in_t,)] = db.query("SELECT count(*) FROM t")
    [(in_u,)] = db.query("SELECT count(*) FROM u")
    # One row at a time, then many, then all that is left at once. The
    # index of u is in another order than its rows.
    for i in range(5):
        assert db.query("DELETE FROM t WHERE id = ?", [i]) == 1
        assert db.query("DELETE FROM u WHERE id = ?", [i]) == 1
    assert db.query("DELETE FROM t WHERE id < 50") == 45
    # Deletes that leave every leaf they touch partly full, the index of u
    # in another order than its rows: each touched leaf is copied, and on a
    # full file the copies must share pages. Each delete may use only the
    # room the ones before it freed; one is a transaction of single-row
    # deletes.
    ids = {"t": set(range(in_t)) - set(range(50)), "u": set(range(in_u)) - set(range(5))}
    steps = [("u", 0, in_u, "statement"), ("t", 0, 1500, "statement"), ("t", 1500, 2500, "rows"),
             ("t", 2500, in_t, "statement")]
    for table, lo, hi, form in steps:
        gone = {i for i in ids[table] if i % 2 == 0 and lo <= i < hi}
        if form == "statement":
            assert db.query(f"DELETE FROM {table} WHERE id % 2 = 0 AND id >= ? AND id < ?", [lo, hi]) == len(gone)
        else:
            txn = db.begin()
            assert all(txn.query(f"DELETE FROM {table} WHERE id = ?", [i]) == 1 for i in sorted(gone))
            txn.commit()
        ids[table] -= gone
    db.verify()
    assert db.query("SELECT count(*) FROM t") == [(len(ids["t"]),)]
    assert db.query("DELETE FROM t") == len(ids["t"])
    assert db.query("DELETE FROM u") == len(ids["u"])
    db.verify()
    # The room is there again.
    db.query("INSERT INTO t VALUES (1, 'back')")
    assert db.query("SELECT count(*) FROM t") == [(1,)]


def make_file(tmp_path, mode="commit"):
    db = open_db(tmp_path, mode)
    db.query("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
    db.query("INSERT INTO t VALUES (1, 'kept')")
    del db
    return tmp_path / "db.data"


@pytest.mark.parametrize("length", [100, 4096, 8192 + 100, 12288, -4096])
def test_a_cut_file_is_refused_as_damaged(tmp_path, length):
    path = make_file(tmp_path)
    data = path.read_bytes()
    kept = data[:length]
    path.write_bytes(kept)
    with pytest.raises(orvane.DatabaseError) as info:
        open_db(tmp_path, "commit")
    message = str(info.value)
    assert "damaged" in message and "fix the config" not in message
    assert path.read_bytes() == kept, "the damaged file was changed"


@pytest.mark.parametrize("length", [0, 8])
def test_what_a_cut_short_creation_leaves_is_created_afresh(tmp_path, length):
    # Empty, or the magic alone.
    path = make_file(tmp_path)
    path.write_bytes(path.read_bytes()[:length])
    assert "t" not in open_db(tmp_path, "commit").tables()


def test_a_file_of_zeros_is_created_afresh(tmp_path):
    path = tmp_path / "db.data"
    path.write_bytes(bytes(20000))
    db = open_db(tmp_path, "commit")
    db.query("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    assert os.path.getsize(path) == 2 * 1024 * 1024


def test_a_file_of_another_size_is_still_a_config_error(tmp_path):
    make_file(tmp_path)
    with pytest.raises(orvane.DatabaseError, match="fix the config"):
        open_db(tmp_path, "commit", size_mb=3)
