"""Full disks for tests of full files.

`no_room_past(n)`: the process may make no file longer than n bytes
(RLIMIT_FSIZE), so reserving space to grow a database fails as it does on a
full disk. `database_room(n)`: database files may not grow past n bytes
while their logs may, for the log modes, whose log outgrows a small file."""
import contextlib
import resource
import signal

import orvane._native as native


@contextlib.contextmanager
def no_room_past(size_bytes):
    old_limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (size_bytes, old_limit[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, old_limit)
        signal.signal(signal.SIGXFSZ, old_handler)


@contextlib.contextmanager
def database_room(size_bytes):
    native._set_file_growth_cap(size_bytes)
    try:
        yield
    finally:
        native._set_file_growth_cap(0)
