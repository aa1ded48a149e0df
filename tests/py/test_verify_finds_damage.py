"""Database.verify against damaged copies of a database: a copy with one
byte changed either fails verify or still answers every query as the
original does. The file has no page checksums, so the fixture indexes every
column: a changed value then disagrees with its index entry."""
import random
import struct

import pytest

import orvane

QUERIES = [
    "SELECT id, s, n FROM t ORDER BY id",
    "SELECT count(*) FROM t",
    "SELECT id FROM t WHERE s >= 's00500' ORDER BY id",
    "SELECT id FROM t WHERE n = 7 ORDER BY id",
    "SELECT id, n FROM t WHERE id BETWEEN 50 AND 120 ORDER BY id",
    "SELECT max(n), min(s), max(s) FROM t",
    "SELECT count(*) FROM u WHERE k > 'k'",
    "SELECT id, k FROM u ORDER BY k, id",
]


def write_doc(folder):
    doc = folder / "db.toml"
    doc.write_text(f'[database]\npath = "{folder / "db.data"}"\nsize_mb = 2\ndurability = "commit"\n')
    return str(doc)


@pytest.fixture(scope="module")
def original(tmp_path_factory):
    folder = tmp_path_factory.mktemp("original")
    rng = random.Random(7)
    db = orvane.Database(write_doc(folder))
    db.query("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT NOT NULL, n INTEGER)")
    db.query("CREATE INDEX ts ON t(s)")
    db.query("CREATE INDEX tn ON t(n)")
    db.query("CREATE TABLE u (id INTEGER PRIMARY KEY, k TEXT)")
    db.query("CREATE UNIQUE INDEX uk ON u(k)")
    for i in range(400):
        db.query("INSERT INTO t VALUES (?, ?, ?)", [i, "s%05d" % rng.randrange(1000), rng.randrange(100)])
        db.query("INSERT INTO u VALUES (?, ?)", [i, "k%04d-%s" % (i, "x" * rng.randrange(40))])
    db.query("DELETE FROM t WHERE id % 7 = 3")
    db.verify()
    answers = [db.query(q) for q in QUERIES]
    del db
    data = (folder / "db.data").read_bytes()
    meta = max(struct.unpack_from("<6Q", data, slot * 4096 + 64) for slot in (0, 1))
    return data, answers, meta[3]


def first_data_page(data):
    # The header records max_readers; the page space starts past the reader
    # slots and the rings.
    max_readers = struct.unpack_from("<I", data, 24)[0]
    return 76 + (max_readers * 64 + 4095) // 4096


@pytest.mark.parametrize("seed", range(6))
def test_a_changed_byte_fails_verify_or_changes_nothing(tmp_path, original, seed):
    data, answers, high_water = original
    rng = random.Random(seed)
    lo, hi = first_data_page(data) * 4096, high_water * 4096
    for case in range(40):
        folder = tmp_path / f"c{case}"
        folder.mkdir()
        damaged = bytearray(data)
        at = rng.randrange(lo, hi)
        damaged[at] ^= rng.choice([0x01, 0x80, 0xFF, rng.randrange(1, 256)])
        (folder / "db.data").write_bytes(bytes(damaged))
        try:
            db = orvane.Database(write_doc(folder))
            db.verify()
        except orvane.DatabaseError:
            continue
        got = []
        for q in QUERIES:
            try:
                got.append(db.query(q))
            except orvane.DatabaseError as e:
                got.append(repr(e))
        assert got == answers, f"verify passed a copy that answers differently: byte {at} (page {at // 4096})"
