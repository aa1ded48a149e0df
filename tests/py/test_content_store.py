"""The content store from Python: numbered versions of byte objects and zip
archives kept as member rows, with Python's zipfile, zlib and the blake3
package as oracles."""
import io
import os
import random
import shutil
import subprocess
import sys
import threading
import zipfile
import zlib

import blake3
import pytest

import orvane

REFUSAL = (
    "Database.{}() cannot run while a Transaction from this handle is open on this thread \u2014 it needs the "
    "single writer lock, which that transaction holds, so the call would block forever rather than fail. "
    "Commit or roll back first."
)


def open_db(folder, size_mb=64):
    doc = folder / "store.toml"
    if not doc.exists():
        doc.write_text(f'[database]\npath = "{folder / "store.data"}"\nsize_mb = {size_mb}\n')
    return orvane.Database(str(doc))


@pytest.fixture
def db(tmp_path):
    return open_db(tmp_path)


def edited(base, rnd, edits=5):
    data = bytearray(base)
    for _ in range(edits):
        at = rnd.randrange(len(data))
        kind = rnd.randrange(3)
        if kind == 0:
            data[at] ^= 0x5A
        elif kind == 1:
            data[at:at] = rnd.randbytes(rnd.randrange(1, 40))
        else:
            del data[at:at + rnd.randrange(1, 40)]
    return bytes(data)


def test_twenty_versions_rebuild_here_and_in_a_new_process(tmp_path):
    db = open_db(tmp_path)
    rnd = random.Random(47)
    versions = [rnd.randbytes(1 << 20)]
    for _ in range(19):
        versions.append(edited(versions[-1], rnd))
    for i, data in enumerate(versions, 1):
        assert db.rretl_put_version("doc", data) == i
    listed = db.rretl_versions("doc")
    assert [list(v) for v in listed] == [["ver", "stored_as", "bytes", "content_hash"]] * 20
    assert [v["ver"] for v in listed if v["stored_as"] == "full"] == [8, 16, 20]
    for v in listed:
        assert v["content_hash"] == blake3.blake3(versions[v["ver"] - 1]).hexdigest()
        if v["stored_as"] == "full":
            assert v["bytes"] == len(versions[v["ver"] - 1])
        else:
            assert v["bytes"] < 2000
    for i, data in enumerate(versions, 1):
        assert db.rretl_get_version("doc", i) == data
    assert db.rretl_prune_versions("doc", 5) == 15
    script = (
        "import sys, orvane\n"
        "db = orvane.Database(sys.argv[1])\n"
        "for v in range(16, 21): sys.stdout.buffer.write(db.rretl_get_version('doc', v))\n"
    )
    out = subprocess.run([sys.executable, "-c", script, str(tmp_path / "store.toml")], capture_output=True,
                         env=dict(os.environ), check=True).stdout
    assert out == b"".join(versions[15:])


def test_fresh_database_lists_nothing_and_refuses_reads(db):
    assert db.rretl_versions("anything") == []
    assert db.rretl_archives() == []
    with pytest.raises(orvane.ProgrammingError, match="^unsupported: no version 1 of `doc` \u2014 `rretl versions`"):
        db.rretl_get_version("doc", 1)
    with pytest.raises(orvane.ProgrammingError, match="^unsupported: no archive 3$"):
        db.rretl_pack_out(3)


ARGUMENT_ERRORS = [
    ("put bytearray", lambda d: d.rretl_put_version("o", bytearray(b"x")), TypeError, "data"),
    ("put memoryview", lambda d: d.rretl_put_version("o", memoryview(b"x")), TypeError, "data"),
    ("pack bytearray", lambda d: d.rretl_pack_in("n", bytearray(b"x")), TypeError, "data"),
    ("put obj bytes", lambda d: d.rretl_put_version(b"o", b"x"), TypeError, "obj"),
    ("negative keep", lambda d: d.rretl_prune_versions("o", -1), OverflowError, "negative"),
    ("ver 2**63", lambda d: d.rretl_get_version("o", 2 ** 63), OverflowError, "too big"),
    ("archive id text", lambda d: d.rretl_pack_out("1"), TypeError, "archive_id"),
    ("missing ver", lambda d: d.rretl_get_version("o"), TypeError, "ver"),
]


@pytest.mark.parametrize("name,call,error,names", ARGUMENT_ERRORS, ids=[c[0] for c in ARGUMENT_ERRORS])
def test_argument_errors(db, name, call, error, names):
    with pytest.raises(error, match=names):
        call(db)


def test_bytes_subclasses_keywords_and_the_largest_version(db):
    class Blob(bytes):
        pass

    assert db.rretl_put_version(obj="o", data=Blob(b"hello")) == 1
    assert db.rretl_get_version(obj="o", ver=1) == b"hello"
    with pytest.raises(orvane.ProgrammingError, match="^unsupported: no version 9223372036854775807 of `o`$"):
        db.rretl_get_version("o", 2 ** 63 - 1)
    with pytest.raises(orvane.ProgrammingError, match="ZERO versions"):
        db.rretl_prune_versions("o", 0)


WRITERS = [
    ("rretl_put_version", lambda d: d.rretl_put_version("o", b"x")),
    ("rretl_prune_versions", lambda d: d.rretl_prune_versions("o", 1)),
    ("rretl_pack_in", lambda d: d.rretl_pack_in("z", b"PK\x05\x06" + bytes(18))),
]


@pytest.mark.parametrize("name,call", WRITERS, ids=[w[0] for w in WRITERS])
def test_writers_are_refused_inside_a_transaction_and_readers_are_not(db, name, call):
    db.rretl_put_version("o", b"first")
    txn = db.begin()
    with pytest.raises(orvane.ProgrammingError) as caught:
        call(db)
    assert str(caught.value) == REFUSAL.format(name)
    assert db.rretl_get_version("o", 1) == b"first"
    assert len(db.rretl_versions("o")) == 1
    assert db.rretl_archives() == []
    txn.rollback()
    call(db)


def zipfile_archives():
    out = {}
    for name, method in (("stored", zipfile.ZIP_STORED), ("deflated", zipfile.ZIP_DEFLATED),
                         ("bzip2", zipfile.ZIP_BZIP2), ("lzma", zipfile.ZIP_LZMA)):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", compression=method) as z:
            z.writestr("a.txt", b"alpha " * 300)
            z.writestr("dir/b.bin", bytes(range(256)) * 4)
            z.writestr("empty", b"")
        out[name] = buf.getvalue()

    class Unseekable(io.RawIOBase):
        def __init__(self):
            self.data = bytearray()

        def writable(self):
            return True

        def write(self, b):
            self.data += b
            return len(b)

    stream = Unseekable()
    with zipfile.ZipFile(stream, "w", compression=zipfile.ZIP_DEFLATED) as z:
        z.writestr("streamed.txt", b"data descriptor " * 50)
    out["unseekable"] = bytes(stream.data)
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        with z.open("big", "w", force_zip64=True) as f:
            f.write(b"zip64 " * 100)
    out["force_zip64"] = buf.getvalue()
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("m", b"x")
    out["stub"] = b"\x7fELF" + bytes(96) + buf.getvalue()
    buf = io.BytesIO()
    zipfile.ZipFile(buf, "w").close()
    out["empty"] = buf.getvalue()
    return out


def zip_command_archives(tmp_path):
    assert shutil.which("zip"), "the zip command is needed (scripts/setup.sh installs it)"
    src = tmp_path / "src"
    src.mkdir()
    (src / "one.txt").write_bytes(b"one " * 500)
    (src / "two.bin").write_bytes(random.Random(2).randbytes(3000))
    out = {}
    for name, flags in (("zip plain", []), ("zip -0", ["-0"]), ("zip -P", ["-P", "secret"])):
        target = tmp_path / (name.replace(" ", "_") + ".zip")
        subprocess.run(["zip", "-q", *flags, str(target), "one.txt", "two.bin"], cwd=src, check=True)
        out[name] = target.read_bytes()
    piped = tmp_path / "piped.zip"
    subprocess.run(["zip", "-q", str(piped), "-"], input=b"hello\n", check=True)
    out["zip piped"] = piped.read_bytes()
    return out


def test_archives_pack_in_and_out_byte_for_byte(db, tmp_path):
    archives = zipfile_archives() | zip_command_archives(tmp_path)
    for i, (name, data) in enumerate(archives.items(), 1):
        assert db.rretl_pack_in(name, data) == i, name
        assert db.rretl_pack_out(i) == data, name
        members = db.query("SELECT member_no, name, data, method FROM rretl_archive_members WHERE archive_id = $1 "
                           "ORDER BY member_no", [i])
        infos = zipfile.ZipFile(io.BytesIO(data)).infolist()
        assert len(members) == len(infos), name
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            for (no, raw_name, raw, method), info in zip(members, infos):
                assert raw_name == info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437"), name
                assert method == info.compress_type and len(raw) == info.compress_size, name
                if info.flag_bits & 1:
                    continue
                if method == 0:
                    assert raw == z.read(info), name
                elif method == 8:
                    assert zlib.decompress(raw, -15) == z.read(info), name
    listed = db.rretl_archives()
    assert [list(a) for a in listed] == [["archive_id", "name", "members", "content_hash"]] * len(archives)
    for a, (name, data) in zip(listed, archives.items()):
        assert (a["name"], a["content_hash"]) == (name, blake3.blake3(data).hexdigest())
        with zipfile.ZipFile(io.BytesIO(db.rretl_pack_out(a["archive_id"]))) as z:
            if "-P" in name:
                z.setpassword(b"secret")
            assert z.testzip() is None, name


def store_counts(db):
    names = db.tables()
    return {t: db.query(f"SELECT count(*) FROM {t}")[0][0] if t in names else None
            for t in ("rretl_versions", "rretl_archives", "rretl_archive_members", "rretl_lineage")}


def test_refused_archives_leave_nothing(db):
    with pytest.raises(orvane.DatabaseError, match="not a zip archive"):
        db.rretl_pack_in("junk", b"not a zip at all, just some bytes")
    assert store_counts(db)["rretl_archives"] is None
    db.rretl_pack_in("ok", zipfile_archives()["stored"])
    before = store_counts(db)
    with pytest.raises(orvane.DatabaseError):
        db.rretl_pack_in("junk", b"PK\x05\x06" + bytes(10))
    assert store_counts(db) == before


TAMPERING = [
    ("one byte changed", "UPDATE rretl_archive_members SET data = $2 WHERE archive_id = $1 AND member_no = 0",
     lambda raw: bytes([raw[0] ^ 1]) + raw[1:], "archive {} reconstructs to the WRONG bytes"),
    ("one byte shorter", "UPDATE rretl_archive_members SET data = $2 WHERE archive_id = $1 AND member_no = 0",
     lambda raw: raw[:-1], "zip-splice-v1: "),
    ("deleted", "DELETE FROM rretl_archive_members WHERE archive_id = $1 AND member_no = 0", None,
     "archive {}: member 0's data row is MISSING"),
]


@pytest.mark.parametrize("name,statement,change,message", TAMPERING, ids=[t[0] for t in TAMPERING])
def test_tampered_members_are_refused(db, name, statement, change, message):
    data = zipfile_archives()["deflated"]
    assert db.rretl_pack_in("a", data) == 1
    assert db.rretl_pack_in("a", data) == 2
    raw = db.query("SELECT data FROM rretl_archive_members WHERE archive_id = 2 AND member_no = 0")[0][0]
    db.query(statement, [2, change(raw)] if change else [2])
    with pytest.raises(orvane.DatabaseError) as caught:
        db.rretl_pack_out(2)
    assert message.format(2) in str(caught.value)
    assert db.rretl_pack_out(1) == data
    assert [a["members"] for a in db.rretl_archives()] == [3, 3 if change else 2]


def test_first_puts_from_many_threads_all_land(tmp_path):
    db = open_db(tmp_path)
    results, errors = [], []

    def one(i):
        try:
            results.append(db.rretl_put_version(f"obj{i}", b"v" * i))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and results == [1] * 8
