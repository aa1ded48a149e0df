"""A seeded differential test against Python's sqlite3: small random schemas
and data, random queries over them (filters, joins, grouping, ordering,
compounds, views, CTEs and derived tables), each run on both. A statement
orvane refuses is skipped (the dialect is stricter by design); one both run
must give the same rows. The seed and the budget are fixed, so a failure
reproduces; the failing case is printed whole."""
import random
import sqlite3

import orvane

SEED = 37
SCHEMAS = 20
QUERIES_PER_SCHEMA = 50

COLLATIONS = ["", " COLLATE NOCASE", " COLLATE RTRIM"]
TEXTS = ["a", "A", "b", "B", "a ", "ab", ""]


class Gen:
    def __init__(self, rng):
        self.rng = rng
        self.tables = {}  # name -> [(column, kind)]

    def schema(self):
        stmts = []
        for t in ("t1", "t2"):
            cols = [("id", "int")]
            for i in range(self.rng.randint(1, 3)):
                kind = self.rng.choice(["int", "text"])
                cols.append((f"c{i}", kind))
            self.tables[t] = cols
            defs = ["id INTEGER PRIMARY KEY"]
            for name, kind in cols[1:]:
                decl = "INTEGER" if kind == "int" else "TEXT" + self.rng.choice(COLLATIONS)
                defs.append(f"{name} {decl}")
            stmts.append(f"CREATE TABLE {t}({', '.join(defs)})")
            for rid in range(1, self.rng.randint(2, 7)):
                vals = [str(rid)] + [self.value(kind) for _, kind in cols[1:]]
                stmts.append(f"INSERT INTO {t} VALUES ({', '.join(vals)})")
        visible = self.tables["t1"][: 1 + self.rng.randint(0, len(self.tables["t1"]) - 1)]
        stmts.append(f"CREATE VIEW v1 AS SELECT {', '.join(c for c, _ in visible)} FROM t1 WHERE id > 1")
        self.tables["v1"] = visible
        return stmts

    def value(self, kind):
        if self.rng.random() < 0.15:
            return "NULL"
        if kind == "int":
            return str(self.rng.randint(-2, 4))
        return "'" + self.rng.choice(TEXTS) + "'"

    def column(self, table, alias, kind=None):
        cols = [c for c in self.tables[table] if kind is None or c[1] == kind]
        if not cols:
            return None
        name, k = self.rng.choice(cols)
        return f"{alias}.{name}", k

    def predicate(self, table, alias):
        col = self.column(table, alias)
        name, kind = col
        op = self.rng.choice(["=", "<>", "<", ">=", "IS", "IS NOT"])
        if op.startswith("IS"):
            # IS against a value ignores a column's collation here: only NULL.
            return f"{name} {op} NULL"
        return f"{name} {op} {self.value(kind)}"

    def single(self):
        table = self.rng.choice(["t1", "t2", "v1"])
        cols = self.tables[table]
        picked = self.rng.sample(cols, self.rng.randint(1, len(cols)))
        items = ", ".join(f"x.{c}" for c, _ in picked)
        where = f" WHERE {self.predicate(table, 'x')}" if self.rng.random() < 0.7 else ""
        shape = self.rng.choice(["plain", "distinct", "order", "order-name", "group", "cte", "derived", "star"])
        if shape == "distinct":
            return f"SELECT DISTINCT {items} FROM {table} x{where}"
        if shape in ("order", "order-name"):
            # The id (unique) ends the ordering, so no two rows tie.
            items = f"{items}, x.id"
            if shape == "order":
                terms = [f"{i + 1}{self.rng.choice(['', ' DESC'])}" for i in range(len(picked))]
            else:
                terms = [f"{c}{self.rng.choice(['', ' DESC', ' COLLATE BINARY'])}" for c, _ in picked]
            return f"SELECT {items} FROM {table} x{where} ORDER BY {', '.join(terms)}, x.id"
        if shape == "group":
            key = picked[0][0]
            agg = self.rng.choice(["count(*)", f"count(x.{key})", f"min(x.{key})", f"max(x.{key})"])
            return f"SELECT x.{key}, {agg} FROM {table} x{where} GROUP BY x.{key}"
        if shape == "cte":
            # Renamed columns; the outer filter reads them by their new names.
            renamed = ", ".join(f"{c} AS r_{c}" for c, _ in cols)
            filt = where.replace("x.", "x.r_")
            return f"WITH x AS (SELECT {renamed} FROM {table} WHERE id > 1) SELECT * FROM x{filt}"
        if shape == "derived":
            return f"SELECT {items} FROM (SELECT * FROM {table}) x{where}"
        if shape == "star":
            return f"SELECT x.* FROM {table} x{where}"
        return f"SELECT {items} FROM {table} x{where}"

    def join(self):
        kind = self.rng.choice(["JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN", "NATURAL JOIN"])
        left = self.rng.choice(["t1", "v1"])
        a = self.column(left, "a")
        b = self.column("t2", "b", a[1]) or ("b.id", "int")
        cond = f"{a[0]} = {b[0]}" if b[1] == a[1] else "a.id = b.id"
        items = ", ".join([self.column(left, "a")[0], self.column("t2", "b")[0]])
        where = f" WHERE {self.predicate('t2', 'b')}" if self.rng.random() < 0.5 else ""
        on = "" if kind == "NATURAL JOIN" else f" ON {cond}"
        return f"SELECT {items} FROM {left} a {kind} t2 b{on}{where}"

    def compound(self):
        kind = self.rng.choice(["int", "text"])
        a = self.column("t1", "x", kind)
        b = self.column("t2", "x", kind)
        if not a or not b:
            return self.single()
        op = self.rng.choice(["UNION", "UNION ALL", "INTERSECT", "EXCEPT"])
        return f"SELECT {a[0]} FROM t1 x {op} SELECT {b[0]} FROM t2 x"

    def query(self):
        return self.rng.choice([self.single, self.single, self.join, self.compound])()


def rows(conn, sql):
    return [tuple(r) for r in conn.execute(sql).fetchall()]


def same(ours, theirs, ordered):
    if ordered:
        return ours == theirs
    return sorted(ours, key=repr) == sorted(theirs, key=repr)


def test_random_queries_answer_as_sqlite():
    rng = random.Random(SEED)
    compared = 0
    for _ in range(SCHEMAS):
        gen = Gen(rng)
        setup = gen.schema()
        mine, oracle = orvane.connect(":memory:"), sqlite3.connect(":memory:")
        for stmt in setup:
            oracle.execute(stmt)
            mine.execute(stmt)
        for _ in range(QUERIES_PER_SCHEMA):
            sql = gen.query()
            theirs = rows(oracle, sql)
            try:
                ours = rows(mine, sql)
            except orvane.Error:
                continue
            compared += 1
            assert same(ours, theirs, "ORDER BY" in sql), "\n".join(setup + [sql])
        mine.close()
        oracle.close()
    # The generator must keep exercising the engine, not its refusals.
    assert compared > SCHEMAS * QUERIES_PER_SCHEMA // 2
