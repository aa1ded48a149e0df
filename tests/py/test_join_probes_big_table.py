"""A join of small tables with a large one looks the large one up by its
index from the few rows the small side keeps, whatever the written order
or join form, on a SQLite file (whose INTEGER columns compare by storage
class and whose tables carry no statistics) and on the native format alike.
Each case checks through EXPLAIN that the large table is read by an index
lookup, and the rows against Python's sqlite3."""
import random
import sqlite3

import pytest

import orvane

DDL = (
    "CREATE TABLE dim (id INTEGER PRIMARY KEY, cat INTEGER, name TEXT)",
    "CREATE TABLE tag (id INTEGER PRIMARY KEY, kind TEXT)",
    "CREATE TABLE fact (id INTEGER PRIMARY KEY, dim_id INTEGER, tag_id INTEGER, v INTEGER)",
    "CREATE INDEX fact_dim ON fact(dim_id)",
    "CREATE INDEX fact_tag ON fact(tag_id)",
)


@pytest.fixture(scope="module", params=["db", "orvane"])
def engines(request, tmp_path_factory):
    con = orvane.connect(str(tmp_path_factory.mktemp("probes") / f"star.{request.param}"))
    lite = sqlite3.connect(":memory:")
    rng = random.Random(23)
    # Dims 500 and above have no fact (a LEFT JOIN extends them with NULLs);
    # some keys are NULL or, where the column may hold it, text: neither
    # equals any dim's id.
    odd = [None, "x7"] if request.param == "db" else [None]
    dims = [(i, i % 50, f"n{i}") for i in range(600)]
    tags = [(i, rng.choice("abcd")) for i in range(40)]
    facts = [(i, rng.choice(odd) if i % 997 == 0 else rng.randrange(500), rng.randrange(40), i % 89)
             for i in range(20000)]
    for c in (con, lite):
        for sql in DDL:
            c.execute(sql)
        c.executemany("INSERT INTO dim VALUES (?, ?, ?)", dims)
        c.executemany("INSERT INTO tag VALUES (?, ?)", tags)
        c.executemany("INSERT INTO fact VALUES (?, ?, ?, ?)", facts)
        c.commit()
    yield con, lite
    con.close()


def fact_access(plan):
    """The access line of the step that joins `fact`, or of the first table
    when `fact` is read first."""
    lines = [line.strip() for line in plan.splitlines()]
    if lines[0] == "Select fact":
        return lines[1]
    at = next(i for i, line in enumerate(lines) if line.startswith(("inner join fact", "left join fact")))
    return next(line for line in lines[at + 1:] if line.startswith("access:"))


@pytest.mark.parametrize("sql", [
    # A filter on the small side, in either written order.
    "SELECT count(*), sum(fact.v) FROM dim, fact WHERE fact.dim_id = dim.id AND dim.cat = 3",
    "SELECT fact.id, dim.name FROM fact, dim WHERE dim.id = fact.dim_id AND dim.cat = 7",
    # A key point on the small side.
    "SELECT fact.id, fact.v FROM dim, fact WHERE fact.dim_id = dim.id AND dim.id = 42",
    "SELECT count(*) FROM fact, dim WHERE fact.dim_id = dim.id AND dim.name = 'n17'",
    # JOIN ... ON.
    "SELECT dim.name, count(*), max(fact.v) FROM fact JOIN dim ON fact.dim_id = dim.id WHERE dim.cat = 9 "
    "GROUP BY dim.name",
    # LEFT JOIN: dims 500 and up find no fact.
    "SELECT dim.id, fact.id FROM dim LEFT JOIN fact ON fact.dim_id = dim.id WHERE dim.cat = 13",
    # Three tables, a star around the large one.
    "SELECT count(*), sum(fact.v) FROM dim, fact, tag WHERE fact.dim_id = dim.id AND fact.tag_id = tag.id "
    "AND dim.cat = 3 AND tag.kind = 'b'",
    "SELECT tag.kind, count(*) FROM tag JOIN fact ON fact.tag_id = tag.id JOIN dim ON dim.id = fact.dim_id "
    "WHERE dim.id IN (4, 44) GROUP BY tag.kind",
])
def test_the_large_table_is_looked_up_by_its_index(engines, sql):
    con, lite = engines
    plan = "\n".join(str(r[0]) for r in con.execute("EXPLAIN " + sql).fetchall())
    access = fact_access(plan)
    assert access.startswith("access: Index") and "via index" in access, plan
    assert sorted(con.execute(sql).fetchall(), key=repr) == sorted(lite.execute(sql).fetchall(), key=repr)


# Writes the open transaction holds over the file's rows: a join that reads
# only the large table's indexed columns takes its rows from the index, the
# transaction's rows merged in and the ones it changed or removed left out.
@pytest.mark.parametrize("writes", [
    ["INSERT INTO fact VALUES (30001, 7, 3, 1)", "INSERT INTO fact VALUES (30002, 7, 4, 2)"],
    ["UPDATE fact SET dim_id = 8 WHERE dim_id = 7 AND id % 2 = 0"],
    ["DELETE FROM fact WHERE dim_id = 7 AND id % 3 = 0", "UPDATE fact SET v = v + 1 WHERE dim_id = 8"],
])
@pytest.mark.parametrize("sql", [
    "SELECT count(*) FROM dim JOIN fact ON fact.dim_id = dim.id WHERE dim.cat = 7",
    "SELECT dim.id, fact.id FROM dim LEFT JOIN fact ON fact.dim_id = dim.id WHERE dim.cat IN (7, 8)",
    "SELECT count(*), sum(fact.v) FROM dim JOIN fact ON fact.dim_id = dim.id WHERE dim.cat IN (7, 8)",
])
def test_a_probe_sees_the_open_transaction(engines, writes, sql):
    con, lite = engines
    try:
        for c in (con, lite):
            for w in writes:
                c.execute(w)
        assert sorted(con.execute(sql).fetchall(), key=repr) == sorted(lite.execute(sql).fetchall(), key=repr)
    finally:
        con.rollback()
        lite.rollback()
