"""Column transforms from Python: lenses over stored functions, apply,
revert, put-back and the run log, checked against sqlite3 running the same
functions and against digests built here with the blake3 package."""

import sqlite3
import struct
import threading

import blake3
import pytest

import native_config
import orvane

NEG = "def neg(x):\n    return -x\n"
KEEP = "def keep(x):\n    return x\n"
MASK = "def mask(x):\n    return 'redacted'\n"
UNMASK = "def unmask(y, r):\n    return r\n"

ROWS = [(1, 10, "alpha"), (2, -20, "beta"), (3, 0, "gamma"), (4, 7, "delta")]


@pytest.fixture
def db(tmp_path):
    d = orvane.Database(str(native_config.write_config(tmp_path)))
    for source in (NEG, KEEP, MASK, UNMASK):
        d.define_function(source)
    d.query("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, label TEXT)")
    for row in ROWS:
        d.query("INSERT INTO t VALUES ($1, $2, $3)", list(row))
    return d


def oracle(update):
    """The rows sqlite3 leaves after `update` with the same functions."""
    con = sqlite3.connect(":memory:")
    con.create_function("neg", 1, lambda x: -x)
    con.create_function("mask", 1, lambda x: "redacted")
    con.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, label TEXT)")
    con.executemany("INSERT INTO t VALUES (?, ?, ?)", ROWS)
    con.execute(update)
    return con.execute("SELECT id, n, label FROM t ORDER BY id").fetchall()


def canonical(v):
    if v is None:
        return b"\x00"
    if isinstance(v, int):
        return b"\x02" + struct.pack("<q", v)
    if isinstance(v, str):
        return b"\x04" + v.encode()
    if isinstance(v, bytes):
        return b"\x05" + v
    raise AssertionError(v)


def digest(values, blank_when_empty=False):
    h = blake3.blake3()
    n = 0
    for v in values:
        b = canonical(v)
        h.update(struct.pack("<Q", len(b)) + b)
        n += 1
    return "" if blank_when_empty and n == 0 else h.hexdigest()


def table(db):
    return db.query("SELECT id, n, label FROM t ORDER BY id")


def test_lenses_are_verified_and_listed(db):
    assert db.lenses() == []
    assert db.create_lens("flip", "neg", "neg") == 217
    assert db.create_residual_lens("redact", "mask", "keep", "unmask", "any") == 232
    assert db.create_lens("loose", "mask", "keep", "lossy") == 0
    listed = {l["name"]: l for l in db.lenses()}
    assert list(listed["redact"]) == ["name", "class", "forward_hash", "inverse_hash", "rex_hash", "residual_type",
                                      "samples", "healthy"]
    assert listed["flip"]["class"] == "bijective" and listed["flip"]["rex_hash"] is None
    assert listed["flip"]["residual_type"] is None and listed["flip"]["healthy"] is True
    assert listed["redact"]["residual_type"] == "any" and len(listed["redact"]["rex_hash"]) == 64
    assert listed["loose"]["class"] == "lossy" and listed["loose"]["samples"] == 0


@pytest.mark.parametrize("call, exc, text", [
    (lambda d: d.create_lens("x", "neg", "neg", "Bijective"), orvane.ProgrammingError,
     "unsupported: unknown lens class `Bijective` \u2014 expected bijective, residual or lossy"),
    (lambda d: d.create_lens("x", "neg", "neg", "residual"), orvane.ProgrammingError,
     "unsupported: a residual pair binds THREE functions and a declared residual type \u2014 use "
     "create_residual_lens (CLI: --rex <fn> --residual-type <type>)"),
    (lambda d: d.create_residual_lens("x", "mask", "keep", "unmask", "INT64"), orvane.ProgrammingError,
     'unknown residual type "INT64" \u2014 expected int64, float64, bool, text, blob, timestamp or any'),
    (lambda d: d.create_lens("x", "neg", "nosuch"), orvane.ProgrammingError,
     "unsupported: no stored function named `nosuch` \u2014 define it with `orvane fn define` first"),
    (lambda d: d.create_lens("x", "keep", "unmask"), orvane.ProgrammingError,
     "unsupported: a bijective pair is forward/1 and inverse/1, got keep/1 and unmask/2"),
    (lambda d: d.create_lens("x", "mask", "keep"), orvane.ProgrammingError,
     "unsupported: `x` was declared bijective but"),
    (lambda d: d.create_lens("x", "neg", "neg", None), TypeError, "'class'"),
    (lambda d: d.create_lens("x", "neg", "neg", probes="abc"), TypeError, "not str"),
    (lambda d: d.create_lens("x", "neg", "neg", probes=[object()]), TypeError, "cannot bind"),
    (lambda d: d.rretl_apply("flip", "t", 5), TypeError, "'column'"),
    (lambda d: d.rretl_revert("1"), TypeError, "'run_id'"),
    (lambda d: d.rretl_revert(2 ** 63), OverflowError, ""),
    (lambda d: d.rretl_apply("nosuch", "t", "n"), orvane.ProgrammingError, "unsupported: no lens pair named `nosuch`"),
    (lambda d: d.rretl_apply("flip", "nosuch", "n"), orvane.ProgrammingError, "unsupported: no table named `nosuch`"),
    (lambda d: d.rretl_apply("flip", "t", "id"), orvane.ProgrammingError, "PRIMARY KEY in place"),
    (lambda d: d.rretl_revert(42), orvane.ProgrammingError, "unsupported: no rretl lineage in this database"),
])
def test_bad_input_is_refused_and_changes_nothing(db, call, exc, text):
    db.create_lens("flip", "neg", "neg")
    before = table(db)
    with pytest.raises(exc) as caught:
        call(db)
    assert text in str(caught.value)
    assert table(db) == before
    assert [l["name"] for l in db.lenses()] == ["flip"]
    assert db.rretl_log() == []


def test_integer_and_residual_probes_extend_the_corpus(db):
    assert db.create_lens("flip", "neg", "neg", probes=[5, None, "x"]) == 218
    assert db.create_lens("same", "neg", "neg", "bijective", []) == 217


def test_apply_revert_putback_and_the_log(db):
    db.create_lens("flip", "neg", "neg")
    db.create_residual_lens("redact", "mask", "keep", "unmask", "any")
    source_n = digest(r[1] for r in ROWS)
    flip = db.rretl_apply("flip", "t", "n")
    assert flip == {"run_id": 1, "rows": 4, "residuals": 0}
    redact = db.rretl_apply(pair="redact", table="t", column="label")
    assert redact == {"run_id": 2, "rows": 4, "residuals": 4}
    assert table(db) == oracle("UPDATE t SET n = neg(n), label = mask(label)")

    lineage = db.query("SELECT run_id, source_hash, output_hash, residual_hash, rex_hash FROM rretl_lineage "
                       "ORDER BY run_id")
    assert lineage[0][1:] == (source_n, digest(-r[1] for r in ROWS), "", "")
    residuals = db.query("SELECT pk_enc, residual FROM rretl_residual WHERE run_id = 2 ORDER BY pk_enc")
    assert [r[0] for r in residuals] == sorted(blake3.blake3(canonical(r[0])).digest() for r in ROWS)
    pairs = [v for r in residuals for v in r]
    assert lineage[1][1:4] == (digest(r[2] for r in ROWS), digest(["redacted"] * 4), digest(pairs))

    with pytest.raises(orvane.ProgrammingError):
        db.rretl_apply("flip", "t", "label")

    # One edited output: revert refuses, put-back carries -edit back.
    db.query("UPDATE t SET n = 99 WHERE id = 3")
    with pytest.raises(orvane.ProgrammingError, match="changed outside the pipeline"):
        db.rretl_revert(1)
    assert db.rretl_putback(1) == {"run_id": 1, "rows": 4, "residuals": 0}

    # A label edit is outside redact's image: refused, edit kept.
    db.query("UPDATE t SET label = 'someone' WHERE id = 1")
    with pytest.raises(orvane.ProgrammingError, match="putback verification FAILED on row Int\\(1\\)"):
        db.rretl_putback(2)
    assert db.query("SELECT label FROM t WHERE id = 1") == [("someone",)]
    db.query("UPDATE t SET label = 'redacted' WHERE id = 1")
    assert db.rretl_putback(2) == {"run_id": 2, "rows": 4, "residuals": 4}
    expected = [(i, -99 if i == 3 else n, label) for i, n, label in ROWS]
    assert table(db) == expected

    assert [(e["run_id"], e["lens"], e["table"], e["column"], e["outcome"]) for e in db.rretl_log()] == [
        (1, "flip", "t", "n", "putback"),
        (2, "redact", "t", "label", "putback"),
        (3, "flip", "t", "label", "failed"),
    ]
    failed = db.rretl_log()[2]
    assert list(failed) == ["run_id", "lens", "table", "column", "rows", "outcome", "error"]
    assert failed["error"].startswith("unsupported: `flip` refuses row Int(1) of `t.label` (value Text(8 bytes): ")
    assert "redacted" not in failed["error"]
    assert db.query("SELECT count(*) FROM rretl_residual") == [(0,)]


def test_revert_restores_what_sqlite_started_with(db):
    db.create_lens("flip", "neg", "neg")
    run = db.rretl_apply("flip", "t", "n")
    assert db.rretl_revert(run["run_id"]) == {"run_id": 1, "rows": 4, "residuals": 0}
    assert table(db) == oracle("SELECT 1")
    with pytest.raises(orvane.ProgrammingError, match="is already reverted"):
        db.rretl_revert(1)


def test_writing_methods_are_refused_inside_a_transaction(db):
    db.create_lens("flip", "neg", "neg")
    calls = [
        ("create_lens", lambda: db.create_lens("f2", "neg", "neg")),
        ("create_residual_lens", lambda: db.create_residual_lens("r2", "mask", "keep", "unmask", "any")),
        ("rretl_apply", lambda: db.rretl_apply("flip", "t", "n")),
        ("rretl_revert", lambda: db.rretl_revert(1)),
        ("rretl_putback", lambda: db.rretl_putback(1)),
    ]
    txn = db.begin()
    for name, call in calls:
        with pytest.raises(orvane.ProgrammingError, match=name + ".*Commit or roll back first."):
            call()
    # The listings read without the writer lock.
    assert db.rretl_log() == [] and len(db.lenses()) == 1
    txn.rollback()
    result = {}
    worker = threading.Thread(target=lambda: result.setdefault("r", db.rretl_apply("flip", "t", "n")))
    worker.start()
    worker.join()
    assert result["r"]["rows"] == 4


def test_text_signatures():
    assert orvane.Database.create_lens.__text_signature__ == (
        '($self, name, forward, inverse, class="bijective", probes=None)')
    assert orvane.Database.create_residual_lens.__text_signature__ == (
        "($self, name, forward, rex, inverse, residual_type, probes=None)")
    assert orvane.Database.rretl_revert.__text_signature__ == "($self, run_id)"
    assert orvane.Database.rretl_log.__doc__.endswith("Every rRETL run, oldest first, failed runs included, as dicts.")


def test_a_run_whose_residuals_outgrow_memory_spills_beside_the_file(db, tmp_path):
    # About 3 MB of residuals: past the run's in-memory hold, so they are
    # sorted through an unnamed file in the database's directory.
    count = 30_000
    for i in range(5, count + 5):
        db.query("INSERT INTO t VALUES ($1, $2, $3)", [i, i, f"label {i} " + "y" * 48])
    before = table(db)
    listing = sorted(p.name for p in tmp_path.iterdir())
    db.create_residual_lens("redact", "mask", "keep", "unmask", "any")
    run = db.rretl_apply("redact", "t", "label")
    assert run == {"run_id": 1, "rows": count + 4, "residuals": count + 4}
    assert sorted(p.name for p in tmp_path.iterdir()) == listing
    residuals = db.query("SELECT pk_enc FROM rretl_residual WHERE run_id = 1 ORDER BY pk_enc")
    assert [r[0] for r in residuals] == sorted(blake3.blake3(canonical(r[0])).digest() for r in before)
    assert db.rretl_revert(1)["rows"] == count + 4
    assert table(db) == before
