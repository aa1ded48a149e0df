"""Random many-table equality joins against Python's sqlite3 on the same rows.

Six small tables with single- and multi-column indexes and NULLs in every
column; each query joins 3 to 6 of them by equalities, written in a random
order (comma lists, JOIN ... ON, and LEFT JOINs whose ON carries the joined
table's own filter), with per-table filters of the shapes the join planner
turns into index reads: IN lists (with duplicates and NULL), ORs of
equalities on one column, equalities with a constant on either side, and
ranges. Rows are compared as sorted lists. The seed and the budget are
fixed, so a failure reproduces; the failing query is printed whole."""
import random
import sqlite3

import orvane

SEED = 51
QUERIES = 160
TABLES = 6
COLS = "abcd"


def value(rng):
    return "NULL" if rng.random() < 0.1 else str(rng.randint(1, 6))


def build(rng):
    stmts = []
    for t in range(1, TABLES + 1):
        stmts.append(f"CREATE TABLE t{t}({', '.join(f'{c}{t} INTEGER' for c in COLS)})")
        for c in COLS:
            stmts.append(f"CREATE INDEX t{t}_{c} ON t{t}({c}{t})")
        stmts.append(f"CREATE INDEX t{t}_ab ON t{t}(a{t}, b{t})")
        for _ in range(rng.choice([6, 10, 14, 18])):
            stmts.append(f"INSERT INTO t{t} VALUES ({', '.join(value(rng) for _ in COLS)})")
    return stmts


def own_filter(rng, t):
    col = f"{rng.choice(COLS)}{t}"
    kind = rng.randrange(4)
    if kind == 0:
        keys = [value(rng) for _ in range(rng.randint(1, 5))]
        keys.append(rng.choice(keys))
        return f"{col} IN ({', '.join(keys)})"
    if kind == 1:
        return "(" + " OR ".join(f"{rng.randint(1, 6)} = {col}" for _ in range(rng.randint(2, 3))) + ")"
    if kind == 2:
        k = rng.randint(1, 6)
        return f"{k} = {col}" if rng.random() < 0.5 else f"{col} = {k}"
    lo = rng.randint(1, 6)
    return f"{col} BETWEEN {lo} AND {lo + rng.randint(0, 3)}"


def equality(rng, u, v):
    return f"{rng.choice(COLS)}{u} = {rng.choice(COLS)}{v}"


def query(rng):
    chosen = rng.sample(range(1, TABLES + 1), rng.randint(3, 6))
    out = ", ".join(f"{rng.choice(COLS)}{t}" for t in rng.sample(chosen, min(3, len(chosen))))
    style = rng.randrange(3)
    where = []
    if style == 0:
        for i in range(1, len(chosen)):
            where.append(equality(rng, chosen[i], rng.choice(chosen[:i])))
        for t in chosen:
            if rng.random() < 0.4:
                where.append(own_filter(rng, t))
        rng.shuffle(where)
        order = chosen[:]
        rng.shuffle(order)
        sql = f"SELECT {out} FROM {', '.join(f't{t}' for t in order)}"
    else:
        sql = f"SELECT {out} FROM t{chosen[0]}"
        for i in range(1, len(chosen)):
            on = [equality(rng, chosen[i], rng.choice(chosen[:i]))]
            left = style == 2 and rng.random() < 0.5
            if rng.random() < 0.5:
                (on if left else where).append(own_filter(rng, chosen[i]))
            sql += f" {'LEFT JOIN' if left else 'JOIN'} t{chosen[i]} ON {' AND '.join(on)}"
        if rng.random() < 0.5:
            where.append(own_filter(rng, chosen[0]))
    if where:
        sql += " WHERE " + " AND ".join(where)
    return sql


def test_random_joins_match_sqlite3(tmp_path):
    rng = random.Random(SEED)
    ours = orvane.connect(str(tmp_path / "joins.orvane"))
    peer = sqlite3.connect(":memory:")
    for stmt in build(rng):
        ours.execute(stmt)
        peer.execute(stmt)
    ours.commit()
    for _ in range(QUERIES):
        sql = query(rng)
        want = sorted(peer.execute(sql).fetchall(), key=repr)
        got = sorted(ours.execute(sql).fetchall(), key=repr)
        assert got == want, sql
    ours.close()
    peer.close()
