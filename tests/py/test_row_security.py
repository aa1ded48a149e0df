"""Row-level security end to end from Python. Each route runs on a protected
database and on an unprotected copy whose statement carries the policy
predicate in its WHERE, written by hand: both must answer alike and hold the
same rows afterwards. A recording function shows which rows a WHERE was
shown: never a row the policies hide. The Python layer passes no session
context, so the policies here use constants."""

import pytest

import native_config
import orvane

TABLES = [
    "CREATE TABLE docs (id INTEGER PRIMARY KEY, tenant INTEGER NOT NULL, body TEXT)",
    "CREATE TABLE archive (id INTEGER PRIMARY KEY, tenant INTEGER NOT NULL, body TEXT)",
    "CREATE TABLE accounts (id INTEGER PRIMARY KEY, tenant INTEGER NOT NULL, email TEXT)",
    "CREATE VIEW docs_v AS SELECT id, body FROM docs",
]
# accounts is unprotected; its trigger's body writes docs ({T}: the copy's predicate). Trigger
# bodies are bound when created, before any connection function exists.
TRIGGER = "CREATE TRIGGER touch AFTER UPDATE ON accounts BEGIN UPDATE docs SET body = body || '!' WHERE {T}id < 7; END"
VIOLATION = "row violates row-level security policy on docs"
STALE = "plan was built against a different schema; re-prepare"

# (name, ddl, {R}: rows SELECT sees, {U}: rows UPDATE touches, {D}: rows DELETE touches, refused writes)
SCENARIOS = [
    pytest.param(["CREATE POLICY t ON docs USING (tenant = 1)", "ALTER TABLE docs ENABLE ROW LEVEL SECURITY"],
                 "docs.tenant = 1", "docs.tenant = 1", "docs.tenant = 1", {"insert-other", "update-out"},
                 id="enable-one-permissive"),
    pytest.param(["CREATE POLICY t ON docs USING (tenant = 1)",
                  "CREATE POLICY pub ON docs FOR SELECT USING (body = 'public')",
                  "ALTER TABLE docs FORCE ROW LEVEL SECURITY"],
                 "(docs.tenant = 1 OR docs.body = 'public')", "docs.tenant = 1", "docs.tenant = 1",
                 {"insert-other", "update-out"}, id="force-two-permissive"),
    pytest.param(["CREATE POLICY t ON docs USING (tenant = 1)",
                  "CREATE POLICY not4 ON docs AS RESTRICTIVE USING (id <> 4)",
                  "ALTER TABLE docs ENABLE ROW LEVEL SECURITY"],
                 "docs.tenant = 1 AND docs.id <> 4", "docs.tenant = 1 AND docs.id <> 4",
                 "docs.tenant = 1 AND docs.id <> 4", {"insert-other", "update-out"}, id="permissive-and-restrictive"),
    # A policy naming its table applies to the table read under any alias.
    pytest.param(["CREATE POLICY t ON docs USING (docs.tenant = 1)",
                  "CREATE POLICY not4 ON docs AS RESTRICTIVE USING (DOCS.id <> 4)",
                  "ALTER TABLE docs ENABLE ROW LEVEL SECURITY"],
                 "docs.tenant = 1 AND docs.id <> 4", "docs.tenant = 1 AND docs.id <> 4",
                 "docs.tenant = 1 AND docs.id <> 4", {"insert-other", "update-out"}, id="qualified-predicates"),
    pytest.param(["CREATE POLICY r ON docs FOR SELECT USING (tenant <= 1)",
                  "CREATE POLICY w ON docs FOR UPDATE USING (tenant = 1) WITH CHECK (body <> 'bad')",
                  "CREATE POLICY d ON docs FOR DELETE USING (id > 6)",
                  "ALTER TABLE docs ENABLE ROW LEVEL SECURITY"],
                 "docs.tenant <= 1", "docs.tenant = 1", "docs.id > 6 AND docs.tenant <= 1",
                 {"insert-own", "insert-other", "update-bad"}, id="per-command-using-and-check"),
]

# (name, statement, oracle with {R}/{U}/{D}, predicate the ids shown to seen() must satisfy)
ROUTES = [
    ("plain", "SELECT id, body FROM docs", "SELECT id, body FROM docs WHERE {R}", None),
    ("join", "SELECT docs.id, accounts.email FROM docs JOIN accounts ON accounts.id = docs.id",
     "SELECT docs.id, accounts.email FROM docs JOIN accounts ON accounts.id = docs.id WHERE {R}", None),
    ("scalar-subquery", "SELECT id, (SELECT count(*) FROM docs) FROM accounts WHERE id < 3",
     "SELECT id, (SELECT count(*) FROM docs WHERE {R}) FROM accounts WHERE id < 3", None),
    ("scalar-correlated", "SELECT accounts.id, (SELECT body FROM docs WHERE docs.id = accounts.id) FROM accounts",
     "SELECT accounts.id, (SELECT body FROM docs WHERE docs.id = accounts.id AND {R}) FROM accounts", None),
    ("in-subquery", "SELECT accounts.id FROM accounts WHERE accounts.id IN (SELECT id FROM docs)",
     "SELECT accounts.id FROM accounts WHERE accounts.id IN (SELECT id FROM docs WHERE {R})", None),
    ("exists-calls",
     "SELECT accounts.id FROM accounts WHERE EXISTS "
     "(SELECT 1 FROM docs WHERE docs.id = accounts.id AND seen(docs.id) = 1)",
     "SELECT accounts.id FROM accounts WHERE EXISTS "
     "(SELECT 1 FROM docs WHERE docs.id = accounts.id AND {R} AND seen(docs.id) = 1)", "{R}"),
    ("view-calls", "SELECT id, body FROM docs_v WHERE seen(id) = 1",
     "SELECT id, body FROM docs WHERE {R} AND seen(id) = 1", "{R}"),
    # {Rd}: the read predicate over docs read as d.
    ("alias-join", "SELECT d.id, accounts.email FROM accounts JOIN docs d ON d.id = accounts.id",
     "SELECT d.id, accounts.email FROM accounts JOIN docs d ON d.id = accounts.id WHERE {Rd}", None),
    ("alias-first-calls", "SELECT d.id, d.body FROM docs AS d WHERE seen(d.id) = 1",
     "SELECT d.id, d.body FROM docs AS d WHERE {Rd} AND seen(d.id) = 1", "{R}"),
    ("alias-exists-calls",
     "SELECT docs.id FROM docs WHERE EXISTS (SELECT 1 FROM docs d WHERE d.id = docs.id + 1 AND seen(d.id) = 1)",
     "SELECT docs.id FROM docs WHERE {R} AND EXISTS "
     "(SELECT 1 FROM docs d WHERE d.id = docs.id + 1 AND {Rd} AND seen(d.id) = 1)", "{R}"),
    ("cte", "WITH c AS (SELECT id, tenant FROM docs) SELECT id FROM c WHERE tenant >= 0",
     "WITH c AS (SELECT id, tenant FROM docs WHERE {R}) SELECT id FROM c WHERE tenant >= 0", None),
    ("derived-calls", "SELECT x FROM (SELECT id AS x FROM docs) AS s WHERE seen(x) = 1",
     "SELECT x FROM (SELECT id AS x FROM docs WHERE {R}) AS s WHERE seen(x) = 1", "{R}"),
    ("compound", "SELECT id FROM docs UNION SELECT id + 100 FROM docs WHERE id > 3",
     "SELECT id FROM docs WHERE {R} UNION SELECT id + 100 FROM docs WHERE id > 3 AND {R}", None),
    ("compound-except", "SELECT id FROM accounts EXCEPT SELECT id FROM docs",
     "SELECT id FROM accounts EXCEPT SELECT id FROM docs WHERE {R}", None),
    ("window", "SELECT id, row_number() OVER (ORDER BY id) FROM docs",
     "SELECT id, row_number() OVER (ORDER BY id) FROM docs WHERE {R}", None),
    ("aggregate", "SELECT tenant, count(*), sum(id) FROM docs GROUP BY tenant",
     "SELECT tenant, count(*), sum(id) FROM docs WHERE {R} GROUP BY tenant", None),
    ("select-calls", "SELECT id FROM docs WHERE seen(id) = 1", "SELECT id FROM docs WHERE {R} AND seen(id) = 1", "{R}"),
    ("insert-select", "INSERT INTO archive SELECT id, tenant, body FROM docs",
     "INSERT INTO archive SELECT id, tenant, body FROM docs WHERE {R}", None),
    ("insert-select-calls", "INSERT INTO archive SELECT id + 100, tenant, body FROM docs WHERE seen(id) = 1",
     "INSERT INTO archive SELECT id + 100, tenant, body FROM docs WHERE {R} AND seen(id) = 1", "{R}"),
    ("update-calls", "UPDATE docs SET body = body || '+' WHERE seen(id) = 1",
     "UPDATE docs SET body = body || '+' WHERE {U} AND seen(id) = 1", "{U}"),
    ("returning", "UPDATE docs SET body = 'r' || id WHERE id > 1 RETURNING id, body",
     "UPDATE docs SET body = 'r' || id WHERE id > 1 AND {U} RETURNING id, body", None),
    ("trigger-body", "UPDATE accounts SET email = email WHERE id = 1", "UPDATE accounts SET email = email WHERE id = 1",
     None),
    ("insert-own", "INSERT INTO docs (id, tenant, body) VALUES (20, 1, 'n')",
     "INSERT INTO docs (id, tenant, body) VALUES (20, 1, 'n')", None),
    ("insert-other", "INSERT INTO docs (id, tenant, body) VALUES (21, 2, 'n')", None, None),
    ("update-out", "UPDATE docs SET tenant = 2 WHERE id = 1",
     "UPDATE docs SET tenant = 2 WHERE id = 1 AND {U}", None),
    ("update-bad", "UPDATE docs SET body = 'bad' WHERE id = 7",
     "UPDATE docs SET body = 'bad' WHERE id = 7 AND {U}", None),
    ("delete-calls", "DELETE FROM docs WHERE seen(id) = 1 AND id > 6",
     "DELETE FROM docs WHERE {D} AND seen(id) = 1 AND id > 6", "{D}"),
    ("delete-returning", "DELETE FROM docs WHERE id < 4 RETURNING id",
     "DELETE FROM docs WHERE id < 4 AND {D} RETURNING id", None),
]

def fill(text, preds):
    for name, pred in preds.items():
        text = text.replace(name, pred)
    return text


def seed(run):
    for sql in TABLES:
        run(sql)
    for i in range(1, 10):
        run(f"INSERT INTO docs VALUES ({i}, {i % 3}, '{'public' if i in (4, 5) else 'b' + str(i)}')")
        run(f"INSERT INTO accounts VALUES ({i}, {i % 3}, 'e{i}')")


class Side:
    """One database through the DB-API, with seen() recording the ids it is shown."""

    def __init__(self, path, trigger_pred):
        self.conn = orvane.connect(str(path), isolation_level=None)
        self.shown = set()
        self.conn.create_function("seen", 1, lambda v: self.shown.add(v) or 1)
        seed(self.conn.execute)
        self.conn.execute(TRIGGER.replace("{T}", trigger_pred))

    def answer(self, sql):
        try:
            cur = self.conn.execute(sql)
        except orvane.Error as e:
            return ("error", type(e).__name__, str(e))
        rows = cur.fetchall()
        return sorted(map(repr, rows)) if cur.description else ("affected", cur.rowcount)


def raw(run, ddl):
    """Every row of docs and archive, whatever the policies say; `ddl`'s last
    statement turns them back on."""
    if ddl:
        run("ALTER TABLE docs DISABLE ROW LEVEL SECURITY")
    rows = [list(run(f"SELECT * FROM {t} ORDER BY id")) for t in ("docs", "archive")]
    if ddl:
        run(ddl[-1])
    return rows


@pytest.mark.parametrize("ddl,read,update,delete,refused", SCENARIOS)
def test_every_route_answers_as_the_hand_written_predicate(tmp_path, ddl, read, update, delete, refused):
    preds = {"{R}": read, "{Rd}": read.replace("docs.", "d."), "{U}": update, "{D}": delete}
    db = Side(tmp_path / "protected.orvane", "")
    copy = Side(tmp_path / "copy.orvane", update + " AND ")
    for sql in ddl:
        db.conn.execute(sql)
    for name, sql, oracle, shown_within in ROUTES:
        allowed = set()
        if shown_within:
            allowed = {r[0] for r in copy.conn.execute("SELECT id FROM docs WHERE " + fill(shown_within, preds))}
        db.shown.clear()
        got = db.answer(sql)
        if name in refused:
            assert got == ("error", "OperationalError", VIOLATION), name
        else:
            assert oracle is not None, f"{name}: a route without an oracle must be refused"
            assert got == copy.answer(fill(oracle, preds)), name
        assert db.shown <= allowed, f"{name}: seen() was shown hidden rows {sorted(db.shown - allowed)}"
        assert raw(db.conn.execute, ddl) == raw(copy.conn.execute, []), name


def write_config(tmp_path, name):
    return orvane.Database(str(native_config.write_config(tmp_path, name)))


def native_pair(tmp_path, ddl):
    db, copy = write_config(tmp_path, "protected"), write_config(tmp_path, "copy")
    for side in (db, copy):
        seed(side.query)
    for sql in ddl:
        db.query(sql)
    return db, copy


def native_answer(call):
    try:
        got = call()
    except orvane.Error as e:
        return ("error", type(e).__name__, str(e))
    return sorted(map(repr, got)) if isinstance(got, list) else got


# The native handle's own paths: query, Session.run, prepare + execute by hash,
# prepare_detached + execute_detached; each runs every route without a Python
# function on a database of its own.
NATIVE_PATHS = {
    "query": lambda db, sql: db.query(sql),
    "session": lambda db, sql: db.session().run(sql),
    "by-hash": lambda db, sql: db.execute(db.prepare(sql)),
    "detached": lambda db, sql: db.execute_detached(db.prepare_detached(sql)[1]),
}


@pytest.mark.parametrize("path", NATIVE_PATHS)
@pytest.mark.parametrize("ddl,read,update,delete,refused", SCENARIOS)
def test_native_paths_answer_as_the_hand_written_predicate(tmp_path, path, ddl, read, update, delete, refused):
    preds = {"{R}": read, "{Rd}": read.replace("docs.", "d."), "{U}": update, "{D}": delete}
    db, copy = native_pair(tmp_path, ddl)
    run = NATIVE_PATHS[path]
    for name, sql, oracle, shown_within in ROUTES:
        if "seen(" in sql or name == "trigger-body":
            continue
        got = native_answer(lambda: run(db, sql))
        if name in refused:
            assert got == ("error", "OperationalError", VIOLATION), name
        else:
            assert got == native_answer(lambda: copy.query(fill(oracle, preds))), name
        assert raw(db.query, ddl) == raw(copy.query, []), name


def test_plans_compiled_under_other_policies_are_refused(tmp_path):
    db, copy = native_pair(tmp_path, [])
    session = db.session()
    sql = "SELECT id FROM docs WHERE id > 0"
    steps = [
        ("CREATE POLICY t ON docs USING (tenant = 1)", [1, 2, 3, 4, 5, 6, 7, 8, 9]),
        ("ALTER TABLE docs ENABLE ROW LEVEL SECURITY", [1, 4, 7]),
        ("CREATE POLICY not4 ON docs AS RESTRICTIVE USING (id <> 4)", [1, 7]),
        ("CREATE POLICY pub ON docs FOR SELECT USING (body = 'public')", [1, 5, 7]),
        ("DROP POLICY not4 ON docs", [1, 4, 5, 7]),
        ("ALTER TABLE docs FORCE ROW LEVEL SECURITY", [1, 4, 5, 7]),
        ("DROP POLICY t ON docs", [4, 5]),
        ("ALTER TABLE docs DISABLE ROW LEVEL SECURITY", [1, 2, 3, 4, 5, 6, 7, 8, 9]),
    ]
    hash_ = db.prepare(sql)
    blob = db.prepare_detached(sql)[1]
    for change, ids in steps:
        db.query(change)
        for stale in (lambda: db.execute(hash_), lambda: db.execute_detached(blob)):
            with pytest.raises(orvane.ProgrammingError) as caught:
                stale()
            assert str(caught.value) == STALE, change
        want = [(i,) for i in ids]
        assert sorted(db.query(sql)) == want, change
        assert sorted(session.run(sql)) == want, change
        hash_ = db.prepare(sql)
        blob = db.prepare_detached(sql)[1]
        assert sorted(db.execute(hash_)) == want, change
        assert sorted(db.execute_detached(blob)) == want, change


def test_a_blob_compiled_elsewhere_without_the_filter_does_not_run(tmp_path):
    ddl = ["CREATE POLICY t ON docs USING (tenant = 1)", "ALTER TABLE docs ENABLE ROW LEVEL SECURITY"]
    db, copy = native_pair(tmp_path, ddl)
    for sql in ("SELECT id, body FROM docs", "DELETE FROM docs WHERE id > 0"):
        forged = copy.prepare_detached(sql)[1]
        with pytest.raises(orvane.Error) as caught:
            db.execute_detached(forged)
        assert STALE in str(caught.value), sql
    assert raw(db.query, ddl) == raw(copy.query, [])
    assert sorted(db.execute_detached(db.prepare_detached("SELECT id FROM docs")[1])) == [(1,), (4,), (7,)]


def test_cross_file_reads_of_a_protected_attached_file_are_refused(tmp_path):
    """Attached files' policies are not applied across files, so reading one
    that declares any is refused, whenever they appear."""
    other = orvane.connect(str(tmp_path / "other.orvane"), isolation_level=None)
    seed(other.execute)
    conn = orvane.connect(str(tmp_path / "main.orvane"), isolation_level=None)
    conn.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)")
    conn.execute(f"ATTACH DATABASE '{tmp_path / 'other.orvane'}' AS other")
    db = write_config(tmp_path, "native")
    db.query(f"ATTACH DATABASE '{tmp_path / 'other.orvane'}' AS other")
    sql = "SELECT id FROM other.docs WHERE id > 0"
    assert conn.execute(sql).fetchall() == [(i,) for i in range(1, 10)]
    prepared = db.prepare(sql)
    for step, change in enumerate(["CREATE POLICY t ON docs USING (tenant = 1)",
                                   "ALTER TABLE docs ENABLE ROW LEVEL SECURITY"]):
        other.execute(change)
        for read in (sql, "SELECT (SELECT count(*) FROM other.docs)",
                     "SELECT items.id FROM items JOIN other.docs ON other.docs.id = items.id",
                     "SELECT id FROM items WHERE id IN (SELECT id FROM other.docs)"):
            with pytest.raises(orvane.Error, match="declares RLS policies"):
                conn.execute(read)
            with pytest.raises(orvane.Error, match="declares RLS policies"):
                db.query(read)
        # A plan prepared before the first policy is refused, then forgotten.
        with pytest.raises(orvane.Error, match="unknown plan hash" if step else "declares RLS policies"):
            db.execute(prepared)



# A text run again after each change, made by the handle that runs it, by
# another handle, or by another process: neither its cached plan nor a plan
# prepared before the change may answer as the old policies or table would.
CACHED_STEPS = [
    ("CREATE POLICY t ON docs USING (tenant = 1)", [1, 2, 3, 4, 5]),
    ("ALTER TABLE docs ENABLE ROW LEVEL SECURITY", [1, 3, 5]),
    ("CREATE POLICY odd ON docs AS RESTRICTIVE USING (id <> 3)", [1, 5]),
    ("DROP POLICY odd ON docs", [1, 3, 5]),
    ("DROP POLICY t ON docs", []),
    ("DROP TABLE docs", None),
    ("CREATE TABLE docs (id INTEGER PRIMARY KEY, tenant INTEGER NOT NULL, body TEXT)", []),
    ("INSERT INTO docs VALUES (7, 1, 'x'), (8, 2, 'y')", [7, 8]),
    ("CREATE POLICY t ON docs USING (tenant = 2)", [7, 8]),
    ("ALTER TABLE docs ENABLE ROW LEVEL SECURITY", [8]),
]


def change_elsewhere(doc, sql, how):
    if how == "other handle":
        orvane.Database(str(doc)).query(sql)
        return
    import os
    import subprocess
    import sys
    script = "import orvane, sys; orvane.Database(sys.argv[1]).query(sys.argv[2])"
    subprocess.run([sys.executable, "-c", script, str(doc), sql], check=True, env=dict(os.environ))


@pytest.mark.parametrize("how", ["same handle", "other handle", "other process"])
def test_cached_and_prepared_plans_follow_policy_and_table_changes(tmp_path, how):
    doc = native_config.write_config(tmp_path, "cached")
    db = orvane.Database(str(doc))
    db.query(TABLES[0])
    db.query("INSERT INTO docs VALUES (1, 1, 'a'), (2, 2, 'b'), (3, 1, 'c'), (4, 2, 'd'), (5, 1, 'e')")
    sql = "SELECT id FROM docs WHERE id > 0"
    for _ in range(2):  # cached, with its facts and policy epochs read once
        assert sorted(db.query(sql)) == [(i,) for i in range(1, 6)]
    hash_ = db.prepare(sql)
    assert len(db.execute(hash_)) == 5
    for change, ids in CACHED_STEPS:
        if how == "same handle":
            db.query(change)
        else:
            change_elsewhere(doc, change, how)
        if ids is None:
            for run in (lambda: db.execute(hash_), lambda: db.query(sql)):
                with pytest.raises(orvane.Error):
                    run()
            continue
        # The plan prepared before the change first: the last run left its
        # policy checks as they stood then.
        want = [(i,) for i in ids]
        try:
            assert sorted(db.execute(hash_)) == want, (change, how)
        except orvane.ProgrammingError as stale:
            assert str(stale) == STALE, (change, how)
        for _ in range(2):
            assert sorted(db.query(sql)) == want, (change, how)
        hash_ = db.prepare(sql)
        assert sorted(db.execute(hash_)) == want, (change, how)
