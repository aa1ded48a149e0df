"""Configuration documents for native databases in tests: a 16 MiB file
beside the document, with the tables given as TOML text."""
import textwrap

ITEM = textwrap.dedent("""\
    [[table]]
    name = "item"
    primary_key = ["id"]
    [[table.column]]
    name = "id"
    type = "int64"
    [[table.column]]
    name = "label"
    type = "string"
    """)

# `item` with a nullable timestamp column `at`.
ITEM_WITH_AT = ITEM + textwrap.dedent("""\
    [[table.column]]
    name = "at"
    type = "timestamp"
    nullable = true
    """)


def write_config(folder, name="app", tables=""):
    """Writes `<name>.toml` in `folder` for the file `<name>.data`; its path."""
    doc = folder / f"{name}.toml"
    doc.write_text(f'[database]\npath = "{folder / (name + ".data")}"\nsize_mb = 16\n\n' + tables)
    return doc


def runtime_database(folder, runtime=None):
    """A native database of its own in `folder`, with one `[runtime]` setting
    line (such as "max_work_rows = 10") if given."""
    import orvane
    return orvane.Database(str(write_config(folder, tables=f"[runtime]\n{runtime}\n" if runtime else "")))
