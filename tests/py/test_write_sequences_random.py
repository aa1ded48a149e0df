"""Seeded random write sequences on a file database and on sqlite3: one-row
inserts with rising, falling and scattered keys, updates by key and by a
unique index that grow and shrink rows past their leaf and onto pages of
their own, deletes, replaces, upserts, triggers writing the table,
foreign-key cascades, savepoints, explicit transactions and autocommit,
executemany, a column added and a table dropped and created again between
writes, a second connection and a forked process writing the file in turn,
and the file reopened between steps. After each sequence the tables agree
and the file verifies. A failing seed replays alone: run(tmp, seed, steps)."""
import os
import random
import sqlite3

import pytest

import orvane

SETUP = [
    "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER, u INTEGER, w TEXT, b BLOB)",
    "CREATE UNIQUE INDEX t_u ON t(u)",
    "CREATE INDEX t_v ON t(v)",
    "CREATE TABLE kid(n INTEGER PRIMARY KEY, pid INTEGER REFERENCES t(id) ON DELETE CASCADE ON UPDATE CASCADE, x TEXT)",
    "CREATE INDEX kid_pid ON kid(pid)",
    "CREATE TABLE log(n INTEGER PRIMARY KEY, id INTEGER, what TEXT)",
    "CREATE TABLE s(k TEXT PRIMARY KEY, a INTEGER, c TEXT)",
    "CREATE TABLE c(a INTEGER, b TEXT, x TEXT, y INTEGER, PRIMARY KEY(a, b))",
]

def size(r):
    return r.choice([0, 1, 5, 30, 100, 400, 900, 1500, 3000, 5000, 9000])

def txt(r):
    n = size(r); return r.choice("abcxyz") * n

def blob(r):
    if r.random() < 0.3: return None
    return bytes([r.randrange(256)]) * size(r)

class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)
        self.mode = self.r.choice(["inc", "dec", "rand", "mixed"])
        self.next_inc = 1000; self.next_dec = 1000
        self.extra_cols = 0
        self.in_txn = False; self.sp = []
        self.t2 = False
    def key(self):
        r = self.r; m = self.mode if self.mode != "mixed" else r.choice(["inc", "dec", "rand"])
        if m == "inc": self.next_inc += r.choice([1, 1, 1, 2, 7]); return self.next_inc
        if m == "dec": self.next_dec -= r.choice([1, 1, 3]); return self.next_dec
        return r.randrange(1, 2000)
    def existing(self):
        return self.r.randrange(1, 2000) if self.r.random() < .3 else self.r.choice([self.next_inc, self.next_dec, self.r.randrange(990, 1010)]) - self.r.randrange(0, 5)
    def step(self):
        r = self.r; k = r.random()
        if k < 0.22:
            key = self.key()
            return ("INSERT INTO t(id, v, u, w, b) VALUES (?, ?, ?, ?, ?)", (key, r.randrange(10), r.choice([None, r.randrange(5000), r.randrange(50)]), txt(r), blob(r)))
        if k < 0.26:
            rows = [(self.key(), r.randrange(10), None, txt(r), blob(r)) for _ in range(r.randrange(1, 8))]
            return ("many", "INSERT INTO t(id, v, u, w, b) VALUES (?, ?, ?, ?, ?)", rows)
        if k < 0.40:
            return ("UPDATE t SET w = ? WHERE id = ?", (txt(r), self.existing()))
        if k < 0.46:
            return ("UPDATE t SET v = v + 1, b = ? WHERE id = ?", (blob(r), self.existing()))
        if k < 0.475:
            return ("UPDATE t SET v = ? WHERE id = ?", (r.randrange(100), self.existing()))
        if k < 0.48:
            return ("many", "UPDATE t SET w = ?, v = v + 1 WHERE id = ?", [(txt(r), self.existing()) for _ in range(r.randrange(1, 6))])
        if k < 0.485:
            return ("UPDATE t SET w = ? WHERE u = ?", (txt(r), r.randrange(5000)))
        if k < 0.49:
            return ("DELETE FROM t WHERE u = ?", (r.randrange(5000),))
        if k < 0.51:
            return ("UPDATE t SET u = ? WHERE id = ?", (self.r.randrange(5000), self.existing()))
        if k < 0.58:
            return ("DELETE FROM t WHERE id = ?", (self.existing(),))
        if k < 0.62:
            return ("INSERT OR REPLACE INTO t(id, v, u, w, b) VALUES (?, ?, ?, ?, ?)", (self.existing(), r.randrange(10), r.choice([None, r.randrange(5000), r.randrange(50)]), txt(r), blob(r)))
        if k < 0.66:
            return ("INSERT INTO t(id, v, u, w) VALUES (?, ?, NULL, ?) ON CONFLICT(id) DO UPDATE SET v = excluded.v + t.v, w = excluded.w", (self.existing(), r.randrange(10), txt(r)))
        if k < 0.69:
            return ("INSERT INTO kid(pid, x) VALUES (?, ?)", (self.existing(), txt(r)))
        if k < 0.71:
            return ("UPDATE kid SET x = ? WHERE n = ?", (txt(r), r.randrange(1, 60)))
        if k < 0.74:
            return ("INSERT OR REPLACE INTO s VALUES (?, ?, ?)", (f"k{r.randrange(300):04d}", r.randrange(9), txt(r)))
        if k < 0.76:
            return ("UPDATE s SET c = ? WHERE k = ?", (txt(r), f"k{r.randrange(300):04d}"))
        if k < 0.77:
            return ("DELETE FROM s WHERE k = ?", (f"k{r.randrange(300):04d}",))
        if k < 0.785:
            return ("INSERT INTO c VALUES (?, ?, ?, ?)", (r.randrange(30), r.choice("pqrs") * r.randrange(1, 4), txt(r), r.randrange(9)))
        if k < 0.79:
            return ("UPDATE c SET x = ?, y = y + 1 WHERE a = ? AND b = ?", (txt(r), r.randrange(30), r.choice("pqrs") * r.randrange(1, 4)))
        if k < 0.795:
            return (r.choice(["DELETE FROM c WHERE a = ? AND b = ?", "UPDATE c SET y = 0 WHERE a = ? AND b = ? AND y >= 0"]), (r.randrange(30), r.choice("pqrs") * r.randrange(1, 4)))
        if k < 0.80:
            if not self.in_txn:
                self.in_txn = True; return ("BEGIN", ())
            self.in_txn = False; self.sp = []
            return (r.choice(["COMMIT", "COMMIT", "ROLLBACK"]), ())
        if k < 0.86:
            if self.sp and r.random() < 0.6:
                name = r.choice(self.sp)
                if r.random() < 0.5:
                    self.sp = self.sp[:self.sp.index(name)]
                    return (f"RELEASE {name}", ())
                self.sp = self.sp[:self.sp.index(name) + 1]
                return (f"ROLLBACK TO {name}", ())
            name = f"sp{r.randrange(4)}"; self.sp.append(name)
            return (f"SAVEPOINT {name}", ())
        if k < 0.87 and self.extra_cols < 3:
            self.extra_cols += 1
            return (f"ALTER TABLE t ADD COLUMN e{self.extra_cols} TEXT DEFAULT 'd'", ())
        if k < 0.88 and self.extra_cols:
            return (f"UPDATE t SET e{self.r.randrange(1, self.extra_cols + 1)} = ? WHERE id = ?", (txt(r), self.existing()))
        if k < 0.90:
            self.t2 = not self.t2
            if self.t2:
                return (r.choice(["CREATE TABLE t2(id INTEGER PRIMARY KEY, q TEXT)", "CREATE TABLE t2(q TEXT, id INTEGER PRIMARY KEY, z BLOB)"]), ())
            return ("DROP TABLE t2", ())
        if k < 0.93:
            return ("INSERT INTO t2(id, q) VALUES (?, ?)", (self.key(), txt(r)))
        if k < 0.95:
            return ("UPDATE t2 SET q = ? WHERE id = ?", (txt(r), self.existing()))
        if k < 0.96:
            return ("TRIG", r.choice([
                "CREATE TRIGGER IF NOT EXISTS tg1 AFTER INSERT ON t WHEN (NEW.v = 3) BEGIN INSERT INTO log(id, what) VALUES (NEW.id, 'i'); UPDATE t SET w = w || 'x' WHERE id = NEW.id + 1; END",
                "CREATE TRIGGER IF NOT EXISTS tg2 BEFORE DELETE ON t BEGIN INSERT INTO log(id, what) VALUES (OLD.id, 'd'); UPDATE t SET v = v + 100 WHERE id = OLD.id - 1; END",
                "CREATE TRIGGER IF NOT EXISTS tg3 AFTER UPDATE OF w ON t WHEN (length(NEW.w) > 2000) BEGIN INSERT INTO t(id, v, w) VALUES (NEW.id + 100000, 1, 'tr') ON CONFLICT(id) DO UPDATE SET v = t.v + 1; END",
                "DROP TRIGGER IF EXISTS tg1", "DROP TRIGGER IF EXISTS tg3"]))
        if k < 0.975:
            return ("REOPEN",)
        if k < 0.985:
            return ("FORK",)
        return ("SWITCH",)

def state(c, t2):
    out = [c.execute("SELECT * FROM t ORDER BY id").fetchall(),
           c.execute("SELECT * FROM kid ORDER BY n").fetchall(),
           c.execute("SELECT * FROM log ORDER BY n").fetchall(),
           c.execute("SELECT * FROM s ORDER BY k").fetchall(),
           c.execute("SELECT * FROM c ORDER BY a, b").fetchall(),
           c.execute("SELECT u, id FROM t WHERE u IS NOT NULL ORDER BY u").fetchall(),
           c.execute("SELECT v, count(*) FROM t GROUP BY v ORDER BY v").fetchall()]
    if t2:
        out.append(c.execute("SELECT * FROM t2 ORDER BY id").fetchall())
    return out

def run(tmp, seed, steps):
    d = tmp
    doc = os.path.join(d, "t.toml")
    open(doc, "w").write(f'[database]\npath = "{d}/t.data"\nsize_mb = 16\n')
    g = Gen(seed)
    ours = [orvane.connect(doc, isolation_level=None)]
    theirs = sqlite3.connect(":memory:", isolation_level=None)
    log = []
    for c in (ours[0], theirs):
        c.execute("PRAGMA foreign_keys = ON")
        for s in SETUP: c.execute(s)
    cur = 0
    ours.append(None)
    def q(c, st):
        if st[0] == "many":
            c.executemany(st[1], st[2])
        elif st[0] == "TRIG":
            c.execute(st[1])
        else:
            c.execute(st[0], st[1])
    try:
        for i in range(steps):
            st = g.step()
            if st[0] == "FORK":
                if g.in_txn or g.sp:
                    continue
                batch = []
                while len(batch) < g.r.randrange(1, 12):
                    x = g.step()
                    if x[0] in ("REOPEN", "SWITCH", "FORK", "BEGIN", "COMMIT", "ROLLBACK") or x[0].startswith(("SAVEPOINT", "RELEASE", "ROLLBACK")):
                        g.in_txn = False; g.sp = []
                        continue
                    batch.append(x)
                log.append(("FORK", batch))
                rfd, wfd = os.pipe()
                pid = os.fork()
                if pid == 0:
                    try:
                        os.close(rfd)
                        c = orvane.connect(doc, isolation_level=None)
                        c.execute("PRAGMA foreign_keys = ON")
                        flags = ""
                        for x in batch:
                            try: q(c, x); flags += "0"
                            except Exception: flags += "1"
                        c.close()
                        os.write(wfd, flags.encode())
                    finally:
                        os._exit(0)
                os.close(wfd)
                got = b""
                while True:
                    chunk = os.read(rfd, 100)
                    if not chunk: break
                    got += chunk
                os.close(rfd); os.waitpid(pid, 0)
                want = ""
                for x in batch:
                    try: q(theirs, x); want += "0"
                    except Exception: want += "1"
                if got.decode() != want:
                    raise AssertionError(f"step {i} forked errors {got!r} vs {want!r} batch={str(batch)[:300]}")
                g.t2 = bool(theirs.execute("SELECT count(*) FROM sqlite_master WHERE name = 't2'").fetchone()[0])
                continue
            if st[0] in ("REOPEN", "SWITCH"):
                if g.in_txn or g.sp:
                    continue
                log.append(st)
                if st[0] == "REOPEN":
                    for o in ours:
                        if o is not None: o.close()
                    orvane.Database(doc).verify()
                    ours = [orvane.connect(doc, isolation_level=None), None]; cur = 0
                    ours[0].execute("PRAGMA foreign_keys = ON")
                else:
                    if ours[1] is None:
                        ours[1] = orvane.connect(doc, isolation_level=None)
                        ours[1].execute("PRAGMA foreign_keys = ON")
                    cur = 1 - cur
                continue
            log.append(st)
            e1 = e2 = None
            try: q(ours[cur], st)
            except Exception as e: e1 = e
            try: q(theirs, st)
            except Exception as e: e2 = e
            if (e1 is None) != (e2 is None):
                raise AssertionError(f"step {i} error mismatch: ours={e1!r} sqlite={e2!r} st={str(st)[:200]}")
            # The generator follows the transaction sqlite3 has open.
            g.in_txn = theirs.in_transaction
            if not theirs.in_transaction:
                g.sp = []
            g.t2 = bool(theirs.execute("SELECT count(*) FROM sqlite_master WHERE name = 't2'").fetchone()[0])
            if i % 10 == 0:
                a = state(ours[cur], g.t2); b = state(theirs, g.t2)
                if a != b:
                    raise AssertionError(f"step {i} state differs after {str(st)[:200]}")
        if theirs.in_transaction:
            ours[cur].execute("COMMIT"); theirs.execute("COMMIT")
        a = state(ours[cur], g.t2); b = state(theirs, g.t2)
        if a != b:
            raise AssertionError("final state differs")
        for o in ours:
            if o is not None: o.close()
        orvane.Database(doc).verify()
        return None
    except Exception as e:
        return (seed, repr(e)[:600], log)


@pytest.mark.parametrize("seed", range(24))
def test_random_write_sequences_agree_with_sqlite(tmp_path, seed):
    failure = run(str(tmp_path), seed, 300)
    assert failure is None, failure[:2]
