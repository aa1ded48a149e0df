"""ALTER TABLE ... DROP COLUMN of a table's last column is refused on both
roads, and the table is left as it was: its rows read back and take new
rows, before and after the file is opened again."""
import pytest

import native_config
import orvane

CASES = [
    pytest.param("CREATE TABLE c(k INTEGER)", "k", "cannot drop the last column of table `c`", id="implicit-rowid"),
    pytest.param("CREATE TABLE c(k INTEGER NOT NULL)", "K", "cannot drop the last column of table `c`", id="name-in-other-case"),
    pytest.param("CREATE TABLE c(k INTEGER PRIMARY KEY)", "k",
                 "cannot drop column `k`: it is part of the PRIMARY KEY of `c`", id="declared-key"),
    pytest.param("CREATE TABLE c(k INTEGER, PRIMARY KEY (k))", "k",
                 "cannot drop column `k`: it is part of the PRIMARY KEY of `c`", id="table-level-key"),
]


def native_road(tmp_path):
    doc = native_config.write_config(tmp_path)

    def open_():
        db = orvane.Database(str(doc))
        return db.query, lambda: None

    return open_


def dbapi_road(tmp_path):
    path = str(tmp_path / "c.orvane")

    def open_():
        con = orvane.connect(path, isolation_level=None)
        return (lambda sql: con.execute(sql).fetchall()), con.close

    return open_


@pytest.mark.parametrize("road", [native_road, dbapi_road], ids=["db.query", "dbapi"])
@pytest.mark.parametrize("create, column, message", CASES)
def test_dropping_the_last_column_is_refused_and_changes_nothing(tmp_path, road, create, column, message):
    opener = road(tmp_path)
    run, close = opener()
    run(create)
    run("INSERT INTO c VALUES (1)")
    with pytest.raises(orvane.OperationalError) as refused:
        run(f"ALTER TABLE c DROP COLUMN {column}")
    assert str(refused.value) == "schema error: " + message
    run("INSERT INTO c VALUES (2)")
    assert sorted(run("SELECT * FROM c")) == [(1,), (2,)]
    close()

    run, close = opener()
    assert sorted(run("SELECT * FROM c")) == [(1,), (2,)]
    run("INSERT INTO c VALUES (3)")
    assert run("SELECT count(*) FROM c") == [(3,)]
    close()
