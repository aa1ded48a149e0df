"""The ingest methods of orvane.Database: result shapes and key orders,
defaults and refusals, dict specs rendered as TOML, row batches, the
receipt diff against Python's sqlite3 doing the same dump by hand, and a
source run end to end."""
import random
import sqlite3
import tomllib

import pytest

import native_config
import orvane
from orvane import _native

TABLES = """
CREATE TABLE orders (id int64 PRIMARY KEY, name text, qty int64, price float64, upd int64);
CREATE TABLE lines (id int64 PRIMARY KEY, order_id int64, note text);
"""

SPEC = {
    "name": "shop",
    "budget": [{"profile": "work", "calls": 1000}, {"profile": "off", "calls": 1000}],
    "edges": [
        {"name": "orders_dump", "table": "orders", "strategy": "dump"},
        {"name": "orders_delta", "table": "orders", "strategy": "delta", "cursor": "upd", "overlap_secs": 30},
        {"name": "lines", "kind": "derived", "parent": "orders_dump", "table": "lines", "batch": 2},
        {"name": "lines_dump", "table": "lines", "strategy": "dump"},
    ],
}

REPORT_KEYS = ["run_id", "edge", "table", "mode", "rows_in", "inserted", "updated", "deleted", "unchanged",
               "conflicts", "calls", "bytes", "cursor_state", "caught", "missed", "missed_example", "watermark",
               "complete", "note", "cursor_note"]


@pytest.fixture
def db(tmp_path):
    d = orvane.Database(str(native_config.write_config(tmp_path)))
    for stmt in TABLES.strip().split(";\n"):
        d.query(stmt.strip().rstrip(";"))
    return d


def define(db, policy=None):
    spec = dict(SPEC)
    if policy:
        spec["policy"] = policy
    db.ingest_define(spec)


def orders(*rows):
    return [{"id": i, "name": n, "qty": q, "price": p, "upd": u} for (i, n, q, p, u) in rows]


def test_report_shape_and_defaults(db):
    define(db)
    r = db.ingest_dump("shop", "orders", orders((1, "a", 1, 1.0, 10), (2, "b", 2, 2.0, 20)))
    assert list(r) == REPORT_KEYS
    assert (r["inserted"], r["calls"], r["bytes"], r["complete"]) == (2, 1, 0, True)
    assert r["note"] == "dump on `orders`: 2 row(s) in — +2 ~0 -0 =0, 0 conflict(s), 1 call(s) 0 byte(s)"
    d = db.ingest_delta("shop", "orders", [[3, "c", 3, 3.0, 30]], columns=["id", "name", "qty", "price", "upd"],
                        calls=2, bytes=100)
    assert d["note"].endswith(" — a delta cannot see deletes") and d["complete"] is False
    assert (d["calls"], d["bytes"], d["watermark"]) == (2, 100, 30)
    run = db.ingest_begin("shop", "orders")  # mode defaults to delta
    assert db.query("SELECT mode FROM ingest_stats WHERE run_id = $1", [run]) == [("delta",)]
    db.ingest_abandon(run)
    state = db.ingest_state("shop")
    assert list(state) == ["orders_dump", "orders_delta", "lines", "lines_dump"]
    assert list(state["orders_delta"]) == ["watermark", "cursor_col", "cursor_state", "caught", "missed", "receipts",
                                           "changed_receipts", "fanout", "lambda_per_poll", "overlap_secs",
                                           "last_receipt_micros"]
    assert state["orders_delta"]["overlap_secs"] == 30
    assert state["lines"]["fanout"] == 0.0 and state["lines"]["lambda_per_poll"] == 0.0
    assert db.ingest_sources() == ["shop"]
    assert "[[source.edge]]" in db.ingest_show("shop")


@pytest.mark.parametrize("call", [
    lambda d: d.ingest_define(SPEC),
    lambda d: d.ingest_drop("shop"),
    lambda d: d.ingest_begin("shop", "orders", "dump"),
    lambda d: d.ingest_rows(1, [{"id": 1}]),
    lambda d: d.ingest_finish(1),
    lambda d: d.ingest_abandon(1),
    lambda d: d.ingest_dump("shop", "orders", []),
    lambda d: d.ingest_delta("shop", "orders", []),
    lambda d: d.ingest_resolve("shop"),
    lambda d: d.ingest_derive(1, "lines", [1]),
    lambda d: d.ingest_next("shop"),
    lambda d: d.ingest_done("shop", 1),
    lambda d: d.ingest_release("shop", 1),
    lambda d: d.ingest_reap("shop"),
])
def test_writing_methods_refuse_inside_a_transaction(db, call):
    define(db)
    txn = db.begin()
    try:
        with pytest.raises(orvane.ProgrammingError, match="Commit or roll back first."):
            call(db)
        # The reading ones still answer.
        assert db.ingest_conflicts("shop") == []
        assert set(db.ingest_state("shop")) == {"orders_dump", "orders_delta", "lines", "lines_dump"}
        assert db.ingest_pending("shop") == {}
    finally:
        txn.rollback()


def test_argument_refusals(db):
    define(db)
    with pytest.raises(orvane.ProgrammingError, match=r"unsupported: ingest: `Dump` is not a mode \(dump, delta\)"):
        db.ingest_begin("shop", "orders", "Dump")
    with pytest.raises(TypeError):
        db.ingest_begin("shop", "orders", None)
    with pytest.raises(TypeError):
        db.ingest_dump("shop", "orders", [[1]], columns="id")
    with pytest.raises(orvane.ProgrammingError, match="is not offered"):
        db.ingest_resolve("shop", "source")


@pytest.mark.parametrize("rows, columns, message", [
    ({"id": 1}, None, "ingest: rows must be a list"),
    ([[1, "a"]], None, r"ingest: list rows need `columns=\[...\]`"),
    ([(1, "a")], ["id", "name"], "ingest: row 0 is neither a dict nor a list"),
    ([{"id": 1, "name": "a"}, {"name": "b", "id": 2}], None,
     r'ingest: row 1 has columns \["name", "id"\] but the batch started with \["id", "name"\] — a ragged batch'),
    ([{"id": 1}], ["id", "name"], r'ingest: row 0 has columns \["id"\] but the batch started with \["id", "name"\]'),
    ([{1: 1}], None, "ingest: row keys must be column-name strings"),
])
def test_ragged_and_malformed_batches(db, rows, columns, message):
    define(db)
    with pytest.raises(orvane.ProgrammingError, match=message):
        db.ingest_delta("shop", "orders", rows, columns=columns)
    assert db.query("SELECT count(*) FROM ingest_stats") == [(0,)]


def test_batch_columns_fold_case_and_mix_dicts_with_lists(db):
    define(db)
    r = db.ingest_delta("shop", "orders", [{"id": 1, "name": "a", "upd": 1}, {"ID": 2, "Name": "b", "UPD": 2},
                                           [3, "c", 3]])
    assert r["inserted"] == 3
    assert db.query("SELECT id, name FROM orders ORDER BY id") == [(1, "a"), (2, "b"), (3, "c")]


@pytest.mark.parametrize("key, stored, incoming, columns, policy, counts", [
    ("text COLLATE NOCASE", "A", "a", ["k"], None, {"updated": 1}),
    ("text COLLATE NOCASE", "A", "A", ["k"], None, {"unchanged": 1}),
    ("any", 1, 1.0, ["k"], None, {"updated": 1}),
    ("text COLLATE NOCASE", "A", "a", ["k"], "local", {"conflicts": 1}),
    ("text COLLATE NOCASE", "A", "a", ["k", "v"], None, {"updated": 1}),
    ("any", 1, 1.0, ["v", "k"], "local", {"conflicts": 1}),
])
def test_a_key_equal_to_the_stored_one_but_not_the_same_value(tmp_path, key, stored, incoming, columns, policy,
                                                                counts):
    # The row is found and differs (the key's value differs); an update
    # keeps the stored key, a chunk naming the key alone has nothing to
    # write, and the dump's finish counts the row as seen, not vanished.
    d = orvane.Database(str(native_config.write_config(tmp_path)))
    d.query(f"CREATE TABLE t (k {key} PRIMARY KEY, v int64)")
    spec = {"name": "src", "edges": [{"name": "t_dump", "table": "t", "strategy": "dump"}]}
    if policy:
        spec["policy"] = policy
    d.ingest_define(spec)
    d.query("INSERT INTO t VALUES ($1, 7)", [stored])
    row = {"k": incoming, "v": 7}
    r = d.ingest_dump("src", "t", [[row[c] for c in columns]], columns=columns)
    assert {f: r[f] for f in ("inserted", "updated", "deleted", "unchanged", "conflicts")} == {
        "inserted": 0, "updated": 0, "deleted": 0, "unchanged": 0, "conflicts": 0, **counts}
    assert d.query("SELECT k, v FROM t") == [(stored, 7)]


# ---- Dict definitions --------------------------------------------------------

def test_dict_spec_renders_tomllib_readable_text(db):
    spec = {"edges": [{"table": "orders", "strategy": "dump", "name": "d", "weight": True}], "name": "s",
            "policy": "local", "work_from": 7, "work_to": 19,
            "budget": [{"profile": 'we"ird\\pro\nfile\x01\x7f', "calls": 5, "window_secs": 60, "bytes": 0}]}
    db.ingest_define(spec)
    text = db.ingest_show("s")
    parsed = tomllib.loads(text)["source"]
    assert parsed["name"] == "s" and parsed["policy"] == "local"
    assert (parsed["work_from"], parsed["work_to"]) == (7, 19)
    assert parsed["budget"] == [{"profile": 'we"ird\\pro\nfile\x01\x7f', "window_secs": 60, "calls": 5, "bytes": 0}]
    assert parsed["edge"] == [{"name": "d", "table": "orders", "strategy": "dump", "weight": 1}]
    assert text.startswith('[source]\nname = "s"\npolicy = "local"\n')


def test_dict_spec_cannot_inject_keys(db):
    # Written raw this would close the string and declare policy local.
    with pytest.raises(orvane.ProgrammingError, match="is not a legal source name"):
        db.ingest_define({"name": 's"\npolicy = "local', "edges": [{"name": "d", "table": "orders",
                                                                    "strategy": "dump"}]})
    assert db.ingest_sources() == []


@pytest.mark.parametrize("spec, message", [
    ([], "ingest spec: expected a dict or a TOML string"),
    ({"edges": []}, "ingest spec: missing `name`"),
    ({"name": "s"}, "ingest spec: missing `edges`"),
    ({"name": "s", "edges": ()}, "ingest spec: missing `edges`"),
    ({"name": "s", "edges": [1]}, "ingest spec: each edge must be a dict"),
    ({"name": "s", "budget": [1], "edges": []}, "ingest spec: each budget must be a dict"),
    ({"name": "s", "edges": [], "Name": 1}, "ingest spec: `Name` is not a known spec key"),
    ({"name": "s", "edges": [{"Table": "t"}]},
     "ingest spec: `Table` is not a known edge key. Known: name, kind, parent, table, strategy, cursor, "
     "overlap_secs, batch, cost_calls, cost_bytes, weight"),
    # Values of the wrong type are refused, never left out.
    ({"name": "s", "budget": [{"calls": 100.0}], "edges": []}, r"ingest spec: `budget.calls` must be an integer"),
    ({"name": "s", "budget": {"calls": 100}, "edges": []}, r"ingest spec: `budget` must be a list of dicts"),
    ({"name": "s", "work_from": "8", "edges": []}, r"ingest spec: `work_from` must be an integer"),
    ({"name": "s", "edges": [{"name": 5, "table": "t"}]}, r"ingest spec: `edge.name` must be a string"),
    ({"name": "s", "edges": [{"name": "e", "table": "t", "batch": 2 ** 64}]},
     r"ingest spec: `edge.batch` must be an integer"),
])
def test_dict_spec_refusals(db, spec, message):
    with pytest.raises(orvane.ProgrammingError, match=message):
        db.ingest_define(spec)
    assert db.ingest_sources() == []


# ---- Receipts against sqlite3 ---------------------------------------------------

def sqlite_dump(stored, dump):
    """The dump as sqlite3 takes it by hand: a temp table and three statements."""
    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, q INTEGER, p REAL)")
    conn.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", stored)
    conn.execute("CREATE TEMP TABLE d (id INTEGER PRIMARY KEY, s TEXT, q INTEGER, p REAL)")
    conn.executemany("INSERT INTO d VALUES (?, ?, ?, ?)", dump)
    ins = conn.execute("INSERT INTO t SELECT * FROM d WHERE NOT EXISTS (SELECT 1 FROM t WHERE t.id = d.id)").rowcount
    upd = conn.execute("UPDATE t SET s = d.s, q = d.q, p = d.p FROM d WHERE t.id = d.id AND "
                       "(t.s IS NOT d.s OR t.q IS NOT d.q OR t.p IS NOT d.p)").rowcount
    dele = conn.execute("DELETE FROM t WHERE NOT EXISTS (SELECT 1 FROM d WHERE d.id = t.id)").rowcount
    table = conn.execute("SELECT * FROM t ORDER BY id").fetchall()
    return table, (ins, upd, dele, len(dump) - ins - upd)


@pytest.mark.parametrize("seed", range(6))
def test_dumps_match_sqlite3(tmp_path, seed):
    rng = random.Random(seed)
    d = orvane.Database(str(native_config.write_config(tmp_path)))
    d.query("CREATE TABLE t (id int64 PRIMARY KEY, s text, q int64, p float64)")
    d.ingest_define({"name": "src", "edges": [{"name": "td", "table": "t", "strategy": "dump"}]})
    stored = {}
    for _ in range(3):
        keys = rng.sample(range(40), rng.randrange(1, 30))
        # Integers are handed for the float column half of the time: the
        # table stores floats, and an unchanged row must stay unchanged.
        dump = [(k, rng.choice(["a", "b", None]), rng.choice([1, 2, None]),
                 rng.choice([0.5, 2, 2.0, None])) for k in keys]
        want_table, want_counts = sqlite_dump(sorted(stored.values()), dump)
        run = d.ingest_begin("src", "t", "dump")
        for at in range(0, len(dump), 7):
            d.ingest_rows(run, [list(r) for r in dump[at:at + 7]], columns=["id", "s", "q", "p"])
        r = d.ingest_finish(run)
        assert (r["inserted"], r["updated"], r["deleted"], r["unchanged"]) == want_counts
        got = d.query("SELECT id, s, q, p FROM t ORDER BY id")
        assert [tuple(x) for x in got] == want_table
        stored = {row[0]: row for row in want_table}


# ---- End to end ----------------------------------------------------------------

def test_source_end_to_end(db):
    define(db)
    first = db.ingest_dump("shop", "orders", orders((1, "a", 1, 1.0, 10), (2, "b", 2, 2.0, 20)))
    assert first["inserted"] == 2
    d1 = db.ingest_delta("shop", "orders", orders((3, "c", 3, 3.0, 30)))
    d2 = db.ingest_delta("shop", "orders", orders((2, "B", 2, 2.0, 40)))
    assert (d1["watermark"], d2["watermark"]) == (30, 40)
    # Row 1 changed but its cursor stayed behind the watermark.
    dump = db.ingest_dump("shop", "orders", orders((1, "A", 1, 1.0, 10), (2, "B", 2, 2.0, 40), (3, "c", 3, 3.0, 30)))
    assert (dump["updated"], dump["missed"], dump["cursor_state"]) == (1, 1, "unsafe")
    assert dump["cursor_note"] == "cursor UNSAFE: 1 of 1 changed rows would NOT have been caught by it"
    assert db.ingest_state("shop")["orders_delta"]["cursor_state"] == "unsafe"

    db.ingest_define(dict(SPEC, policy="local"))
    local = db.ingest_dump("shop", "orders", orders((1, "x", 1, 1.0, 10), (2, "B", 2, 2.0, 40)))
    assert (local["conflicts"], local["updated"], local["deleted"]) == (2, 0, 0)
    conflicts = db.ingest_conflicts("shop")
    assert [(c["tbl"], c["k"], c["kind"]) for c in sorted(conflicts, key=lambda c: c["k"])] == [
        ("orders", 1, "differs"), ("orders", 3, "vanished")]
    assert list(conflicts[0]) == ["tbl", "k", "kind", "detail"]
    assert db.ingest_resolve("shop") == 2
    assert db.ingest_conflicts("shop") == []
    assert db.query("SELECT name FROM orders ORDER BY id") == [("A",), ("B",), ("c",)]

    assert db.ingest_derive(local["run_id"], "lines", [11, 12, 13]) == 3
    assert db.ingest_pending("shop") == {"lines": {"waiting": 3, "leased": False}}
    claim = db.ingest_next("shop")
    assert list(claim) == ["lease", "edge", "table", "keys"]
    assert claim["edge"] == "lines" and len(claim["keys"]) == 2
    assert db.ingest_pending("shop")["lines"] == {"waiting": 3, "leased": True}
    fetched = db.ingest_delta("shop", "lines", [{"id": k, "order_id": 1, "note": "n"} for k in claim["keys"]])
    assert fetched["inserted"] == 2
    assert db.ingest_done("shop", claim["lease"]) == 2
    assert db.ingest_pending("shop") == {"lines": {"waiting": 1, "leased": False}}
    left = db.ingest_budget_left("shop")
    assert list(left) == ["profile", "calls", "bytes", "window_secs"]
    assert left["bytes"] == 9223372036854775807

    advice = db.ingest_advise("shop", cmd="./get")
    assert list(advice) == ["source", "skipped", "cron", "profiles"]
    assert advice["cron"].startswith("# ingest plan for `shop`\n")
    assert "./get shop orders_dump" in advice["cron"]
    profile = advice["profiles"][0]
    assert list(profile) == ["profile", "window_secs", "budget_calls", "used_calls", "used_bytes",
                             "uniform_staleness", "solved_staleness", "verdict", "edges"]
    assert list(profile["edges"][0]) == ["edge", "table", "kind", "strategy", "rate_per_window", "interval_secs",
                                         "cron", "fanout", "reason"]
    assert db.ingest_drop("shop") is True
    assert db.ingest_drop("shop") is False
