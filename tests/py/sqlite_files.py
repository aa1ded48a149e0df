"""SQLite files written by sqlite3 for the tests that open them with orvane."""
import shutil
import sqlite3

import pytest

import orvane


@pytest.fixture(autouse=True)
def drop_delta_files(tmp_path):
    """Delta databases grow with what they hold; the folders of past runs are
    kept, so the deltas go as soon as a test is done."""
    yield
    for path in tmp_path.glob("*.overlay.orvane"):
        path.unlink()


def make_file(path, script):
    con = sqlite3.connect(path)
    con.executescript(script)
    con.commit()
    con.close()


def opened_with_copy(tmp_path, script):
    """A file made by `script` and a copy of it, opened by us and by sqlite3."""
    path, copy = str(tmp_path / "ours.db"), str(tmp_path / "oracle.db")
    make_file(path, script)
    shutil.copy(path, copy)
    return path, copy, orvane.connect(path), sqlite3.connect(copy)
