/*
 * Checks how a TOML text becomes a database configuration, by feeding small documents to the
 * reader and comparing either the values or the exact wording of the refusal. Most tests go
 * through Config::from_toml, which reads, checks and builds; some call config::read_raw_config to
 * look at raw values before the build checks apply. The helpers at the top assemble documents from
 * a shared [database] block and cut a rendered error down to the line worth comparing. Larger
 * tests are tables of cases walked by one loop, with a label streamed into the failures. Nothing
 * mutable is shared, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include "types/config/config.h"

namespace orvane {
namespace {

// The refusal line of a rendered reading failure (its last line), or the
// whole message of a build failure.
std::string refusal(const EngineError& e) {
  std::string m = e.message();
  // Without this the search for the last newline would hit the closing one and return an empty
  // string.
  if (!m.empty() && m.back() == '\n') m.pop_back();
  // A reading failure may carry a line beginning "in `" after the reason. Cutting from there makes
  // the reason the last line again.
  size_t in = m.rfind("\nin `");
  if (in != std::string::npos) m.resize(in);
  size_t nl = m.rfind('\n');
  // A build failure without line breaks has no newline to find and comes back whole.
  return nl == std::string::npos ? m : m.substr(nl + 1);
}

// The text ends while still inside [database]. A bare key appended to it therefore becomes a
// database key, and a top-level key has to be put in front of it.
const std::string kDb = "[database]\npath = \"db.orvane\"\n";

// The order of the pieces matters in TOML: extra comes before the first [[table.column]] header,
// so its keys belong to the table, while columns comes after the id column. An added column thus
// has position 1, with id at 0.
std::string with_table(const std::string& columns, const std::string& extra = "") {
  return kDb + "[[table]]\nname = \"t\"\nprimary_key = [\"id\"]\n" + extra +
         "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n" + columns;
}

// def is pasted in as raw TOML, so a string default must bring its own quotes: "\"now()\"" is a
// string, while "5" is an integer.
std::string column(const std::string& type, const std::string& def) {
  return with_table("[[table.column]]\nname = \"c\"\ntype = \"" + type + "\"\ndefault = " + def + "\n");
}

TEST(ConfigDoc, DefaultsOfAMinimalDocument) {
  auto c = Config::from_toml(kDb);
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_EQ(c->path, "db.orvane");
  // 67108864 is 64 * 1024 * 1024, so an omitted size_mb gives 64 MiB.
  EXPECT_EQ(c->size_bytes, 67108864u);
  EXPECT_EQ(c->max_readers, 1024u);
  EXPECT_EQ(c->durability, Durability::None);
  EXPECT_EQ(c->concurrency, Concurrency::Serial);
  // The three settings must stay unset rather than receive a made-up value. They share one
  // expression, so a failure does not tell which of them was set.
  EXPECT_FALSE(c->mode || c->owner || c->group);
  // 32768 bytes is 32 KiB; the setting is written in units of 1024 bytes.
  EXPECT_EQ(c->extent_threshold, 32768u);
  EXPECT_TRUE(c->schema.tables.empty());
  EXPECT_EQ(c->max_work_rows, 1000000000u);
  EXPECT_EQ(c->max_join_cells, 16777216u);
  EXPECT_EQ(c->max_query_threads, 0u);
  EXPECT_FALSE(c->bare_group_by || c->foreign_keys);
  EXPECT_EQ(c->sync_role, "standalone");
  EXPECT_FALSE(c->upstream);
  EXPECT_TRUE(c->require_policy.empty());
}

// These documents fail on syntax, unknown or missing fields, or wrong value types. The wording is
// compared exactly, so renaming a raw struct, or adding or reordering its keys, changes the
// expected texts here.
TEST(ConfigDoc, ReaderRefusals) {
  struct Case {
    const char* what;
    std::string doc;
    // An empty message means that only the failure and its kind are checked, as for the repeated
    // key, whose wording is left open.
    std::string message;
  };
  // The names are listed in the order the reader reports them. The same nine fields give the "9
  // elements" in the refusal of an empty database array.
  const std::string db_keys =
      "one of `path`, `size_mb`, `max_readers`, `durability`, `concurrency`, `mode`, `owner`, `group`, "
      "`extent_threshold_kb`";
  // Several rows pin less obvious rules. An unknown key is reported ahead of a missing field. A
  // date-time reaches the reader as a map with one special key, so a string field reports "invalid
  // type: map" while a struct reports an unknown field. A struct written as an array is read by
  // position, and the reported length is how many elements were there when a required one was
  // lacking: [["t", ["id"]]] stops at length 2 because column is third. 4294967296 is one above
  // the largest u32.
  const Case cases[] = {
      {"empty document", "", "missing field `database`"},
      {"no path", "[database]\nsize_mb = 5\n", "missing field `path`"},
      {"Database", "Database = 1\n" + kDb,
       "unknown field `Database`, expected one of `database`, `table`, `runtime`, `compat`, `sync`"},
      {"sizemb", kDb + "sizemb = 5\n", "unknown field `sizemb`, expected " + db_keys},
      {"unknown key before missing path", "[database]\nsizemb = 5\n", "unknown field `sizemb`, expected " + db_keys},
      {"size_mb -1", kDb + "size_mb = -1\n", "invalid value: integer `-1`, expected u64"},
      {"size_mb 1.5", kDb + "size_mb = 1.5\n", "invalid type: floating point `1.5`, expected u64"},
      {"size_mb \"64\"", kDb + "size_mb = \"64\"\n", "invalid type: string \"64\", expected u64"},
      {"max_readers 2^32", kDb + "max_readers = 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
      {"max_readers -1", kDb + "max_readers = -1\n", "invalid value: integer `-1`, expected u32"},
      {"max_readers 1.5", kDb + "max_readers = 1.5\n", "invalid type: floating point `1.5`, expected u32"},
      {"path 7", "[database]\npath = 7\n", "invalid type: integer `7`, expected a string"},
      {"path date-time", "[database]\npath = 1979-05-27\n", "invalid type: map, expected a string"},
      {"database string", "database = \"x\"\n", "invalid type: string \"x\", expected struct RawDatabase"},
      {"database date-time", "database = 1979-05-27T07:32:00Z\n",
       "unknown field `$__toml_private_datetime`, expected " + db_keys},
      {"database empty array", "database = []\n", "invalid length 0, expected struct RawDatabase with 9 elements"},
      {"[table] not [[table]]", kDb + "[table]\nname = \"t\"\n", "invalid type: map, expected a sequence"},
      {"primary_key string", kDb + "[[table]]\nname = \"t\"\nprimary_key = \"id\"\ncolumn = []\n",
       "invalid type: string \"id\", expected a sequence"},
      {"primary_key string then int", kDb + "[[table]]\nname = \"t\"\nprimary_key = [\"id\", 5]\ncolumn = []\n",
       "invalid type: integer `5`, expected a string"},
      {"table lacking name, primary_key and column", kDb + "[[table]]\nrequire_policy = true\n", "missing field `name`"},
      {"table lacking column", kDb + "[[table]]\nname = \"t\"\nprimary_key = []\n", "missing field `column`"},
      {"compat unknown", kDb + "[compat]\nfoo = 1\n", "unknown field `foo`, expected `bare_group_by` or `foreign_keys`"},
      {"sync unknown", kDb + "[sync]\nrol = \"x\"\n", "unknown field `rol`, expected `role` or `upstream`"},
      {"runtime date-time", "runtime = 1979-05-27\n" + kDb,
       "unknown field `$__toml_private_datetime`, expected one of `max_work_rows`, `max_join_cells`, "
       "`max_query_threads`"},
      {"column as name only", kDb + "[[table]]\nname = \"t\"\nprimary_key = [\"id\"]\ncolumn = [[\"id\"]]\n",
       "invalid length 1, expected struct RawColumn with 7 elements"},
      {"table as two elements", "table = [[\"t\", [\"id\"]]]\n" + kDb,
       "invalid length 2, expected struct RawTable with 5 elements"},
      {"index as empty array", with_table("", "index = [[]]\n"),
       "invalid length 0, expected struct RawIndex with 2 elements"},
      {"nullable as a string", with_table("[[table.column]]\nname = \"c\"\ntype = \"int64\"\nnullable = \"no\"\n"),
       "invalid type: string \"no\", expected a boolean"},
      {"index unknown key", with_table("", "index = [{ columns = [\"id\"], uniq = true }]\n"),
       "unknown field `uniq`, expected `columns` or `unique`"},
      {"two problems in one table: the first in the document",
       kDb + "[[table]]\nname = 5\nprimary_key = 6\ncolumn = []\n", "invalid type: integer `5`, expected a string"},
      {"syntax error: repeated key", kDb + "path = \"y\"\n", ""},
  };
  for (const Case& c : cases) {
    auto got = Config::from_toml(c.doc);
    // This stops the test at the first document wrongly accepted, because the lines below read
    // error(), which needs a failed result. The later checks only record a mismatch and let the
    // loop go on.
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().kind(), ErrorKind::Config) << c.what;
    if (!c.message.empty()) { EXPECT_EQ(refusal(got.error()), c.message) << c.what << "\n" << got.error().message(); }
  }
}

// Pins the whole rendering, which the other tests reduce to its last line: position, quoted source
// line, carets and reason.
TEST(ConfigDoc, RefusalIsRenderedWithItsPosition) {
  auto got = Config::from_toml("[database]\npath = \"x\"\nmax_readers = -1\n");
  ASSERT_FALSE(got.ok());
  // The column counts from 1: "max_readers = " takes 14 characters, so the value starts at column
  // 15, and two carets cover "-1". display() puts "config error: " in front of what message()
  // returns.
  EXPECT_EQ(got.error().display(),
            "config error: TOML parse error at line 3, column 15\n"
            "  |\n"
            "3 | max_readers = -1\n"
            "  |               ^^\n"
            "invalid value: integer `-1`, expected u32\n");
  auto missing = Config::from_toml("[runtime]\n\n[database]\nsize_mb = 5\n");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "TOML parse error at line 3, column 1\n"
            "  |\n"
            "3 | [database]\n"
            "  | ^^^^^^^^^^\n"
            "missing field `path`\n");
}

TEST(ConfigDoc, AlternativeFormsRead) {
  struct Case {
    const char* what;
    std::string doc;
  };
  // Reading alone is tested here, so a row need not pass the build checks. Keys such as runtime
  // stand before the [database] header because they must be top level. In the index row the outer
  // brackets hold the list of indexes, the next pair one index by position, and the innermost its
  // columns.
  const Case cases[] = {
      {"database as [path]", "database = [\"p\"]\n"},
      {"runtime as an empty array", "runtime = []\n" + kDb},
      {"runtime as four integers, the fourth ignored", "runtime = [1, 2, 3, 4]\n" + kDb},
      {"inline tables", "database = { path = \"p\", size_mb = 2 }\ncompat = { foreign_keys = true }\n"},
      {"index as [columns, unique]", with_table("[[table.column]]\nname = \"c\"\ntype = \"int64\"\n",
                                                "index = [[[\"c\", \"id\"], true]]\n")},
      {"column as [name, type]", kDb + "[[table]]\nname = \"t\"\nprimary_key = [\"id\"]\ncolumn = [[\"id\", \"int64\"]]\n"},
      {"hex, octal and binary integers", kDb + "size_mb = 0x10\nmax_readers = 0b100\nmode = 0o640\n"},
  };
  for (const Case& c : cases) {
    auto got = config::read_raw_config(c.doc);
    EXPECT_TRUE(got.ok()) << c.what << ": " << (got.ok() ? "" : got.error().message());
  }
  // The same runtime line that reads well in front of the header is refused behind it, since it
  // then names an unknown database key.
  auto misplaced = config::read_raw_config(kDb + "runtime = [1, 2, 3, 4]\n");
  ASSERT_FALSE(misplaced.ok()) << "a key after [database] belongs to the database";
  // Positions map to fields in declared order: "p" is path and 2 is size_mb, while the fields
  // after them keep their defaults. In runtime the third element is max_query_threads, and the
  // fourth is dropped without an error.
  auto forms = config::read_raw_config("database = [\"p\", 2]\nruntime = [1, 2, 3, 4]\n");
  ASSERT_TRUE(forms.ok());
  EXPECT_EQ(forms->database.path, "p");
  EXPECT_EQ(forms->database.size_mb, 2u);
  EXPECT_EQ(forms->database.max_readers, 1024u);
  EXPECT_EQ(forms->runtime.max_query_threads, 3u);
  auto octal = config::read_raw_config(kDb + "mode = 0o640\n");
  ASSERT_TRUE(octal.ok());
  // 0o640 is 6 * 64 + 4 * 8 = 416.
  EXPECT_EQ(octal->database.mode, 416u);
  auto idx = Config::from_toml(with_table("[[table.column]]\nname = \"c\"\ntype = \"int64\"\n",
                                          "index = [[[\"c\", \"id\"], true]]\n"));
  ASSERT_TRUE(idx.ok()) << idx.error().display();
  IndexDef expected;
  // Index columns are stored as positions in the table, in the order the index lists them: c is
  // column 1 and id is column 0. Sorting them would change the index.
  expected.columns = {1, 0};
  expected.unique = true;
  EXPECT_EQ(idx->schema.tables[0].indexes, std::vector<IndexDef>{expected});
  auto col = config::read_raw_config(kDb + "[[table]]\nname = \"t\"\nprimary_key = [\"id\"]\ncolumn = [[\"id\", \"int64\"]]\n");
  ASSERT_TRUE(col.ok());
  // A column given as name and type alone is nullable by default. This is the raw value, before
  // the build makes primary-key columns NOT NULL.
  EXPECT_TRUE(col->table[0].column[0].nullable);
  EXPECT_FALSE(col->table[0].column[0].unique || col->table[0].column[0].indexed);
  EXPECT_TRUE(col->table[0].index.empty());
}

// A document with several faults reports just one, so the order of the checks is visible to users.
// Moving a check in the builder can change which message appears even though each check still
// works.
TEST(ConfigDoc, BuildChecksInOrder) {
  struct Case {
    const char* what;
    std::string doc;
    std::string message;  // empty: builds
  };
  // Unlike kDb this adds no path, so each case states its own keys.
  auto db = [](const std::string& keys) { return "[database]\n" + keys + "\n"; };
  const std::string mem_msg =
      "path = \":memory:\" requires durability = none (or omit durability). For multi-process RAM sharing use "
      "path = \":memory:shared:<name>\" (tmpfs file under /dev/shm) instead.";
  // The rows with several faults fix the order: dialect before path, size before the other
  // database limits, readers before mode, durability before concurrency, and size before column
  // types. Some write the keys in the opposite order, so document order cannot explain the result.
  // The replace(0, 10, ...) swaps the ten characters of "[database]" for the header plus a bad
  // size. Limits are tried on both sides: mode 0o777 builds and 0o1000, one more, does not; a
  // shared name may have 64 characters but not 65. In the missing index column row, "ID" matches
  // id, so the refusal names zz.
  const Case cases[] = {
      {"bad bare_group_by before empty path", db("path = \"\"") + "[compat]\nbare_group_by = \"mysql\"\n",
       "compat.bare_group_by must be sqlite|postgres, got `mysql`"},
      {"empty path", db("path = \"\""), "database.path must be set"},
      {"size, readers, mode, durability and concurrency all bad: size first",
       db("path = \"p\"\nsize_mb = 0\nmax_readers = 0\nmode = 0o1000\ndurability = \"x\"\nconcurrency = \"y\""),
       "database.size_mb must be in 1..=16777216"},
      {"readers before mode", db("path = \"p\"\nmode = 0o1000\nmax_readers = 0"), "database.max_readers must be in 1..=65536"},
      {"durability before concurrency", db("path = \"p\"\nconcurrency = \"y\"\ndurability = \"x\""),
       "durability must be none|commit|async|wal, got `x`"},
      {"database checks before tables", with_table("[[table.column]]\nname = \"c\"\ntype = \"x\"\n").replace(0, 10, "[database]\nsize_mb = 0"),
       "database.size_mb must be in 1..=16777216"},
      {"shared, no name", db("path = \":memory:shared:\""),
       "path = \":memory:shared:<name>\": name must be 1..=64 characters"},
      {"shared, 64", db("path = \":memory:shared:" + std::string(64, 'a') + "\""), ""},
      {"shared, 65", db("path = \":memory:shared:" + std::string(65, 'a') + "\""),
       "path = \":memory:shared:<name>\": name must be 1..=64 characters"},
      {"shared, dot", db("path = \":memory:shared:a.b\""),
       "path = \":memory:shared:<name>\": name must be [A-Za-z0-9_-]+ only"},
      {"shared with wal", db("path = \":memory:shared:x\"\ndurability = \"wal\""), ""},
      {"size_mb 0", db("path = \"p\"\nsize_mb = 0"), "database.size_mb must be in 1..=16777216"},
      {"size_mb max", db("path = \"p\"\nsize_mb = 16777216"), ""},
      {"size_mb max+1", db("path = \"p\"\nsize_mb = 16777217"), "database.size_mb must be in 1..=16777216"},
      {"max_readers 0", db("path = \"p\"\nmax_readers = 0"), "database.max_readers must be in 1..=65536"},
      {"max_readers 65537", db("path = \"p\"\nmax_readers = 65537"), "database.max_readers must be in 1..=65536"},
      {"mode 0o777", db("path = \"p\"\nmode = 0o777"), ""},
      {"mode 0o1000", db("path = \"p\"\nmode = 0o1000"), "database.mode must be permission bits <= 0o777, got 0o1000"},
      {"durability WAL", db("path = \"p\"\ndurability = \"WAL\""), "durability must be none|commit|async|wal, got `WAL`"},
      {":memory: with commit", db("path = \":memory:\"\ndurability = \"commit\""), mem_msg},
      {":memory: with none", db("path = \":memory:\"\ndurability = \"none\""), ""},
      {":MEMORY: is a file", db("path = \":MEMORY:\"\ndurability = \"wal\""), ""},
      {"concurrency Serial", db("path = \"p\"\nconcurrency = \"Serial\""),
       "concurrency must be serial|optimistic, got `Serial`"},
      {"dialect SQLite", db("path = \"p\"") + "[compat]\nbare_group_by = \"SQLite\"\n",
       "compat.bare_group_by must be sqlite|postgres, got `SQLite`"},
      {"unknown type INT", with_table("[[table.column]]\nname = \"c\"\ntype = \"INT\"\n"), "unknown type `INT` for t.c"},
      {"type before default", with_table("[[table.column]]\nname = \"c\"\ntype = \"x\"\ndefault = []\n"),
       "unknown type `x` for t.c"},
      {"float default on int64", column("int64", "1.5"), "bad default for t.c: cannot use `1.5` as default for int64 column"},
      {"int default on text", column("text", "5"), "bad default for t.c: cannot use `5` as default for text column"},
      {"now() on text", column("text", "\"now()\""), "bad default for t.c: now() only valid for timestamp columns"},
      {"NOW() on timestamp", column("timestamp", "\"NOW()\""),
       "bad default for t.c: cannot use `\"NOW()\"` as default for timestamp column"},
      {"empty string on int64", column("int64", "\"\""), "bad default for t.c: cannot use `\"\"` as default for int64 column"},
      {"array default", column("any", "[1]"), "bad default for t.c: cannot use `[ 1 ]` as default for any column"},
      {"date-time default", column("timestamp", "1979-05-27"),
       "bad default for t.c: cannot use `1979-05-27` as default for timestamp column"},
      {"integer default on numeric (any)", column("NuMeRiC", "1"), "bad default for t.c: cannot use `1` as default for any column"},
      {"missing primary key column", kDb + "[[table]]\nname = \"t\"\nprimary_key = [\"nope\"]\n[[table.column]]\nname = \"id\"\ntype = \"int\"\n",
       "primary_key column `nope` not found in table `t`"},
      {"missing index column", with_table("", "index = [{ columns = [\"ID\", \"zz\"] }]\n"),
       "index column `zz` not found in table `t`"},
      {"empty primary key reaches validation", kDb + "[[table]]\nname = \"t\"\nprimary_key = []\n[[table.column]]\nname = \"id\"\ntype = \"int\"\n",
       "table `t` has no primary key"},
      {"empty index reaches validation", with_table("", "index = [{ columns = [] }]\n"), "empty index column list in `t`"},
  };
  for (const Case& c : cases) {
    auto got = Config::from_toml(c.doc);
    if (c.message.empty()) {
      EXPECT_TRUE(got.ok()) << c.what << ": " << (got.ok() ? "" : got.error().display());
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      // Build failures are compared whole, without refusal(), as they carry no source position.
      EXPECT_EQ(got.error().message(), c.message) << c.what;
    }
  }
}

// Covers the mapping from type name to column type and affinity, and the conversion of a default
// to the column's type: integer 7 becomes 7.0 on a float64 column and a timestamp value on a
// timestamp column.
TEST(ConfigDoc, ColumnsAndDefaults) {
  struct Case {
    const char* type;
    std::string def;
    ColumnType column_type;
    Affinity affinity;
    DefaultValue expected;
  };
  // Keyword defaults follow two rules. The current_* words match in any letter case and also work
  // on columns that are not timestamps, such as blob. now() is matched in lower case only, so
  // "NOW()" on a text column is ordinary text.
  const Case cases[] = {
      {"int", "7", ColumnType::Int64, Affinity::Integer, DefaultValue::of(Value::integer(7))},
      {"float64", "7", ColumnType::Float64, Affinity::Real, DefaultValue::of(Value::real(7.0))},
      {"double", "2.5", ColumnType::Float64, Affinity::Real, DefaultValue::of(Value::real(2.5))},
      {"timestamp", "5", ColumnType::Timestamp, Affinity::Integer, DefaultValue::of(Value::timestamp(5))},
      {"timestamp", "\"now()\"", ColumnType::Timestamp, Affinity::Integer, DefaultValue::of(DefaultValue::Tag::Now)},
      {"int64", "\"current_date\"", ColumnType::Int64, Affinity::Integer, DefaultValue::of(DefaultValue::Tag::CurrentDate)},
      {"blob", "\"Current_Timestamp\"", ColumnType::Blob, Affinity::Blob,
       DefaultValue::of(DefaultValue::Tag::CurrentTimestamp)},
      {"string", "\"\"", ColumnType::Text, Affinity::Text, DefaultValue::of(Value::text(""))},
      {"text", "\"NOW()\"", ColumnType::Text, Affinity::Text, DefaultValue::of(Value::text("NOW()"))},
      {"boolean", "true", ColumnType::Bool, Affinity::Integer, DefaultValue::of(Value::boolean(true))},
      {"NUMERIC", "\"CURRENT_TIME\"", ColumnType::Any, Affinity::Numeric, DefaultValue::of(DefaultValue::Tag::CurrentTime)},
  };
  for (const Case& c : cases) {
    auto got = Config::from_toml(column(c.type, c.def));
    ASSERT_TRUE(got.ok()) << c.type << " " << c.def << ": " << got.error().display();
    // Position 0 is the id column that with_table puts first; the column under test follows it.
    const ColumnDef& col = got->schema.tables[0].columns[1];
    EXPECT_EQ(col.column_type, c.column_type) << c.type;
    EXPECT_EQ(col.affinity, c.affinity) << c.type;
    EXPECT_EQ(col.default_value, c.expected) << c.type << " " << c.def;
    EXPECT_TRUE(col.nullable);
    // A column that comes from a configuration document carries no declaration text.
    EXPECT_FALSE(col.decl.has_value());
  }
}

TEST(ConfigDoc, TablesBuildIntoTheSchema) {
  // The tables are written as b, a, b2 to show that the built schema does not keep document order.
  // The key "ID" differs in case from column id, and that column asks to be nullable, so both
  // rules are tested on table b.
  std::string doc = kDb +
                    "[[table]]\nname = \"b\"\nprimary_key = [\"ID\"]\nrequire_policy = true\n"
                    "[[table.column]]\nname = \"id\"\ntype = \"int\"\nnullable = true\n"
                    "[[table.column]]\nname = \"e\"\ntype = \"text\"\nunique = true\ncheck = \"\"\n"
                    "[[table]]\nname = \"a\"\nprimary_key = [\"k\"]\nrequire_policy = true\n"
                    "[[table.column]]\nname = \"k\"\ntype = \"int\"\n"
                    "[[table]]\nname = \"b2\"\nprimary_key = [\"k\"]\nrequire_policy = true\n"
                    "[[table.column]]\nname = \"k\"\ntype = \"int\"\n"
                    "[database.x]\n";
  EXPECT_FALSE(Config::from_toml(doc).ok()) << "an unknown [database.x] table";
  // The suffix is removed by its length, so this literal must match the one that ends the document
  // above. The rest is then reused for the next attempt.
  doc.resize(doc.size() - std::string("[database.x]\n").size());
  // An unknown table at the top level is refused just like an unknown one nested under database.
  doc += "[database2]\n";
  EXPECT_FALSE(Config::from_toml(doc).ok());
  doc.resize(doc.size() - std::string("[database2]\n").size());
  auto got = Config::from_toml(doc + "[runtime]\nmax_work_rows = 0\n[sync]\nrole = \"replica\"\nupstream = \"u\"\n");
  ASSERT_TRUE(got.ok()) << got.error().display();
  ASSERT_EQ(got->schema.tables.size(), 3u);
  // The tables come out sorted by name: a, b, b2.
  EXPECT_EQ(got->schema.tables[0].name, "a");
  const TableDef& b = got->schema.tables[1];
  EXPECT_EQ(b.name, "b");
  EXPECT_FALSE(b.columns[0].nullable) << "primary-key columns are NOT NULL";
  EXPECT_EQ(b.columns[1].check, "");
  IndexDef u;
  // unique = true on column e is turned into a unique index over position 1. The primary key adds
  // no entry to this list.
  u.columns = {1};
  u.unique = true;
  EXPECT_EQ(b.indexes, std::vector<IndexDef>{u});
  // The tables that require a policy are gathered by name on the configuration itself.
  EXPECT_EQ(got->require_policy, (std::set<std::string>{"a", "b", "b2"}));
  // An explicit 0 is kept and not replaced by the default of 1000000000.
  EXPECT_EQ(got->max_work_rows, 0u);
  EXPECT_EQ(got->sync_role, "replica");
  EXPECT_EQ(got->upstream, "u");
}

TEST(ConfigDoc, ExtentThreshold) {
  struct Case {
    std::string keys;
    // An empty value means there is no threshold at all, which is what 0 in the document stands
    // for; leaving the key out gives 32768 instead.
    std::optional<uint64_t> expected;
  };
  // The last row uses 2^63 - 1, the largest signed 64-bit integer. Times 1024 it no longer fits in
  // 64 bits, and wrapping would give 18446744073709550592, only 1023 below the expected maximum,
  // so the comparison has to be exact.
  const Case cases[] = {
      {"", 32768},
      {"extent_threshold_kb = 0", std::nullopt},
      {"extent_threshold_kb = 1", 1024},
      {"extent_threshold_kb = 9223372036854775807", UINT64_MAX},  // saturates instead of wrapping
  };
  for (const Case& c : cases) {
    auto got = Config::from_toml(kDb + c.keys + "\n");
    ASSERT_TRUE(got.ok()) << c.keys;
    EXPECT_EQ(got->extent_threshold, c.expected) << c.keys;
  }
}

TEST(ConfigDoc, ResolutionPicksTheFirstCaseFoldedMatch) {
  // "Id" and "id" differ only in case, so a lookup of "ID" fits both and the lower position must
  // win. The third name is a lower-case accented letter in UTF-8.
  std::vector<ColumnDef> cols(3);
  cols[0].name = "Id";
  cols[1].name = "id";
  cols[2].name = "\xC3\xA9";
  EXPECT_EQ(config::primary_key_column("ID", "t", cols).value(), 0);
  // This is the upper-case form of the third name. It is not found, because case folding covers
  // ASCII letters only.
  EXPECT_FALSE(config::primary_key_column("\xC3\x89", "t", cols).ok());
  // One unknown name fails the whole list, even though the names on either side of it resolve.
  auto pk = config::resolve_primary_key({"id", "nope", "\xC3\xA9"}, "t", cols);
  ASSERT_FALSE(pk.ok());
  EXPECT_EQ(pk.error().message(), "primary_key column `nope` not found in table `t`");
  // An empty list resolves to an empty key without an error here; the refusal of a table with no
  // primary key comes from later validation.
  EXPECT_TRUE(config::resolve_primary_key({}, "t", cols)->empty());
  EXPECT_EQ(config::err_bad_default("t", "c", "why").display(), "config error: bad default for t.c: why");
  EXPECT_EQ(default_sync_role(), "standalone");
}

// The path text alone selects one of three kinds of location, and the special forms are matched in
// lower case.
TEST(ConfigDoc, SharedMemoryPath) {
  auto mem = config::shared_memory_path(":memory:");
  ASSERT_TRUE(mem.ok());
  EXPECT_EQ(mem->kind, DatabaseLocation::Kind::Memory);
  auto shared = config::shared_memory_path(":memory:shared:abc");
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(shared->kind, DatabaseLocation::Kind::SharedMemory);
  // Only the file name built from abc is pinned; the directory in front of it is left open.
  EXPECT_TRUE(shared->path.ends_with("/orvane-shared-abc.orvane")) << shared->path;
  auto file = config::shared_memory_path(":MEMORY:");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->kind, DatabaseLocation::Kind::File);
  // A path that is not a special form is passed on unchanged.
  EXPECT_EQ(file->path, ":MEMORY:");
  // The name becomes part of a file name, where a slash would add a directory level, so it falls
  // outside the permitted characters.
  auto bad = config::shared_memory_path(":memory:shared:a/b");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "path = \":memory:shared:<name>\": name must be [A-Za-z0-9_-]+ only");
}

}  // namespace
}  // namespace orvane
