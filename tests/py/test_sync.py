"""Replication sync between two Database handles, fingerprints and batched
text edits, checked against Python models of the rows and of the hashes."""
import os
import random
import struct
import subprocess
import sys
import textwrap
import threading

import blake3
import pytest

import native_config
import orvane

SIX_KEYS = ["pulled", "pushed", "deleted", "conflicts", "local_writes", "cursor"]


def open_db(tmp_path, name, extra=""):
    doc = native_config.write_config(tmp_path, name)
    if extra:
        doc.write_text(doc.read_text() + extra)
    return orvane.Database(str(doc)), doc


@pytest.fixture
def pair(tmp_path):
    a, _ = open_db(tmp_path, "a")
    b, _ = open_db(tmp_path, "b")
    for db in (a, b):
        db.query("CREATE TABLE t (id INTEGER PRIMARY KEY, v)")
    a.sync_enable(b, ["t"])
    return a, b


def rows(db, table="t"):
    return db.query(f'SELECT * FROM "{table}" ORDER BY 1')


# ---- The typed key encoding and the fingerprint, recomputed --------------------------

def escaped(data):
    return data.replace(b"\x00", b"\x00\xff") + b"\x00"


def typed(value):
    if value is None:
        return b"\x00\x00"
    if isinstance(value, int):
        return b"\x01\x01" + struct.pack(">Q", (value + (1 << 63)) & ((1 << 64) - 1))
    if isinstance(value, str):
        return b"\x04\x01" + escaped(value.encode())
    if isinstance(value, bytes):
        return b"\x05\x01" + escaped(value)
    raise AssertionError(f"no encoding for {value!r} in this model")


def model_fingerprint(table_rows):
    total = 0
    for row in table_rows:
        digest = blake3.blake3(b"".join(typed(v) for v in row)).digest()
        total = (total + int.from_bytes(digest[:8], "big")) % (1 << 64)
    return (len(table_rows), total)


# ---- Arguments ------------------------------------------------------------------------

def test_argument_errors_come_before_any_engine_work(pair):
    a, b = pair
    cases = [
        (lambda: a.sync(object(), ["t"]), TypeError, "upstream"),
        (lambda: a.sync_enable("b", ["t"]), TypeError, "upstream"),
        (lambda: a.sync(b, "t"), TypeError, "Can't extract `str` to `Vec`"),
        (lambda: a.sync_seed(b, 5), TypeError, "tables"),
        (lambda: a.sync_lag(b, ["t", 5]), TypeError, "tables"),
        (lambda: a.fingerprint("t"), TypeError, "Can't extract `str` to `Vec`"),
        (lambda: a.sync(b, ["t"], -1), OverflowError, "link"),
        (lambda: a.sync(b, ["t"], link=1 << 64), OverflowError, "link"),
        (lambda: a.sync_lag(b, ["t"], link="1"), TypeError, "link"),
        (lambda: a.sync(b, ["t"], resolve=1), TypeError, "resolve"),
        (lambda: a.sync(b, ["t"], resolve="Local-Wins"), orvane.OperationalError,
         'config error: unknown sync resolve policy "Local-Wins" (expected upstream-wins or local-wins)'),
        (lambda: a.sync(b, ["nope"]), orvane.ProgrammingError,
         "unsupported: sync: no table named nope in this database"),
        (lambda: a.sync_enable(b, ["nope"]), orvane.ProgrammingError,
         "unsupported: sync: no table named nope in this database"),
        (lambda: a.sync(a, ["t"]), orvane.ProgrammingError, "upstream is the local database's own file"),
    ]
    a.query("INSERT INTO t VALUES (1, 'x')")
    for call, kind, text in cases:
        with pytest.raises(kind) as caught:
            call()
        assert text in str(caught.value)
    assert rows(b) == [], "nothing was pushed by a refused call"


def test_sync_answers_six_counts_in_order(pair):
    a, b = pair
    empty = a.sync(b, [])
    assert list(empty) == SIX_KEYS and set(empty.values()) == {0}
    a.query("INSERT INTO t VALUES (1, 'a'), (2, 'b')")
    b.query("INSERT INTO t VALUES (3, 'c')")
    got = a.sync(b, ("t",), 1, "upstream-wins")
    assert list(got) == SIX_KEYS
    assert all(type(v) is int for v in got.values())
    assert (got["pushed"], got["pulled"], got["deleted"]) == (2, 1, 0)
    a.query("DELETE FROM t WHERE id = 1")
    b.query("DELETE FROM t WHERE id = 3")
    assert a.sync_lag(b, ["t"]) == 1
    got = a.sync(b, ["t"], resolve="local-wins")
    assert got["deleted"] == 2, "deleted upstream by the push and locally by the pull"
    assert rows(a) == rows(b) == [(2, "b")]
    assert a.sync_lag(b, ["t"]) == 0


def test_fingerprint_matches_the_model_and_seed_copies_rows(tmp_path, pair):
    a, b = pair
    b.query("INSERT INTO t VALUES (1, 'abc'), (2, x'616263'), (3, NULL), (4, 7), (5, '')")
    assert a.sync_seed(b, ["t"]) == 5
    want = model_fingerprint(rows(b))
    assert a.fingerprint(["t", "T", "t"]) == {"t": want, "T": want}
    assert b.fingerprint(["t"]) == {"t": want}
    assert a.fingerprint(["t"])["t"] != model_fingerprint([(1, b"abc"), (2, "abc"), (3, None), (4, 7), (5, "")])


def test_sync_without_enable_is_refused(tmp_path):
    a, _ = open_db(tmp_path, "a")
    b, _ = open_db(tmp_path, "b")
    for db in (a, b):
        db.query("CREATE TABLE t (id INTEGER PRIMARY KEY, v)")
    with pytest.raises(orvane.ProgrammingError, match="call sync_enable"):
        a.sync(b, ["t"])


def test_an_open_transaction_of_either_database_fails_at_once(pair):
    a, b = pair
    a.query("INSERT INTO t VALUES (1, 'a')")
    b.query("INSERT INTO t VALUES (2, 'b')")
    calls = [lambda: a.sync(b, ["t"]), lambda: a.sync_seed(b, ["t"]), lambda: a.sync_enable(b, ["t"])]
    for held in (a, b):
        for call in calls:
            txn = held.begin()
            try:
                with pytest.raises(orvane.Error, match="this thread"):
                    call()
            finally:
                txn.rollback()
    assert rows(a) == [(1, "a")] and rows(b) == [(2, "b")], "refused before anything was written"


# ---- Random scripts against the model ----------------------------------------------

VALUES = ["x", "y", "", b"x", b"\x00y", 0, 1, -5, None]


def random_writes(rng, db, n, keys=12):
    for _ in range(n):
        key = rng.randrange(1, keys)
        roll = rng.random()
        if roll < 0.5:
            db.query("INSERT OR REPLACE INTO t VALUES ($1, $2)", [key, rng.choice(VALUES)])
        elif roll < 0.75:
            db.query("UPDATE t SET v = $1 WHERE id = $2", [rng.choice(VALUES), key])
        else:
            db.query("DELETE FROM t WHERE id = $1", [key])


def expected_rows(base, local, upstream, resolve):
    out = {}
    for key in set(base) | set(local) | set(upstream):
        was, lo, up = base.get(key, "absent"), local.get(key, "absent"), upstream.get(key, "absent")
        first, second = (up, lo) if resolve == "upstream-wins" else (lo, up)
        value = first if first != was else (second if second != was else was)
        if value != "absent":
            out[key] = value
    return sorted(out.items())


def as_map(db):
    return {k: (v, type(v)) for k, v in rows(db)}


# The third case changes more rows a round than a sync reads ahead of the
# row it writes, on both sides.
@pytest.mark.parametrize("resolve,keys,most", [
    pytest.param("upstream-wins", 12, 8, id="upstream-wins"),
    pytest.param("local-wins", 12, 8, id="local-wins"),
    pytest.param("upstream-wins", 400, 160, id="upstream-wins-many-rows"),
])
def test_random_rounds_follow_the_model(pair, resolve, keys, most):
    a, b = pair
    rng = random.Random((44 if resolve == "upstream-wins" else 45) + (keys if keys != 12 else 0))
    a.sync_seed(b, ["t"])
    base = as_map(a)
    for _ in range(12):
        random_writes(rng, a, rng.randrange(0, most), keys)
        random_writes(rng, b, rng.randrange(0, most), keys)
        want = expected_rows(base, as_map(a), as_map(b), resolve)
        a.sync(b, ["t"], resolve=resolve)
        assert sorted(as_map(a).items()) == want
        assert rows(a) == rows(b)
        assert a.fingerprint(["t"]) == b.fingerprint(["t"]) == {"t": model_fingerprint(rows(b))}
        quiet = a.sync(b, ["t"], resolve=resolve)
        assert (quiet["pushed"], quiet["pulled"], quiet["deleted"], quiet["conflicts"]) == (0, 0, 0, 0)
        base = as_map(a)


# Two rows apart under a binary key are one row under NOCASE: each change
# must meet that row as the change before it left it, else the write
# replaces index entries the row no longer has.
@pytest.mark.parametrize("direction", ["push", "pull"])
def test_two_rows_of_one_side_are_one_row_of_the_other(tmp_path, direction):
    a, _ = open_db(tmp_path, "a")
    b, _ = open_db(tmp_path, "b")
    writer, folded = (a, b) if direction == "push" else (b, a)
    writer.query("CREATE TABLE t (id TEXT PRIMARY KEY, v TEXT)")
    folded.query("CREATE TABLE t (id TEXT COLLATE NOCASE PRIMARY KEY, v TEXT)")
    folded.query("CREATE INDEX tv ON t (v)")
    b.query("INSERT INTO t VALUES ('a', 'u0')")
    a.sync_enable(b, ["t"])
    a.sync_seed(b, ["t"])
    writer.query("INSERT INTO t VALUES ('A', 'w1')")
    writer.query("UPDATE t SET v = 'w2' WHERE id = 'a'")
    a.sync(b, ["t"], resolve="local-wins")
    [(key, value)] = rows(folded)
    assert value in ("w1", "w2")
    assert folded.query("SELECT id FROM t WHERE v = $1", [value]) == [(key,)]
    assert folded.query("SELECT count(*) FROM t WHERE v IN ('u0', 'w1', 'w2')") == [(1,)]


def sync_until_quiet(a, b):
    for _ in range(10):
        got = a.sync(b, ["t"])
        if not any(got[k] for k in ("pushed", "pulled", "deleted", "conflicts", "local_writes")):
            return
    raise AssertionError("sync never came to rest")


def test_both_directions_on_two_threads_converge(pair):
    a, b = pair
    rng = random.Random(7)
    for _ in range(5):
        random_writes(rng, a, 10)
        random_writes(rng, b, 10)
        a.query("INSERT OR REPLACE INTO t VALUES (1, 'from a')")
        b.query("INSERT OR REPLACE INTO t VALUES (1, 'from b')")
        errors = []

        def run(x, y):
            try:
                x.sync(y, ["t"])
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        threads = [threading.Thread(target=run, args=(a, b)), threading.Thread(target=run, args=(b, a))]
        for th in threads:
            th.start()
        for th in threads:
            th.join(60)
            assert not th.is_alive(), "a sync waited forever"
        assert not errors
        sync_until_quiet(a, b)
        assert rows(a) == rows(b)
        assert a.fingerprint(["t"]) == b.fingerprint(["t"])


def test_a_second_process_writing_and_syncing_the_upstream(tmp_path):
    a, a_doc = open_db(tmp_path, "a")
    b, b_doc = open_db(tmp_path, "b")
    for db in (a, b):
        db.query("CREATE TABLE t (id INTEGER PRIMARY KEY, v)")
    a.sync_enable(b, ["t"])
    child = textwrap.dedent(f"""\
        import random, orvane
        a = orvane.Database({str(a_doc)!r})
        b = orvane.Database({str(b_doc)!r})
        rng = random.Random(3)
        for _ in range(20):
            for _ in range(5):
                key = rng.randrange(1, 12)
                b.query("INSERT OR REPLACE INTO t VALUES ($1, $2)", [key, "child %d" % rng.randrange(100)])
            b.query("DELETE FROM t WHERE id = $1", [rng.randrange(1, 12)])
            b.sync(a, ["t"])
        """)
    proc = subprocess.Popen([sys.executable, "-c", child], env=dict(os.environ))
    rng = random.Random(4)
    for _ in range(20):
        random_writes(rng, a, 5)
        a.sync(b, ["t"])
    assert proc.wait(120) == 0
    sync_until_quiet(a, b)
    assert rows(a) == rows(b)
    assert a.fingerprint(["t"]) == b.fingerprint(["t"])


# ---- Batched edits --------------------------------------------------------------------

@pytest.fixture
def doc(tmp_path):
    db, _ = open_db(tmp_path, "doc")
    db.query("CREATE TABLE doc (id INTEGER PRIMARY KEY, body TEXT)")
    db.query("INSERT INTO doc VALUES (1, 'abcdef'), (2, 'abcdef')")
    return db


def test_submit_batch_arguments(doc):
    full = dict(editor=1, seq=1, key=1, at=0, remove=0, insert="x")
    cases = [
        (lambda: doc.submit_batch("doc", "body", "edits"), TypeError, "Can't extract `str` to `Vec`"),
        (lambda: doc.submit_batch("doc", "body", 5), TypeError, "edits"),
        (lambda: doc.submit_batch("doc", "body", [full, 5]), TypeError, "edits"),
        (lambda: doc.submit_batch("doc", "body", [{**full, 1: 2}]), TypeError, "edits"),
        (lambda: doc.submit_batch(1, "body", [full]), TypeError, "table"),
        (lambda: doc.submit_batch("doc", "body", [full, full, {k: v for k, v in full.items() if k != "insert"}]),
         ValueError, "edit 2 is missing key insert (need editor, seq, key, at, remove, insert)"),
        (lambda: doc.submit_batch("doc", "body", [{k: v for k, v in full.items() if k != "editor"}]),
         ValueError, "edit 0 is missing key editor"),
        (lambda: doc.submit_batch("doc", "body", [{**full, "at": -1}]), OverflowError, ""),
        (lambda: doc.submit_batch("doc", "body", [{**full, "insert": b"x"}]), TypeError, "insert"),
        (lambda: doc.submit_batch("doc", "nope", [full]), orvane.Error, ""),
    ]
    for call, kind, text in cases:
        with pytest.raises(kind) as caught:
            call()
        assert text in str(caught.value)
    assert doc.query("SELECT body FROM doc WHERE id = 1") == [("abcdef",)]
    assert doc.submit_batch("doc", "body", ({**full, "other": object()},)) == ["committed"]
    assert doc.submit_batch("doc", "body", []) == []
    assert doc.submit_batch("doc", "body", [{**full, "at": 99}]) == ["lost"]


def model_batch(texts, edits):
    """The sorted edits shifted per key over a bytes copy of each cell."""
    cells = {k: bytearray(v.encode()) for k, v in texts.items()}
    applied = {k: [] for k in texts}
    answers = [None] * len(edits)
    for i in sorted(range(len(edits)), key=lambda i: (edits[i]["seq"], edits[i]["editor"])):
        e = edits[i]
        mine = applied[e["key"]]
        end = e["at"] + e["remove"]
        if any(s < end and e["at"] < t for s, t, _ in mine):
            answers[i] = "lost"
            continue
        pos = e["at"] + sum(d for s, _, d in mine if s <= e["at"])
        cell = cells[e["key"]]
        if pos < 0 or pos + e["remove"] > len(cell):
            answers[i] = "lost"
            continue
        cell[pos:pos + e["remove"]] = e["insert"].encode()
        mine.append((e["at"], end, len(e["insert"].encode()) - e["remove"]))
        answers[i] = "committed"
    return {k: bytes(v).decode() for k, v in cells.items()}, answers


def test_random_batches_follow_the_model(doc):
    rng = random.Random(153)
    for _ in range(40):
        texts = {1: "".join(rng.choice("abc") for _ in range(rng.randrange(0, 9))),
                 2: "".join(rng.choice("xyz") for _ in range(rng.randrange(0, 9)))}
        doc.query("UPDATE doc SET body = $1 WHERE id = 1", [texts[1]])
        doc.query("UPDATE doc SET body = $1 WHERE id = 2", [texts[2]])
        edits = [dict(editor=rng.randrange(3), seq=rng.randrange(4), key=rng.choice([1, 2]),
                      at=rng.randrange(0, 10), remove=rng.randrange(0, 3), insert=rng.choice(["", "Q", "RS"]))
                 for _ in range(rng.randrange(1, 6))]
        want_texts, want_answers = model_batch(texts, edits)
        assert doc.submit_batch("doc", "body", edits) == want_answers
        assert dict(doc.query("SELECT id, body FROM doc")) == want_texts
