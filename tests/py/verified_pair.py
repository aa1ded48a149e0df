"""A file database checked against sqlite3 after the same statements."""
import orvane


def agree_through_reopen(path, ours, theirs, state):
    """Both hold the same `state`, before and after ours is closed, its file
    verified and opened again; answers the reopened connection."""
    assert state(ours) == state(theirs)
    ours.close()
    orvane.Database(path).verify()
    ours = orvane.connect(path)
    assert state(ours) == state(theirs)
    return ours
