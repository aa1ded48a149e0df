"""Map sync from Python: definition from TOML and dicts, the one-shot sync
and its dry-run check against sqlite3 copies given the same edits, stream
capture, backlog and drop."""

import random
import sqlite3

import pytest

import native_config
import orvane

NEG = "def neg(x):\n    return -x\n"

STREAM_MAP = """
[map]
name = "orders"
stream = true

[[map.table]]
source = "a"
target = "b"
  [[map.table.column]]
  source = "label"
  target = "label"
  [[map.table.column]]
  source = "n"
  target = "minus_n"
  pair = "neg"
"""

PLAIN = {"name": "m", "tables": [{"source": "a", "target": "b",
                                  "columns": [{"source": "label", "target": "label"},
                                              {"source": "n", "target": "n"}]}]}


@pytest.fixture
def db(tmp_path):
    d = orvane.Database(str(native_config.write_config(tmp_path)))
    d.define_function(NEG)
    d.create_lens("neg", "neg", "neg")
    d.query("CREATE TABLE a (id INTEGER PRIMARY KEY, label TEXT, n INTEGER)")
    return d


def rows(db, table, cols="*"):
    return [tuple(r) for r in db.query(f"SELECT {cols} FROM {table} ORDER BY id")]


def pending(check):
    t = check["tables"][0]
    return {k: t[k] for k in ("pending_a2b", "pending_b2a", "would_create_b", "would_create_a",
                              "would_delete_a", "would_delete_b")}


def test_stream_map_end_to_end(db):
    for i in range(1, 6):
        db.query("INSERT INTO a VALUES ($1, $2, $3)", [i, f"l{i}", i * 10])
    db.rretl_map_define(STREAM_MAP)
    assert db.rretl_maps() == ["orders"]
    assert db.rretl_map_show("orders") == STREAM_MAP
    db.query("INSERT INTO a VALUES (6, 'l6', 60)")
    db.query("DELETE FROM a WHERE id = 6")
    assert db.rretl_map_backlog("orders") == {"b": 2}
    first = db.rretl_map_sync("orders")
    assert list(first) == ["run_id", "a_to_b", "b_to_a", "created_b", "created_a", "deleted_a", "deleted_b",
                           "unchanged"]
    assert first["created_b"] == 5
    assert rows(db, "b") == [(i, f"l{i}", -i * 10) for i in range(1, 6)]
    assert db.rretl_map_backlog("orders") == {}
    assert db.rretl_map_check("orders")["clean"]
    db.query("UPDATE a SET n = 11 WHERE id = 1")
    db.query("UPDATE b SET minus_n = -22 WHERE id = 2")
    db.query("DELETE FROM b WHERE id = 3")
    db.query("INSERT INTO b VALUES (7, 'l7', -70)")
    assert db.rretl_map_backlog("orders") == {"b": 4}
    check = db.rretl_map_check("orders")
    assert not check["clean"] and check["pending_total"] == 4
    assert pending(check) == {"pending_a2b": 1, "pending_b2a": 1, "would_create_b": 0, "would_create_a": 1,
                              "would_delete_a": 1, "would_delete_b": 0}
    db.rretl_map_sync("orders")
    assert rows(db, "a") == [(1, "l1", 11), (2, "l2", 22), (4, "l4", 40), (5, "l5", 50), (7, "l7", 70)]
    assert rows(db, "b", "id, label, -minus_n") == rows(db, "a")
    assert db.rretl_map_check("orders")["clean"]
    # More edits, then budgeted runs until the round completes.
    db.query("UPDATE a SET label = 'L4' WHERE id = 4")
    db.query("INSERT INTO b VALUES (8, 'l8', -80)")
    db.query("DELETE FROM a WHERE id = 5")
    notes = []
    for _ in range(50):
        run = db.rretl_map_run("orders", max_rows=3)
        assert list(run)[:8] == ["round", "rows", "commits", "streamed", "conflicts", "conflict_notes", "stopped_by",
                                 "round_complete"]
        assert run["note"].startswith(f"round {run['round']}, ")
        notes.append(run["stopped_by"])
        status = db.rretl_map_status("orders")
        assert status["note"] == run["note"] and status["lease_owner"] == "" and status["lease_until"] == 0
        if run["round_complete"]:
            assert status["in_progress"] == [] and status["round"] == 1
            break
        assert all(p["table"] == "b" and p["pass"] in (1, 2, 3) for p in status["in_progress"])
    assert notes[-1] == "round_complete" and set(notes[:-1]) == {"budget"}
    assert rows(db, "a") == [(1, "l1", 11), (2, "l2", 22), (4, "L4", 40), (7, "l7", 70), (8, "l8", 80)]
    assert rows(db, "b", "id, label, -minus_n") == rows(db, "a")
    assert db.rretl_map_backlog("orders") == {}
    assert db.rretl_map_check("orders")["clean"]
    db.rretl_map_set_runner("orders", "etl")
    with pytest.raises(orvane.ProgrammingError, match="restricted to runner `etl`"):
        db.rretl_map_run("orders")
    assert db.rretl_map_run("orders", runner="etl", lease_secs=2 ** 63)["round_complete"]
    assert db.rretl_fsck() == []
    assert db.rretl_map_drop("orders") is True
    db.query("INSERT INTO a VALUES (9, 'l9', 9)")
    assert db.query("SELECT count(*) FROM rretl_map_dirty")[0][0] == 0
    assert db.rretl_map_drop("orders") is False


def test_random_edits_match_sqlite3_copies(db):
    rng = random.Random(48)
    base = [(i, f"v{i}", rng.randrange(100)) for i in range(1, 21)]
    for r in base:
        db.query("INSERT INTO a VALUES ($1, $2, $3)", list(r))
    db.rretl_map_define(PLAIN)
    db.rretl_map_sync("m")
    for round_no in range(5):
        con = sqlite3.connect(":memory:")
        for t in ("a", "b", "a0", "b0"):
            con.execute(f"CREATE TABLE {t} (id INTEGER PRIMARY KEY, label TEXT, n INTEGER)")
        for t in ("a", "b"):
            con.executemany(f"INSERT INTO {t} VALUES (?, ?, ?)", rows(db, t))
            con.executemany(f"INSERT INTO {t}0 VALUES (?, ?, ?)", rows(db, t))
        keys = list(range(1, 31))
        rng.shuffle(keys)
        side_keys = {"a": keys[:15], "b": keys[15:]}
        script = []
        for side, ks in side_keys.items():
            for k in ks[:6]:
                op = rng.choice(["insert", "update", "delete"])
                if op == "insert":
                    script.append((side, f"INSERT OR REPLACE INTO {side} VALUES ($1, $2, $3)",
                                   [k, f"r{round_no}", rng.randrange(100)]))
                elif op == "update":
                    script.append((side, f"UPDATE {side} SET n = $1 WHERE id = $2", [rng.randrange(100, 200), k]))
                else:
                    script.append((side, f"DELETE FROM {side} WHERE id = $1", [k]))
        for side, sql, params in script:
            con.execute(sql.replace("$1", "?1").replace("$2", "?2").replace("$3", "?3"), params)
            if sql.startswith("INSERT OR REPLACE"):
                db.query(f"DELETE FROM {side} WHERE id = $1", [params[0]])
                db.query(f"INSERT INTO {side} VALUES ($1, $2, $3)", params)
            else:
                db.query(sql, params)
        # Per side, what a FULL OUTER JOIN of old and new copies finds.
        found = {}
        for side in ("a", "b"):
            found[side] = con.execute(
                f"SELECT sum(o.id IS NULL), sum(o.id IS NOT NULL AND n.id IS NOT NULL AND "
                f"(o.label IS NOT n.label OR o.n IS NOT n.n)), sum(n.id IS NULL) FROM "
                f"(SELECT id FROM {side}0 UNION SELECT id FROM {side}) k LEFT JOIN {side}0 o ON o.id = k.id "
                f"LEFT JOIN {side} n ON n.id = k.id").fetchone()
        t = db.rretl_map_check("m")["tables"][0]
        ins_a, upd_a, del_a = (x or 0 for x in found["a"])
        ins_b, upd_b, del_b = (x or 0 for x in found["b"])
        assert (t["would_create_b"], t["pending_a2b"], t["would_delete_b"]) == (ins_a, upd_a, del_a)
        assert (t["would_create_a"], t["pending_b2a"], t["would_delete_a"]) == (ins_b, upd_b, del_b)
        db.rretl_map_sync("m")
        # The oracle applies each side's edits to the other copy as well.
        for side, sql, params in script:
            other = "b" if side == "a" else "a"
            con.execute(sql.replace(f" {side} ", f" {other} ").replace("$1", "?1").replace("$2", "?2")
                        .replace("$3", "?3"), params)
        for side in ("a", "b"):
            assert rows(db, side) == con.execute(f"SELECT * FROM {side} ORDER BY id").fetchall()
        assert db.rretl_map_check("m")["clean"]


STREAM_PLAIN = dict(PLAIN, stream=True)


@pytest.mark.parametrize("order", ["ascending", "descending", "shuffled"])
def test_a_run_over_hundreds_of_journalled_keys_matches_sqlite3_copies(db, order):
    # One journal batch reads the rows of its keys a part at a time: a part
    # read after the writes of the ones before must find each key's rows as
    # they stood, leaves split by new rows included. Each target row is
    # rewritten from where the part's read found it, unless a write before
    # it (a row grown long enough to split its leaf, one past a page)
    # moved it.
    db.query("CREATE TABLE b (id INTEGER PRIMARY KEY, label TEXT, n INTEGER)")
    base = [(i, f"v{i}", i % 7) for i in range(2, 801, 2)]
    for t in ("a", "b"):
        for r in base:
            db.query(f"INSERT INTO {t} VALUES ($1, $2, $3)", list(r))
    db.rretl_map_define(STREAM_PLAIN)
    db.rretl_map_sync("m")
    rng = random.Random(len(order))
    con = sqlite3.connect(":memory:")
    for t in ("a", "b"):
        con.execute(f"CREATE TABLE {t} (id INTEGER PRIMARY KEY, label TEXT, n INTEGER)")
        con.executemany(f"INSERT INTO {t} VALUES (?, ?, ?)", base)
    long = "x" * 300
    # Each key is edited on one side only: even keys are rows of both
    # tables, odd keys new ones, long enough to split the leaves they join.
    script = []
    for k in range(1, 801):
        side = "a" if k % 4 in (0, 1) else "b"
        if k % 2:
            if rng.random() < 0.5:
                script.append((side, "INSERT INTO {t} VALUES (?1, ?2, ?3)", [k, long + str(k), k]))
            continue
        op = rng.choice(["update", "update", "delete", "recreate", "grow", "none"])
        if op == "update":
            script.append((side, "UPDATE {t} SET n = ?1 WHERE id = ?2", [1000 + k, k]))
        elif op == "grow":
            grown = long * (20 if k % 3 == 0 else 2) + str(k)
            script.append((side, "UPDATE {t} SET label = ?1 WHERE id = ?2", [grown, k]))
        elif op == "delete":
            script.append((side, "DELETE FROM {t} WHERE id = ?1", [k]))
        elif op == "recreate":
            script.append((side, "DELETE FROM {t} WHERE id = ?1", [k]))
            script.append((side, "INSERT INTO {t} VALUES (?1, ?2, ?3)", [k, f"again{k}", -k]))
    # The keys are edited in the case's order, each key's own edits in theirs.
    by_key = {}
    for e in script:
        by_key.setdefault(e[2][-1] if e[1].startswith("UPDATE") else e[2][0], []).append(e)
    keys = list(by_key)
    if order == "descending":
        keys.reverse()
    elif order == "shuffled":
        rng.shuffle(keys)
    script = [e for k in keys for e in by_key[k]]
    for side, sql, params in script:
        db.query(sql.format(t=side).replace("?", "$"), params)
        for t in ("a", "b"):
            con.execute(sql.format(t=t), params)
    assert sum(db.rretl_map_backlog("m").values()) == len(script)
    run = db.rretl_map_run("m")
    assert run["streamed"] >= len(script) and run["conflicts"] == 0
    assert db.rretl_map_backlog("m") == {}
    for t in ("a", "b"):
        assert rows(db, t) == con.execute(f"SELECT * FROM {t} ORDER BY id").fetchall(), t
    assert db.rretl_map_check("m")["clean"]
    db.verify()


@pytest.mark.parametrize("spec, message", [
    (3, "rretl_map_define takes a TOML string or a dict {name, tables: [{source, target, target_key?, columns: "
        "[{source, target, pair?}]}]}"),
    ({"tables": []}, "map spec: missing `name` in the map dict"),
    ({"name": 1, "tables": []}, "map spec: `name` in the map dict must be a string"),
    ({"name": "m", "stream": 1, "tables": []}, "map spec: `stream` must be true or false"),
    ({"name": "m"}, "map spec: missing `tables`"),
    ({"name": "m", "tables": ()}, "map spec: `tables` must be a list of dicts"),
    ({"name": "m", "tables": [1]}, "map spec: each table must be a dict"),
    ({"name": "m", "tables": [{"source": "a", "target": "b"}]}, "map spec: table `a` has no `columns`"),
    ({"name": "m", "tables": [{"source": "a", "target": "b", "columns": [{"source": "x"}]}]},
     "map spec: missing `target` in a column"),
    ({"name": "m", "tables": [{"source": "a", "target": "b", "target_key": 3, "columns": []}]},
     "map spec: `target_key` in a table must be a string"),
    # A misspelt key would leave a map that silently does less.
    ({"name": "m", "streams": True, "tables": []}, "map spec: unknown key `streams` in the map dict"),
    ({"name": "m", "tables": [{"source": "a", "target": "b", "columns": [
        {"source": "n", "target": "n", "Pair": "neg"}]}]}, "map spec: unknown key `Pair` in a column"),
])
def test_dict_specs_refused(db, spec, message):
    with pytest.raises(orvane.ProgrammingError) as e:
        db.rretl_map_define(spec)
    assert str(e.value) == message
    assert db.rretl_maps() == []


def test_empty_status_and_argument_types(db):
    assert db.rretl_map_status("none") == {"runner": "", "round": 0, "lease_owner": "", "lease_until": 0, "note": "",
                                          "in_progress": []}
    with pytest.raises(TypeError):
        db.rretl_map_run("m", max_rows="3")
    with pytest.raises(OverflowError):
        db.rretl_map_run("m", max_rows=-1)


def test_engine_refusals_reach_python(db):
    with pytest.raises(orvane.ProgrammingError, match="map spec: at least one table mapping is required"):
        db.rretl_map_define({"name": "m", "tables": []})
    with pytest.raises(orvane.ProgrammingError, match="no map named `nope`"):
        db.rretl_map_sync("nope")
    db.rretl_map_define(PLAIN)
    assert db.rretl_map_show("m").startswith('[map]\nname = "m"\n')


SHARED_SOURCE = {"name": "m", "tables": [
    {"source": "a", "target": t, "columns": [{"source": "label", "target": "label"}, {"source": "n", "target": "n"}]}
    for t in ("b", "c")]}


@pytest.mark.parametrize("edit, after", [
    # A row deleted from one target: the other pair must see the source lose it.
    (["DELETE FROM b WHERE id = 5"], lambda ids: ids - {5}),
    # The same new row in both targets: the second pair must see the first create it in the source.
    (["INSERT INTO b VALUES (1000, 'new', 7)", "INSERT INTO c VALUES (1000, 'new', 7)"], lambda ids: ids | {1000}),
])
def test_pairs_sharing_a_source_see_each_others_writes_to_it(db, edit, after):
    for t in ("b", "c"):
        db.query(f"CREATE TABLE {t} (id INTEGER PRIMARY KEY, label TEXT, n INTEGER)")
    for i in range(1, 401):
        db.query("INSERT INTO a VALUES ($1, $2, $3)", [i, f"l{i}", i])
    db.rretl_map_define(SHARED_SOURCE)
    db.rretl_map_sync("m")
    # Runs that read the source's keys often enough to hold them in memory.
    db.rretl_map_run("m")
    db.rretl_map_run("m")
    for q in edit:
        db.query(q)
    for _ in range(3):
        db.rretl_map_run("m")
    want = after(set(range(1, 401)))
    for t in ("a", "b", "c"):
        assert {r[0] for r in db.query(f"SELECT id FROM {t}")} == want, t
    assert db.rretl_map_check("m")["clean"]


def test_every_method_documentation_reads_as_text():
    # A docstring whose bytes are not UTF-8 makes `help()` and `__doc__` raise.
    for cls in (orvane.Database, orvane.Connection, orvane.Cursor):
        for name in dir(cls):
            getattr(getattr(cls, name), "__doc__", None)
    assert orvane.Database.rretl_map_backlog.__doc__ == (
        "The trigger-fed journal's backlog per mapped table (rRETL \u00a715).")


def map_of_x(db, rows_in_a):
    db.query("CREATE TABLE x_src (id INTEGER PRIMARY KEY, x TEXT)")
    txn = db.begin()
    for i in range(1, rows_in_a + 1):
        txn.query("INSERT INTO x_src VALUES ($1, $2)", [i, f"v{i}"])
    txn.commit()
    db.rretl_map_define('[map]\nname = "m"\nstream = true\n\n[[map.table]]\nsource = "x_src"\ntarget = "x_dst"\n'
                        '  [[map.table.column]]\n  source = "x"\n  target = "x"\n')
    db.rretl_map_sync("m")


def test_a_state_row_a_policy_hides_keeps_its_key_out_of_step(db):
    # Enough rows that the run holds no copy of the state rows. Key 2's
    # state row is hidden from the runs as from the check: its two rows,
    # now disagreeing, are a conflict to the run that takes its journal
    # entry and to the pass after it, and neither row is written.
    map_of_x(db, 100)
    db.query("CREATE POLICY hide_two ON rretl_map_state USING (k <> 2)")
    db.query("ALTER TABLE rretl_map_state ENABLE ROW LEVEL SECURITY")
    db.query("UPDATE x_dst SET x = 'B' WHERE id = 2")
    first = db.rretl_map_run("m", max_rows=1)
    assert (first["b_to_a"], first["conflicts"]) == (0, 1), first["note"]
    pass_over_two = db.rretl_map_run("m", max_rows=2)
    assert (pass_over_two["b_to_a"], pass_over_two["conflicts"]) == (0, 1), pass_over_two["note"]
    assert [tuple(r) for r in db.query("SELECT x FROM x_src WHERE id = 2")] == [("v2",)]


def test_a_journal_whose_seq_has_a_default_gets_the_capture_trigger_row(db):
    # The capture trigger's INSERT takes the journal's own default for seq:
    # a second row at 1000 collides, as the trigger itself would make it.
    db.query("CREATE TABLE rretl_map_dirty (seq INTEGER PRIMARY KEY DEFAULT 1000, map TEXT, tbl TEXT, side TEXT, k)")
    map_of_x(db, 1)
    db.query("UPDATE x_src SET x = 'A' WHERE id = 1")
    with pytest.raises(orvane.IntegrityError, match=r"PRIMARY KEY violation in rretl_map_dirty\.seq"):
        db.rretl_map_run("m", max_rows=1)


ONE_COLUMN = {"name": "m", "stream": True,
              "tables": [{"source": "s", "target": "t", "columns": [{"source": "v", "target": "v"}]}]}


@pytest.mark.parametrize("source_type, value, target_type, outcome", [
    ("ANY", "'3'", "INTEGER", "it would hold Int(3)"),
    ("ANY", "4.0", "INTEGER", "it would hold Int(4)"),
    ("ANY", "4.5", "INTEGER", "its type Int64 refuses it"),
    ("ANY", "x'01'", "INTEGER", "its type Int64 refuses it"),
    ("ANY", "NULL", "INTEGER", [(1, None)]),
    ("ANY", "9007199254740993", "REAL", "it would hold Float(9007199254740992.0)"),
    ("ANY", "9007199254740993", "INTEGER", [(1, 9007199254740993)]),
    ("ANY", "'3'", "TEXT", [(1, "3")]),
    ("ANY", "3", "TEXT", 'it would hold Text("3")'),
    ("INTEGER", "3", "ANY", [(1, 3)]),
])
def test_a_value_the_target_would_not_store_as_it_is_is_refused(db, source_type, value, target_type, outcome):
    # The target column converts or refuses the value: written, it would
    # read back as something else, so the row is refused, not copied.
    db.query(f"CREATE TABLE s (id INTEGER PRIMARY KEY, v {source_type})")
    db.query(f"CREATE TABLE t (id INTEGER PRIMARY KEY, v {target_type})")
    db.query(f"INSERT INTO s VALUES (1, {value})")
    source = rows(db, "s")
    db.rretl_map_define(ONE_COLUMN)
    check = db.rretl_map_check("m")
    if isinstance(outcome, list):
        assert check["tables"][0]["conflicts"] == []
        db.rretl_map_sync("m")
        assert rows(db, "t") == outcome
        assert db.rretl_map_check("m")["clean"]
        return
    refusal = f"map sync `m`: `t`.`v` would not store {repr_of(source[0][1])} of row Int(1) as it is \u2014 {outcome}"
    assert check["pending_total"] == 0
    assert [c.startswith("unsupported: " + refusal) for c in check["tables"][0]["conflicts"]] == [True]
    with pytest.raises(orvane.ProgrammingError) as e:
        db.rretl_map_sync("m")
    assert refusal in str(e.value)
    assert "corrupt" not in str(e.value)
    run = db.rretl_map_run("m")
    assert run["round_complete"] and run["conflicts"] >= 1, run["note"]
    assert (rows(db, "s"), rows(db, "t")) == (source, [])


def repr_of(v):
    """A value as the engine's messages show it."""
    if v is None:
        return "Null"
    if isinstance(v, bool):
        return f"Bool({str(v).lower()})"
    if isinstance(v, int):
        return f"Int({v})"
    if isinstance(v, float):
        return f"Float({v!r})"
    if isinstance(v, str):
        return f'Text("{v}")'
    return f"Blob({list(v)})"
