"""Seeded random comparisons of collated columns with values of every class,
read through indexes ordered under NOCASE, RTRIM or BINARY (first or later
parts, ascending or descending), answered as sqlite3 answers them: on a copy
of the same SQLite file, before, during and after writes the overlay holds;
and on a native file whose untyped columns are indexed under a COLLATE.

sqlite3 reads t NOT INDEXED, its automatic indexes off: its own index
reads err at times (an automatic index under RTRIM misses rows, an IN list
whose values fold alike under RTRIM reports a malformed file, an IN list
ordered under a LIMIT drops rows).
"""
import random
import shutil
import sqlite3

import pytest

import orvane
import sql_literal
from sqlite_files import drop_delta_files  # noqa: F401 (an autouse fixture)

VALUES = [0, 1, -1, 2**53, 2**53 + 1, -2**63, 1.0, -0.0, 1.5, 2.0**53, 1e308, "abc", "ABC", "abc ", "abc  ",
          "abc\t", "ABC ", "É", "é", "", " ", "a", "A", "b", "_", "[", "1", "1.0", "abd", b"", b"a", b"abc", None]
COLLATIONS = ["NOCASE", "RTRIM", "BINARY"]
OPS = ["=", "<", "<=", ">", ">=", "!=", "IS", "IS NOT"]


def literal(v):
    # A sign is kept inside, so that a COLLATE after it applies to the number.
    text = sql_literal.literal(v)
    return f"({text})" if text.startswith("-") else text


class Case:
    def __init__(self, seed, native):
        self.rng = random.Random(seed)
        self.native = native

    def schema(self):
        rng = self.rng
        declared = [] if self.native else ["", "TEXT", "NUMERIC"]
        cols = []
        for name in ("a", "b"):
            decl = rng.choice(declared) if declared else ""
            coll = "" if self.native else rng.choice(COLLATIONS + ["NOCASE", "RTRIM", ""])
            cols.append(f"{name} {decl}{' COLLATE ' + coll if coll else ''}")
        out = [f"CREATE TABLE t(id INTEGER PRIMARY KEY, {', '.join(cols)})"]
        for i in range(rng.randint(1, 3)):
            col = rng.choice("ab")
            parts = [col + (" COLLATE " + rng.choice(COLLATIONS) if rng.random() < 0.7 else "")
                     + (" DESC" if rng.random() < 0.3 else "")]
            if rng.random() < 0.3:
                parts.append("ba"[col == "b"] if rng.random() < 0.5 else "id")
            unique = "UNIQUE " if rng.random() < 0.3 else ""
            out.append(f"CREATE {unique}INDEX t_{i} ON t({', '.join(parts)})")
        out.append("CREATE TABLE u(k" + ("" if self.native else " COLLATE " + rng.choice(COLLATIONS)) + ")")
        return out

    def value(self, params):
        v = self.rng.choice(VALUES)
        if self.rng.random() < 0.4:
            params.append(v)
            return "?"
        return literal(v)

    def collated(self, text):
        return text + " COLLATE " + self.rng.choice(COLLATIONS) if self.rng.random() < 0.2 else text

    def query(self):
        rng, params = self.rng, []
        c = rng.choice("ab")
        shape = rng.randrange(6)
        if shape == 0:
            op = rng.choice(OPS)
            where = f"{c} {op} {self.value(params)}" if op.startswith("IS") else \
                f"{self.collated(c)} {op} {self.collated(self.value(params))}"
        elif shape == 1:
            items = [self.value(params) for _ in range(rng.randint(1, 6))]
            where = f"{self.collated(c)} IN ({', '.join(items)})"
        elif shape == 2:
            where = f"{self.collated(c)} BETWEEN {self.value(params)} AND {self.value(params)}"
        elif shape == 3:
            where = " OR ".join(f"{c} = {self.value(params)}" for _ in range(rng.randint(2, 3)))
        elif shape == 4:
            where = f"{self.collated(c)} {rng.choice(['>', '>='])} {self.value(params)} AND {c} < {self.value(params)}"
        else:
            return f"SELECT t.id, u.rowid FROM u JOIN t ON t.{c} = {self.collated('u.k')}", params
        if rng.random() < 0.2:
            return f"SELECT id, {c} FROM t WHERE {where} ORDER BY {c}, id LIMIT {rng.randint(1, 5)}", params
        return f"SELECT id FROM t WHERE {where}", params

    def write(self):
        rng, params = self.rng, []
        c = rng.choice("ab")
        kind = rng.randrange(3)
        if kind == 0:
            return f"INSERT INTO t(a, b) VALUES ({self.value(params)}, {self.value(params)})", params
        where = f"{rng.choice('ab')} {rng.choice(['=', '<', '>='])} {self.value(params)}"
        if kind == 1:
            return f"UPDATE t SET {c} = {self.value(params)} WHERE {where}", params
        return f"DELETE FROM t WHERE {where}", params


def outcome(con, sql, params):
    try:
        return True, con.execute(sql, params).fetchall()
    except (orvane.Error, sqlite3.Error) as e:
        return False, type(e).__name__


def same(ours, peer, sql, params):
    scan = sql.replace("FROM t ", "FROM t NOT INDEXED ").replace("JOIN t ON", "JOIN t NOT INDEXED ON")
    a, b = outcome(ours, sql, params), outcome(peer, scan, params)
    if a[0] and b[0] and "ORDER BY" not in sql:
        a, b = (True, sorted(a[1], key=repr)), (True, sorted(b[1], key=repr))
    return repr(a) == repr(b) if a[0] and b[0] else a[0] == b[0]


def open_pair(case, tmp_path):
    statements = case.schema()
    rows = [(case.rng.choice(VALUES), case.rng.choice(VALUES)) for _ in range(case.rng.randint(10, 30))]
    keys = [(case.rng.choice(VALUES),) for _ in range(case.rng.randint(0, 6))]
    fill = "INSERT OR IGNORE INTO t(a, b) VALUES (?, ?)"
    if case.native:
        ours, peer = orvane.connect(str(tmp_path / "native.orvane")), sqlite3.connect(":memory:")
        for con in (ours, peer):
            for sql in statements:
                con.execute(sql)
            for row in rows:
                outcome(con, fill.replace(" OR IGNORE", ""), row)
            con.executemany("INSERT INTO u VALUES (?)", keys)
            con.commit()
    else:
        path, copy = str(tmp_path / "ours.db"), str(tmp_path / "oracle.db")
        con = sqlite3.connect(path)
        for sql in statements:
            con.execute(sql)
        con.executemany(fill, rows)
        con.executemany("INSERT INTO u VALUES (?)", keys)
        con.commit()
        con.close()
        shutil.copy(path, copy)
        ours, peer = orvane.connect(path), sqlite3.connect(copy)
    peer.execute("PRAGMA automatic_index = OFF")
    return ours, peer, statements


@pytest.mark.parametrize("native", [False, True], ids=["sqlite file", "native"])
@pytest.mark.parametrize("seed", range(24))
def test_random_collated_reads_answer_as_sqlite3(tmp_path, seed, native):
    case = Case(seed, native)
    ours, peer, statements = open_pair(case, tmp_path)
    wrong = []

    def probe(phase):
        for _ in range(45):
            sql, params = case.query()
            if not same(ours, peer, sql, params):
                wrong.append((phase, sql, params))

    probe("file")
    for _ in range(case.rng.randint(1, 6)):
        sql, params = case.write()
        a, b = outcome(ours, sql, params)[0], outcome(peer, sql, params)[0]
        assert a == b, (statements, sql, params)
        if not a and native:
            # A failed native write leaves its transaction to be rolled back.
            ours.rollback()
            peer.rollback()
            break
    probe("pending")
    commit = case.rng.random() < 0.5
    for con in (ours, peer):
        con.commit() if commit else con.rollback()
    probe("committed" if commit else "rolled back")
    ours.close()
    peer.close()
    assert wrong == [], statements
    if commit and not native:
        with sqlite3.connect(str(tmp_path / "ours.db")) as con:
            assert con.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
