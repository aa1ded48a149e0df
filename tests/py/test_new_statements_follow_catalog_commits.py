"""A handle that has compiled statements before compiles the next new one
against the views and row policies committed since, by itself or by another
handle on the file, as a handle opened afresh would.

Each new statement stores its plan with a commit of its own; the handle
treats those commits as leaving the committed catalog unchanged, so what a
compile read from the catalog may stand across them, and only across them.
Between changes the long-lived handle runs new statements (storing plans);
after each change a new statement must see it."""
import pytest

import orvane

SETUP = [
    "CREATE TABLE docs (id INTEGER PRIMARY KEY, tenant INTEGER NOT NULL, body TEXT)",
    "CREATE VIEW picked AS SELECT id FROM docs WHERE id > 4",
]
ROWS = [(i, i % 3, f"b{i}") for i in range(1, 9)]

# (name, statements committed, check statement ({n}: a new text each time), ids it answers)
CHANGES = [
    ("view created", ["CREATE VIEW low AS SELECT id FROM docs WHERE id < 3"],
     "SELECT id FROM low WHERE id <> {n} ORDER BY id", [1, 2]),
    ("view redefined", ["DROP VIEW picked", "CREATE VIEW picked AS SELECT id FROM docs WHERE id < 4"],
     "SELECT id FROM picked WHERE id <> {n} ORDER BY id", [1, 2, 3]),
    ("policy enabled", ["CREATE POLICY t ON docs USING (tenant = 1)", "ALTER TABLE docs ENABLE ROW LEVEL SECURITY"],
     "SELECT id FROM docs WHERE id <> {n} ORDER BY id", [1, 4, 7]),
    ("policy through a view", ["CREATE POLICY t ON docs USING (tenant = 2)",
                               "ALTER TABLE docs ENABLE ROW LEVEL SECURITY"],
     "SELECT id FROM picked WHERE id <> {n} ORDER BY id", [5, 8]),
    ("policy added to one", ["CREATE POLICY t ON docs USING (tenant <> 0)", "ALTER TABLE docs ENABLE ROW LEVEL SECURITY",
                             "CREATE POLICY small ON docs AS RESTRICTIVE USING (id < 5)"],
     "SELECT id FROM docs WHERE id <> {n} ORDER BY id", [1, 2, 4]),
]


def ids(con, sql):
    return [r[0] for r in con.execute(sql).fetchall()]


@pytest.mark.parametrize("who", ["own", "other"])
@pytest.mark.parametrize("name,changes,check,expected", CHANGES, ids=[c[0] for c in CHANGES])
def test_a_new_statement_sees_the_catalog_committed(tmp_path, who, name, changes, check, expected):
    path = str(tmp_path / "catalog.orvane")
    ours = orvane.connect(path)
    for sql in SETUP:
        ours.execute(sql)
    ours.executemany("INSERT INTO docs VALUES (?, ?, ?)", ROWS)
    ours.commit()
    other = orvane.connect(path)
    texts = iter(range(1000, 2000))
    # New statements before the change, each storing its plan.
    for _ in range(3):
        assert ids(ours, f"SELECT id FROM picked WHERE id <> {next(texts)} ORDER BY id") == [5, 6, 7, 8]
    writer = ours if who == "own" else other
    for i, sql in enumerate(changes):
        writer.execute(sql)
        writer.commit()
        # A new statement between the steps of a change stores a plan too.
        if i + 1 < len(changes):
            ids(ours, f"SELECT count(*) FROM docs WHERE id <> {next(texts)}")
    for _ in range(2):
        got = ids(ours, check.format(n=next(texts)))
        assert got == expected, (who, name)
        fresh = orvane.connect(path)
        assert ids(fresh, check.format(n=next(texts))) == expected, (who, name)
        fresh.close()
    ours.close()
    other.close()
