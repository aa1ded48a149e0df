"""The content store beside zlib on the same versions of one object.

Workload: VERSIONS versions of an object of MB megabytes, five small edits
(overwrite, insert, delete) between neighbours, once text-like and once
random. Every version is put with rretl_put_version and, interleaved in the
same process, compressed with zlib.compress (level 6); then every version
is read back with rretl_get_version (each step hash-checked) beside
zlib.decompress of the same version.

Reported per kind: stored bytes over the versions' sum; put MB/s over
zlib compression MB/s; get of the newest over zlib decompression; mean get
over all versions over zlib decompression. Targets on text: stored <= 0.14,
put >= 2x, newest get >= 0.5x, mean get >= 0.1x.

    PYTHONPATH=build/pypkg .venv/bin/python bench/bench_store.py [--mb 10] [--versions 100]
"""
import argparse
import random
import shutil
import tempfile
import time
import zlib
from pathlib import Path

import orvane

WORDS = ("the of and to in is was for on that with as by at from this be are have it not or an which one "
         "database version object delta anchor payload record table column engine commit write read").split()


def text_like(rnd, n):
    out = []
    size = 0
    while size < n:
        line = " ".join(rnd.choice(WORDS) for _ in range(rnd.randrange(4, 14))) + ".\n"
        out.append(line)
        size += len(line)
    return "".join(out).encode()[:n]


def edit(data, rnd):
    data = bytearray(data)
    for _ in range(5):
        at = rnd.randrange(len(data))
        kind = rnd.randrange(3)
        if kind == 0:
            data[at:at + 16] = rnd.randbytes(16)
        elif kind == 1:
            data[at:at] = rnd.randbytes(rnd.randrange(1, 64))
        else:
            del data[at:at + rnd.randrange(1, 64)]
    return bytes(data)


def run(kind, base, versions, folder):
    rnd = random.Random(7)
    doc = folder / f"{kind}.toml"
    size_mb = max(64, int(len(base) * 20 / 1e6) + 64)
    doc.write_text(f'[database]\npath = "{folder / (kind + ".data")}"\nsize_mb = {size_mb}\n')
    db = orvane.Database(str(doc))
    data = base
    put_s = comp_s = 0.0
    compressed = []
    total = 0
    for i in range(1, versions + 1):
        if i > 1:
            data = edit(data, rnd)
        total += len(data)
        t = time.perf_counter()
        db.rretl_put_version("obj", data)
        put_s += time.perf_counter() - t
        t = time.perf_counter()
        compressed.append(zlib.compress(data, 6))
        comp_s += time.perf_counter() - t
    stored = sum(v["bytes"] + 5 for v in db.rretl_versions("obj"))
    get_s = decomp_s = 0.0
    newest_get = newest_decomp = 0.0
    for i in range(1, versions + 1):
        t = time.perf_counter()
        got = db.rretl_get_version("obj", i)
        g = time.perf_counter() - t
        t = time.perf_counter()
        plain = zlib.decompress(compressed[i - 1])
        d = time.perf_counter() - t
        assert got == plain
        get_s += g
        decomp_s += d
        if i == versions:
            newest_get, newest_decomp = g, d
    mb = total / 1e6
    print(f"{kind:6s} stored/sum {stored / total:.3f}  put {mb / put_s:8.1f} MB/s  zlib-6 {mb / comp_s:8.1f} MB/s "
          f"({comp_s / put_s:.2f}x)  newest get {newest_decomp / newest_get:.2f}x  "
          f"mean get {decomp_s / get_s:.2f}x of zlib decompress")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=10)
    ap.add_argument("--versions", type=int, default=100)
    args = ap.parse_args()
    n = int(args.mb * 1e6)
    folder = Path(tempfile.mkdtemp(prefix="bench_store_"))
    try:
        rnd = random.Random(3)
        run("text", text_like(rnd, n), args.versions, folder)
        run("random", rnd.randbytes(n), args.versions, folder)
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
