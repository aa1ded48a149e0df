"""The main job of orvane, grown one capability at a time.

For now it shows what the module offers; later it creates a file database,
loads rows and queries them.
"""

import orvane

print(f"orvane {orvane.apilevel=} {orvane.threadsafety=} {orvane.paramstyle=}")
print("exceptions:", ", ".join(
    f"{name}({cls.__bases__[0].__name__})"
    for name in ("Error", "IntegrityError", "ProgrammingError", "OperationalError")
    for cls in [getattr(orvane, name)]))
print("module surface:", ", ".join(name for name in dir(orvane._native) if not name.startswith("__")))
