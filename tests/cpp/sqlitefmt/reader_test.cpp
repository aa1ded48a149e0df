// The file reader against libsqlite3: header checks, every table of files
// the library wrote read exactly as its SELECT * reads them, and files made
// hostile by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "fixture.h"
#include "sqlitefmt/lib.h"

namespace orvane::sqlitefmt_test {
namespace {

using namespace sqlitefmt;

// Stores v highest byte first, as the file format does. There is no bounds check: both bytes must
// lie inside b.
void put_be16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
// The shifts run 24, 16, 8, 0, so 42 is stored as 0, 0, 0, 42. All four bytes must lie inside b.
void put_be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// An empty string stands for a file that opened, so a case table can list successes and failures
// in one column.
std::string open_error(std::vector<uint8_t> bytes) {
  auto f = SqliteFile::from_bytes(std::move(bytes));
  return f.ok() ? "" : f.error().display();
}

// Each case damages a sound file in one place, and the expected text shows which check speaks
// first. With a page size of 513, for instance, the length is no page multiple either, yet the
// page size is what gets reported.
TEST(SqliteHeader, ChecksInOrder) {
  const std::string dir = temp_dir("hdr");
  make_db(dir + "/a.db", {"PRAGMA page_size=1024", "CREATE TABLE t(x)", "INSERT INTO t VALUES(1)"});
  const std::vector<uint8_t> good = file_bytes(dir + "/a.db");
  // `mutate` is a plain function pointer, so the lambdas in the table must capture nothing.
  struct Case {
    const char* name;
    void (*mutate)(std::vector<uint8_t>&);
    const char* error;
  };
  // The pairs sit on either side of a limit. 99 bytes is one short of the header; 512 less 33
  // reserved leaves 479 usable bytes, one under the minimum of 480, while 32 reserved leaves
  // exactly 480.
  const Case cases[] = {
      {"intact", [](std::vector<uint8_t>&) {}, ""},
      {"short", [](std::vector<uint8_t>& b) { b.resize(99); }, "Corrupt: missing header magic"},
      {"magic", [](std::vector<uint8_t>& b) { b[15] = 'x'; }, "Corrupt: missing header magic"},
      {"page size 513", [](std::vector<uint8_t>& b) { put_be16(b, 16, 513); }, "Corrupt: bad page size 513"},
      {"page size 256", [](std::vector<uint8_t>& b) { put_be16(b, 16, 256); }, "Corrupt: bad page size 256"},
      {"wal before version range", [](std::vector<uint8_t>& b) { b[18] = 1, b[19] = 2; },
       "Unsupported: WAL-mode file — checkpoint it first (PRAGMA journal_mode=DELETE)"},
      {"version 3", [](std::vector<uint8_t>& b) { b[19] = 3; }, "Corrupt: unknown file format version"},
      {"version 0", [](std::vector<uint8_t>& b) { b[18] = 0, b[19] = 0; }, ""},
      {"utf-16", [](std::vector<uint8_t>& b) { put_be32(b, 56, 2); },
       "Unsupported: text encoding 2 (only UTF-8 is supported)"},
      {"encoding unset", [](std::vector<uint8_t>& b) { put_be32(b, 56, 0); }, ""},
      {"reserved 33 of 512", [](std::vector<uint8_t>& b) { put_be16(b, 16, 512), b[20] = 33; },
       "Corrupt: reserved space leaves no usable page"},
      {"reserved 32 of 512", [](std::vector<uint8_t>& b) { put_be16(b, 16, 512), b[20] = 32; }, ""},
      {"ragged", [](std::vector<uint8_t>& b) { b.push_back(0); }, "Corrupt: file size is not a page multiple"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so damage does not add up.
    std::vector<uint8_t> b = good;
    c.mutate(b);
    EXPECT_EQ(open_error(b), c.error) << c.name;
  }
}

// The header's count is used when it is not zero, the two counters agree and the file is at least
// that long. Otherwise the count comes from the file's length, which file_pages reports in either
// case.
TEST(SqliteHeader, PageCountTrustsTheHeaderOnlyWhenCountersAgree) {
  const std::string dir = temp_dir("count");
  make_db(dir + "/a.db", {"PRAGMA page_size=512", "CREATE TABLE t(x)", "CREATE TABLE u(x)"});
  const std::vector<uint8_t> good = file_bytes(dir + "/a.db");
  // One page for the schema and one root for each table. The expected counts below rest on these
  // three pages.
  ASSERT_EQ(good.size(), 3u * 512);
  struct Case {
    uint32_t in_header;
    bool counters_agree;
    uint64_t page_count;
  };
  // A trusted 2 hides the third page. The other three fall back to 3: zero means unset,
  // disagreeing counters make the 2 stale, and 9 is more than the file holds.
  for (Case c : {Case{2, true, 2}, Case{0, true, 3}, Case{2, false, 3}, Case{9, true, 3}}) {
    std::vector<uint8_t> b = good;
    put_be32(b, 28, c.in_header);
    // 77 is unlike the small change counter of a file written a few times, so the fields at 24 and
    // 92 disagree.
    if (!c.counters_agree) put_be32(b, 92, 77);
    auto f = SqliteFile::from_bytes(b);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->page_count, c.page_count) << c.in_header;
    EXPECT_EQ(f->file_pages, 3u);
  }
}

TEST(SqliteHeader, PageSizeFieldOneIs65536) {
  const std::string dir = temp_dir("64k");
  make_db(dir + "/a.db", {"PRAGMA page_size=65536", "CREATE TABLE t(x)", "INSERT INTO t VALUES('v')"});
  auto f = open_file(dir + "/a.db");
  ASSERT_TRUE(f.ok()) << f.error().display();
  // These two checks confirm that the library really stored 0, 1 here, without which the page size
  // below would prove nothing about the special value.
  EXPECT_EQ(f->bytes[16], 0);
  EXPECT_EQ(f->bytes[17], 1);
  EXPECT_EQ(f->page_size, 65536u);
}

// What a connection leaves before its first write is a zero-length file.
TEST(SqliteFile, ZeroLengthFileIsTheEmptyDatabase) {
  const std::string dir = temp_dir("empty");
  write_bytes(dir + "/e.db", {});
  // A 99-byte buffer is refused for its missing magic, but no bytes at all must open and list no
  // tables.
  auto f = open_file(dir + "/e.db");
  ASSERT_TRUE(f.ok()) << f.error().display();
  auto tables = read_tables(*f);
  ASSERT_TRUE(tables.ok()) << tables.error().display();
  EXPECT_TRUE(tables->empty());
  auto virt = virtual_tables(*f);
  ASSERT_TRUE(virt.ok());
  EXPECT_TRUE(virt->empty());
}

TEST(SqliteFile, MissingFileAndNulPathAreIo) {
  auto missing = open_file("/nonexistent/dir/x.db");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, SqliteFmtError::Kind::Io);
  // The system's error number is carried along with the kind, so a caller can tell a missing file
  // from other failures.
  EXPECT_EQ(missing.error().os_error, ENOENT);
  // The explicit length keeps the NUL inside the view; built from the bare literal it would end
  // after "a". Passed on as a C string the path would be cut short and name another file, hence
  // the error.
  auto nul = open_file(std::string_view("a\0b", 3));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().display(), "Io: file name contained an unexpected NUL byte");
}

// A mapping taken over shows the file as it is now, whatever the file did
// since it was made; it is taken over only when it maps the same descriptor
// and reaches the whole file.
TEST(SqliteFile, AMappingTakenOverShowsTheFileAsItIsNow) {
  const std::string dir = temp_dir("remap");
  const std::string path = dir + "/m.db", other = dir + "/o.db";
  make_db(path, {"CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)", "INSERT INTO t VALUES (1, zeroblob(5000))"});
  make_db(other, {"CREATE TABLE u(x)", "INSERT INTO u VALUES (zeroblob(20000))"});
  // The descriptor stays open while the file changes under it. The changes go through the path, in
  // connections of their own, and even VACUUM writes its result back into the same file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int other_fd = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(fd >= 0 && other_fd >= 0);
  // Opens and closes a connection for each change, so the change is complete in the file before it
  // is mapped again. An ASSERT in here leaves the lambda only, not the test.
  auto write = [&](const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    exec_sql(db, "PRAGMA synchronous=OFF");
    exec_sql(db, sql);
    sqlite3_close(db);
  };
  struct Case {
    const char* name;
    std::string change;  // run on the file before it is mapped again
    // Which earlier file is handed to map(): the held mapping of the same descriptor, a mapping of
    // the other file, or what open_file returns for the same path.
    enum { Same, Other, Copy } before;
    bool taken_over;
  };
  // The cases build on one another and must keep their order: the vacuum deletes the row the first
  // case added, and each later insert takes an unused id. The last one adds 9 MiB, which the
  // earlier mapping cannot reach, whereas 30000 bytes still fit.
  const Case cases[] = {
      {"a few pages more", "INSERT INTO t VALUES (2, zeroblob(30000))", Case::Same, true},
      {"nothing changed", "", Case::Same, true},
      {"smaller after a vacuum", "DELETE FROM t WHERE id = 2; VACUUM", Case::Same, true},
      {"a mapping of another file", "INSERT INTO t VALUES (4, zeroblob(100))", Case::Other, false},
      {"a copy of the file", "INSERT INTO t VALUES (5, zeroblob(100))", Case::Copy, false},
      {"grown past the room", "INSERT INTO t VALUES (3, zeroblob(9437184))", Case::Same, false},
  };
  auto mapped = SqliteFile::map(fd);
  ASSERT_TRUE(mapped.ok()) << mapped.error().display();
  SqliteFile held = std::move(mapped).value();
  for (const Case& c : cases) {
    if (!c.change.empty()) write(c.change);
    // Wrapping `held` copies it, so it remains valid while `before` is offered for taking over.
    FmtResult<SqliteFile> before = c.before == Case::Same    ? FmtResult<SqliteFile>(held)
                                   : c.before == Case::Other ? SqliteFile::map(other_fd)
                                                             : open_file(path);
    ASSERT_TRUE(before.ok()) << c.name;
    auto again = SqliteFile::map(fd, *before);
    ASSERT_TRUE(again.ok()) << c.name << ": " << again.error().display();
    // Equal addresses are the sign of a takeover. `before` is still alive here, so a new mapping
    // cannot land on its address by chance.
    EXPECT_EQ(again->bytes.data() == before->bytes.data(), c.taken_over) << c.name;
    // Read afresh from the path, so a stale page, an old length or an old page count in the
    // mapping shows up as a difference.
    const std::vector<uint8_t> want = file_bytes(path);
    ASSERT_EQ(again->bytes.size(), want.size()) << c.name;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), again->bytes.begin())) << c.name;
    EXPECT_EQ(again->file_pages, want.size() / again->page_size) << c.name;
    auto tables = read_tables(*again);
    ASSERT_TRUE(tables.ok()) << c.name;
    const SqliteTable* t = find_table(*tables, "t");
    ASSERT_NE(t, nullptr) << c.name;
    const Scan got = scan(*again, *t);
    EXPECT_EQ(got.error, "") << c.name;
    EXPECT_EQ(got.rowids.size(), library_rows(path, "SELECT id FROM t").size()) << c.name;
    // The next case starts from the newest mapping, whether or not it was taken over.
    held = std::move(again).value();
  }
  ::close(fd);
  ::close(other_fd);
}

// Every table of the file, scanned and sought, against the library.
void expect_reads_like_library(const std::string& path) {
  auto f = open_file(path);
  ASSERT_TRUE(f.ok()) << f.error().display();
  auto tables = read_tables(*f);
  ASSERT_TRUE(tables.ok()) << tables.error().display();
  for (const SqliteTable& t : *tables) {
    // Quotes inside a name are not doubled, so tables checked here must have names without them.
    const std::string quoted = "\"" + t.name + "\"";
    Scan got = scan(*f, t);
    ASSERT_EQ(got.error, "") << t.name;
    // No ORDER BY: the library walks the same tree in key order, so row i of one must be row i of
    // the other.
    std::vector<SqliteRow> want = library_rows(path, "SELECT * FROM " + quoted);
    ASSERT_EQ(got.rows.size(), want.size()) << t.name;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(show(got.rows[i]), show(want[i])) << t.name << " row " << i;
      // Compared as values too, so that agreement does not rest on the printed form alone.
      ASSERT_TRUE(got.rows[i] == want[i]) << t.name << " row " << i;
    }
    // Everything below needs a rowid to seek or start from, so WITHOUT ROWID tables are checked by
    // the scan above alone.
    if (t.without_rowid) continue;
    std::vector<SqliteRow> ids = library_rows(path, "SELECT rowid FROM " + quoted);
    ASSERT_EQ(got.rowids.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(got.rowids[i], ids[i][0].integer);
      // The result has two layers: an error if the tree cannot be read, and an empty optional if
      // the rowid is not there.
      auto one = seek_rowid(*f, t, got.rowids[i]);
      ASSERT_TRUE(one.ok()) << one.error().display();
      ASSERT_TRUE(one->has_value());
      ASSERT_EQ(show(**one), show(want[i])) << t.name << " rowid " << got.rowids[i];
      ValueList values;
      // The same seek made straight into engine values: the row goes into `values`, and the
      // returned flag tells whether it was found.
      auto made = seek_rowid_values(*f, t, got.rowids[i], values);
      ASSERT_TRUE(made.ok()) << made.error().display();
      ASSERT_TRUE(*made);
      ValueList expect;
      for (const SqliteValue& v : want[i]) expect.push_back(to_value(v));
      ASSERT_TRUE(values == expect) << t.name << " rowid " << got.rowids[i];
    }
    // Rowids ascend, so one past the last is absent; an empty table is asked for 1. The addition
    // would overflow after a last rowid of INT64_MAX, so tables checked here must end lower.
    auto absent = seek_rowid(*f, t, ids.empty() ? 1 : ids.back()[0].integer + 1);
    ASSERT_TRUE(absent.ok());
    EXPECT_FALSE(absent->has_value());
    // Starts out holding a value, to show that a miss empties the list instead of leaving an old
    // row in it.
    ValueList none{Value::integer(1)};
    auto not_made = seek_rowid_values(*f, t, ids.empty() ? 1 : ids.back()[0].integer + 1, none);
    ASSERT_TRUE(not_made.ok());
    EXPECT_FALSE(*not_made);
    EXPECT_TRUE(none.empty());
    // Straight into engine values: the same rows, from the first rowid on
    // or from one in the middle.
    for (size_t from : {size_t{0}, ids.size() / 2}) {
      std::vector<ValueList> values;
      // An empty table has no rowid to start from and is walked from the lowest possible one. A
      // table of one row starts at index 0 both times.
      const int64_t first = from < ids.size() ? ids[from][0].integer : INT64_MIN;
      auto walked = scan_values_from(*f, t, first, 1, [&](int64_t, ValueList&& row) -> FmtResult<bool> {
        values.push_back(std::move(row));
        return true;
      });
      ASSERT_TRUE(walked.ok()) << walked.error().display();
      // With 5 rows and a start at index 2, three rows must come, matched against want[2] to
      // want[4]. The min keeps the subtraction from going below zero.
      ASSERT_EQ(values.size(), want.size() - std::min(from, want.size())) << t.name;
      for (size_t i = 0; i < values.size(); ++i) {
        ValueList expect;
        for (const SqliteValue& v : want[from + i]) expect.push_back(to_value(v));
        ASSERT_TRUE(values[i] == expect) << t.name << " row " << from + i;
      }
    }
    // Read in some columns only: those as the library reads them, the
    // others NULL (the rowid alias is the rowid whatever is read).
    const size_t n = t.columns.size();
    // A mask has one byte per column, 1 to read it. These two read nothing, one of them shorter
    // than any table of several columns.
    std::vector<std::vector<uint8_t>> masks{std::vector<uint8_t>(1, 0), std::vector<uint8_t>(n, 0)};
    // One mask per column that reads that column alone and ends right there. Columns beyond a
    // mask's end count as not read.
    for (size_t c = 0; c < n; ++c) {
      masks.emplace_back(c + 1, 0);
      masks.back()[c] = 1;
    }
    // The reverse: full-length masks with a single gap, at every second column. For five columns
    // the gaps are at 0 and 2.
    for (size_t c = 0; c + 1 < n; c += 2) {
      masks.emplace_back(n, 1);
      masks.back()[c] = 0;
    }
    for (const std::vector<uint8_t>& mask : masks) {
      std::vector<ValueList> values;
      auto walked = scan_values_from(
          *f, t, INT64_MIN, 0,
          [&](int64_t, ValueList&& row) -> FmtResult<bool> {
            values.push_back(std::move(row));
            return true;
          },
          mask);
      ASSERT_TRUE(walked.ok()) << walked.error().display();
      // A mask changes the values, never the number of rows or, as checked below, their width.
      ASSERT_EQ(values.size(), want.size()) << t.name;
      for (size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(values[i].size(), n) << t.name;
        for (size_t c = 0; c < n; ++c) {
          // The rowid alias costs no record read, so it is expected even where the mask says no.
          const bool read = (c < mask.size() && mask[c] == 1) || t.rowid_alias == c;
          const Value expect = read ? to_value(want[i][c]) : Value();
          ASSERT_TRUE(values[i][c] == expect) << t.name << " row " << i << " column " << c << " mask size "
                                              << mask.size();
        }
      }
    }
  }
}

// Texts and blobs around the inline limit X of a cell at this page size
// (table leaves: U - 35; index cells: (U - 12) * 64 / 255 - 23).
std::vector<std::string> boundary_rows(int page_size, int reserved) {
  // U, the usable size, leaves out the bytes reserved at the end of each page.
  const int u = page_size - reserved;
  const int x_table = u - 35;
  // For U = 512: 500 * 64 / 255 is 125 in integer arithmetic, less 23 is 102. The table limit
  // above is 477. The steps must round down in this order to match the format.
  const int x_index = (u - 12) * 64 / 255 - 23;
  std::vector<std::string> sql;
  for (int len = x_table - 6; len <= x_table + 2; ++len) {
    sql.push_back("INSERT INTO sizes(t, b) VALUES(printf('%.*c', " + std::to_string(len) + ", 'a'), zeroblob(" +
                  std::to_string(len) + "))");
  }
  // For U = 512 the lengths run from 96 to 104. The record adds four header bytes and one byte for
  // v, so a key of 97 makes exactly 102 bytes and stays in its cell, while one of 98 spills to an
  // overflow page.
  for (int len = x_index - 6; len <= x_index + 2; ++len) {
    sql.push_back("INSERT INTO keyed(k, v) VALUES(printf('%.*c', " + std::to_string(len) + ", 'k'), " +
                  std::to_string(len) + ")");
  }
  return sql;
}

// Builds one database per pair of page size and reserved space, eight in all, with the same tables
// in each. The cell limits move with the pair, so the same values are split between cells and
// overflow pages in different ways.
TEST(SqliteRead, EveryTableReadsAsTheLibraryReadsIt) {
  const std::string dir = temp_dir("oracle");
  for (int page_size : {512, 1024, 4096, 65536}) {
    for (int reserved : {0, 32}) {
      SCOPED_TRACE("page size " + std::to_string(page_size) + " reserved " + std::to_string(reserved));
      const std::string path = dir + "/p" + std::to_string(page_size) + "_" + std::to_string(reserved) + ".db";
      // A file left from an earlier run would keep its own page size and tables, and the CREATE
      // statements would fail on it.
      std::filesystem::remove(path);
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      exec_sql(db, "PRAGMA synchronous=OFF");
      exec_sql(db, "PRAGMA page_size=" + std::to_string(page_size));
      if (reserved) {
        // The call takes a pointer to an int it may write to, hence the copy. It must come before
        // the first table, as the reserved space is part of the layout of every page.
        int n = reserved;
        ASSERT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &n), SQLITE_OK);
      }
      // `serials` holds integers at the edges of the stored widths, and whole numbers in REAL
      // columns, which are stored as integers and must come back as reals. `last_key` and
      // `two_keys` declare their key columns in another order than the tree stores them. The first
      // rows of `grown` lack the later columns, which must read as the defaults. `big` needs
      // chains of some two thousand overflow pages at 512 bytes, and `churn` leaves gaps and freed
      // pages behind.
      exec_sql(db,
               "CREATE TABLE serials(a, b INTEGER, c REAL, d FLOAT, e DOUBLE PRECISION, f TEXT, g BLOB);"
               "INSERT INTO serials VALUES(NULL, 0, 1, 2.0, -3, 'x', x'00ff');"
               "INSERT INTO serials VALUES(1, -1, 1.5, 1e300, 4, '', x'');"
               "INSERT INTO serials VALUES(127, 128, -129, 32767, 32768, 'é€𝄞', zeroblob(3));"
               "INSERT INTO serials VALUES(-8388608, 8388607, 2147483647, -2147483648, 140737488355327, "
               "  -140737488355328, 9223372036854775807);"
               "INSERT INTO serials VALUES(-9223372036854775808, 0.0, -0.0, 1e-300, 12, '12', x'31');"
               "INSERT INTO serials VALUES(-140737488355328, -32768, -2, -129, -140737488355327, NULL, -549755813888);"
               "CREATE TABLE sizes(id INTEGER PRIMARY KEY, t TEXT, b BLOB);"
               "CREATE TABLE keyed(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
               "CREATE TABLE last_key(a TEXT, b REAL, k INTEGER PRIMARY KEY) WITHOUT ROWID;"
               "INSERT INTO last_key VALUES('one', 1, 5), ('two', 2.5, -7), (NULL, NULL, 0);"
               "CREATE TABLE two_keys(a, b INT, c TEXT, PRIMARY KEY(c, a)) WITHOUT ROWID;"
               "INSERT INTO two_keys VALUES(1, 2, 'z'), (2, 3, 'a'), ('q', NULL, 'a');"
               "CREATE TABLE grown(id INTEGER PRIMARY KEY, a);"
               "INSERT INTO grown(a) VALUES('old1'), ('old2');"
               "ALTER TABLE grown ADD COLUMN flag INTEGER NOT NULL DEFAULT 0;"
               "ALTER TABLE grown ADD COLUMN r REAL DEFAULT 2;"
               "ALTER TABLE grown ADD COLUMN s TEXT DEFAULT 'it''s';"
               "ALTER TABLE grown ADD COLUMN n DEFAULT -5;"
               "ALTER TABLE grown ADD COLUMN z DEFAULT NULL;"
               "ALTER TABLE grown ADD COLUMN bl DEFAULT x'0102';"
               "INSERT INTO grown VALUES(10, 'new', 1, 3, 'x', 1, 2, x'');"
               "CREATE TABLE big(id INTEGER PRIMARY KEY, t, b);"
               "INSERT INTO big VALUES(1, printf('%.*c', 1048576, 'm'), randomblob(1048576));"
               "CREATE TABLE churn(id INTEGER PRIMARY KEY, v);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
               "  INSERT INTO churn SELECT i, printf('row %d %.*c', i, i % 90, 'p') FROM n;"
               "DELETE FROM churn WHERE id % 3 = 0 OR id BETWEEN 1000 AND 2000;");
      for (const std::string& s : boundary_rows(page_size, reserved)) exec_sql(db, s);
      // The close must succeed before the reader opens the path, as an open connection could still
      // hold the file.
      ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
      expect_reads_like_library(path);
    }
  }
}

TEST(SqliteRead, AutoVacuumAndManyTables) {
  const std::string dir = temp_dir("many");
  std::string sql = "PRAGMA page_size=1024; PRAGMA auto_vacuum=FULL; BEGIN;";
  // Three hundred schema entries do not fit on one 1024-byte page, so the schema table itself has
  // to be read through interior pages. The whole numbers put into v REAL must read back as reals.
  for (int i = 0; i < 300; ++i) {
    sql += "CREATE TABLE t" + std::to_string(i) + "(id INTEGER PRIMARY KEY, v REAL, w);";
    sql += "INSERT INTO t" + std::to_string(i) + " VALUES(" + std::to_string(i) + ", " + std::to_string(i) + ", '" +
           std::string(static_cast<size_t>(i % 50), 'w') + "');";
  }
  // Dropping a table under full auto-vacuum moves pages from the end of the file into the hole, so
  // the root pages in the schema may no longer be in creation order. t8 stays, without rows.
  sql += "COMMIT; DROP TABLE t7; DELETE FROM t8;";
  make_db(dir + "/m.db", {sql});
  expect_reads_like_library(dir + "/m.db");
  auto f = open_file(dir + "/m.db");
  ASSERT_TRUE(f.ok());
  auto tables = read_tables(*f);
  ASSERT_TRUE(tables.ok());
  // 300 created less the dropped one; the emptied t8 still counts.
  EXPECT_EQ(tables->size(), 299u);
}

// ---------------------------------------------------------------- hostile files

// A 512-byte-page file whose table `t` (root page 2) holds one row.
std::vector<uint8_t> one_row_file(const std::string& dir, const std::string& value_sql = "'v'") {
  // The SQL is put in as it stands, so a text value must bring its own quotes, as the default
  // does.
  make_db(dir + "/base.db", {"PRAGMA page_size=512", "CREATE TABLE t(x)", "INSERT INTO t VALUES(" + value_sql + ")"});
  return file_bytes(dir + "/base.db");
}

// Returns the first error from opening, listing the tables or scanning them, or an empty string if
// none fails. `rows` is set only once scanning begins, so the caller gives it a starting value.
std::string scan_error(const std::vector<uint8_t>& bytes, size_t* rows = nullptr) {
  auto f = SqliteFile::from_bytes(bytes);
  if (!f.ok()) return f.error().display();
  auto tables = read_tables(*f);
  if (!tables.ok()) return tables.error().display();
  // Counts across the file's tables, so the cut-off below applies to the whole file.
  size_t n = 0;
  std::string error;
  for (const SqliteTable& t : *tables) {
    auto st = scan_table(*f, t, [&](int64_t, SqliteRow&&) -> FmtStatus {
      // Stop a runaway walk early instead of letting it run for hours.
      if (++n > 1000) return SqliteFmtError::corrupt("test: more rows than the file holds");
      return {};
    });
    if (!st.ok()) {
      error = st.error().display();
      break;
    }
  }
  // Set after a failed scan as well: the rows delivered before the error are what callers want to
  // bound.
  if (rows) *rows = n;
  return error;
}

// Interior pages 2..41 each point both their one cell and their right-most
// child at the next page; page 42 is the leaf. Bounded only by depth, the
// walk would deliver the one row 2^40 times.
TEST(SqliteHostile, SharedChildPagesAreCaughtNotMultiplied) {
  const std::string dir = temp_dir("dag");
  std::vector<uint8_t> b = one_row_file(dir);
  // The schema page and the one leaf of t. Building on any other layout would overwrite the wrong
  // pages.
  ASSERT_EQ(b.size(), 1024u);
  // Saved first, since page 2 becomes an interior page. Cell offsets count from the page start, so
  // the leaf works unchanged as page 42.
  std::vector<uint8_t> leaf(b.begin() + 512, b.end());
  b.resize(42 * 512);
  std::copy(leaf.begin(), leaf.end(), b.begin() + 41 * 512);
  for (uint32_t p = 2; p <= 41; ++p) {
    const size_t at = (p - 1) * 512;
    std::fill(b.begin() + at, b.begin() + at + 512, 0);
    // Kind 5 is an interior table page. Its one cell lies at offset 500: four bytes of child page,
    // then the key 1. The right-most child at offset 8 names the same next page as the cell.
    b[at] = 5;
    put_be16(b, at + 3, 1);
    put_be16(b, at + 5, 500);
    put_be32(b, at + 8, p + 1);
    put_be16(b, at + 12, 500);
    put_be32(b, at + 500, p + 1);
    b[at + 504] = 1;
  }
  // The old count of 2 would be trusted and put page 3 outside the file, so the walk would fail
  // for another reason.
  put_be32(b, 28, 42);
  size_t rows = 0;
  // The walk goes down the left children to page 42 and delivers its row, then follows the right
  // child of page 41 to 42 again and stops there.
  EXPECT_EQ(scan_error(b, &rows), "Corrupt: page 42 referenced twice");
  EXPECT_LE(rows, 1u);
}

// One leaf cell of table t declaring `payload` bytes with its overflow chain
// starting at `first_overflow`; page 3 links to `third_links_to`.
std::vector<uint8_t> overflow_file(const std::string& dir, uint64_t payload, uint32_t first_overflow,
                                   uint32_t third_links_to) {
  // The schema from the one-row file is kept. Page 2 is rebuilt by hand below, and page 3 is added
  // as the overflow page.
  std::vector<uint8_t> b = one_row_file(dir);
  b.resize(3 * 512);
  put_be32(b, 28, 3);
  const size_t leaf = 512;
  std::fill(b.begin() + leaf, b.begin() + 2 * leaf, 0);
  // A table leaf with one cell at offset 100, which leaves room behind it for the local part and
  // the link.
  b[leaf] = 13;
  put_be16(b, leaf + 3, 1);
  put_be16(b, leaf + 5, 100);
  put_be16(b, leaf + 8, 100);
  // Payload size varint (9 bytes holds any value), rowid 1.
  size_t at = leaf + 100;
  uint8_t v[9];
  uint64_t x = payload;
  // The ninth byte of a varint carries eight bits and the eight before it seven each with the top
  // bit set, so it is filled first. 1400 is 0x578: the last byte is 0x78, the one before 0x85, the
  // others 0x80.
  v[8] = static_cast<uint8_t>(x);
  x >>= 8;
  for (int i = 7; i >= 0; --i) {
    v[i] = static_cast<uint8_t>((x & 0x7F) | 0x80);
    x >>= 7;
  }
  std::copy(v, v + 9, b.begin() + at);
  at += 9;
  b[at++] = 1;
  // Local part: a record header (2 bytes: size 2, one text) then text.
  const uint64_t u = 512, m = ((u - 12) * 32 / 255) - 23, xmax = u - 35;
  // The format's split of a payload too big for its cell. For 1400, m is 39 and 1361 % 508 is 345,
  // so k is 384, within the limit of 477. The other 1016 bytes fill exactly two overflow pages of
  // 508.
  const uint64_t k = m + (payload - m) % (u - 4);
  const uint64_t local = k <= xmax ? k : m;
  b[at] = 2;
  b[at + 1] = 0x81;  // a long text's serial type starts; never fully read here
  // The page number of the first overflow page follows directly on the local bytes; a reader that
  // computes another split would read it from the wrong place.
  put_be32(b, at + local, first_overflow);
  // An overflow page begins with the number of the next one, or 0 at the end of the chain.
  put_be32(b, 2 * 512, third_links_to);
  return b;
}

TEST(SqliteHostile, PayloadsAndOverflowChainsStayWithinTheFile) {
  const std::string dir = temp_dir("ovf");
  struct Case {
    const char* name;
    uint64_t payload;
    uint32_t first;
    uint32_t third_next;
    const char* error;
  };
  // The first two sizes must be refused before the chain is followed, or the self-linked page
  // would feed them for very long. 1400 is below the file's 1536 bytes and passes that check, so
  // the chain errors come out. It needs a second page after page 3: itself, page 2, none or page 9
  // in turn. Page 2 is the leaf holding the cell, so tree and chain pages are tracked together.
  const Case cases[] = {
      {"2^40 bytes over a self-linked page", uint64_t{1} << 40, 3, 3,
       "Corrupt: payload of 1099511627776 bytes is larger than the file"},
      {"past 2^31 - 1", uint64_t{1} << 31, 3, 3, "Corrupt: payload of 2147483648 bytes is larger than the file"},
      {"chain loops on itself", 1400, 3, 3, "Corrupt: page 3 referenced twice"},
      {"chain back into the tree", 1400, 3, 2, "Corrupt: page 2 referenced twice"},
      {"chain ends early", 1400, 3, 0, "Corrupt: overflow chain ended early"},
      {"chain leaves the file", 1400, 3, 9, "Corrupt: page 9 out of range"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scan_error(overflow_file(dir, c.payload, c.first, c.third_next)), c.error) << c.name;
  }
}

TEST(SqliteHostile, RowidsMustAscend) {
  const std::string dir = temp_dir("order");
  make_db(dir + "/o.db", {"PRAGMA page_size=512", "CREATE TABLE t(x)", "INSERT INTO t VALUES(1), (2)"});
  std::vector<uint8_t> b = file_bytes(dir + "/o.db");
  // Swaps the two cell pointers and leaves the cells alone. The leaf then lists rowid 2 before
  // rowid 1, and the error names the one that came too late.
  std::swap(b[512 + 8], b[512 + 10]);
  std::swap(b[512 + 9], b[512 + 11]);
  EXPECT_EQ(scan_error(b), "Corrupt: rowid 1 out of order in table tree");
}

TEST(SqliteHostile, PageErrors) {
  const std::string dir = temp_dir("pages");
  struct Case {
    const char* name;
    void (*mutate)(std::vector<uint8_t>&);
    const char* error;
  };
  // Offset 4 lies inside the 8-byte leaf header. 300 pointers would need 8 + 600 bytes of a
  // 512-byte page. Kind 10 is a valid page, but of an index. A page count of 1 puts root page 2
  // outside the file, which shows already when the tables are listed.
  const Case cases[] = {
      {"cell into header", [](std::vector<uint8_t>& b) { put_be16(b, 512 + 8, 4); },
       "Corrupt: cell offset out of bounds"},
      {"cell count past page", [](std::vector<uint8_t>& b) { put_be16(b, 512 + 3, 300); },
       "Corrupt: cell pointer array past page end"},
      {"kind", [](std::vector<uint8_t>& b) { b[512] = 10; }, "Corrupt: unexpected page kind 10 in table tree"},
      {"root past count", [](std::vector<uint8_t>& b) { put_be32(b, 28, 1); },
       "Corrupt: table `t`: database disk image is malformed (rootpage 2)"},
      {"reserved serial",
       [](std::vector<uint8_t>& b) {
         // The record of the only row: header size then serial type.
         size_t cell = 512 + ((b[512 + 8] << 8) | b[512 + 9]);
         // In this cell the payload size, the rowid and the header size take one byte each, so the
         // serial type is at 3.
         b[cell + 3] = 10;
       },
       "Corrupt: reserved serial type 10"},
      {"bad utf-8",
       [](std::vector<uint8_t>& b) {
         size_t cell = 512 + ((b[512 + 8] << 8) | b[512 + 9]);
         // The first byte of the text 'v'. 0xC0 cannot occur in UTF-8.
         b[cell + 4] = 0xC0;
       },
       "Corrupt: invalid utf-8 in text value"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = one_row_file(dir);
    c.mutate(b);
    EXPECT_EQ(scan_error(b), c.error) << c.name;
  }
}

// A damaged record fails the same way whichever of its columns a read
// makes into values: every stored value is still checked.
TEST(SqliteHostile, RecordErrorsDoNotDependOnTheColumnsRead) {
  const std::string dir = temp_dir("masked");
  make_db(dir + "/m.db", {"PRAGMA page_size=512", "CREATE TABLE t(x, y)", "INSERT INTO t VALUES(5, 'vv')"});
  const std::vector<uint8_t> sound = file_bytes(dir + "/m.db");
  // The only cell: payload size, rowid, then the record: header size 3,
  // serial types 1 and 17, then 5 and "vv".
  const size_t cell = 512 + ((sound[512 + 8] << 8) | sound[512 + 9]);
  // These checks pin the layout, so the offsets in the cases hit the fields they are named after.
  // 17 is a text of two bytes: 2 * 2 + 13.
  ASSERT_EQ(sound[cell + 2], 3);
  ASSERT_EQ(sound[cell + 4], 17);
  struct Case {
    const char* name;
    size_t at;
    uint8_t byte;
    const char* error;
  };
  // Offsets are from the cell start: 2 is the header size, 3 and 4 the serial types, 5 the number
  // and 6 to 7 the text. Type 19 is a text of three bytes where two are left, and a header size of
  // 9 exceeds the six bytes of payload. An offset of 0 means no change.
  const Case cases[] = {
      {"reserved serial in y", 4, 10, "Corrupt: reserved serial type 10"},
      {"reserved serial in x", 3, 11, "Corrupt: reserved serial type 11"},
      {"bad utf-8 in y", 7, 0xC0, "Corrupt: invalid utf-8 in text value"},
      {"y past the body", 4, 19, "Corrupt: record body truncated"},
      {"header past the payload", 2, 9, "Corrupt: record header length out of bounds"},
      {"sound", 0, 0, ""},
  };
  // Masks that are empty, shorter than the table and of full length, so the damaged column is
  // asked for in some and passed over in others.
  const std::vector<std::vector<uint8_t>> masks{{}, {0}, {0, 0}, {1, 0}, {0, 1}, {1}};
  for (const Case& c : cases) {
    std::vector<uint8_t> b = sound;
    if (c.at != 0) b[cell + c.at] = c.byte;
    auto f = SqliteFile::from_bytes(b);
    ASSERT_TRUE(f.ok());
    auto tables = read_tables(*f);
    ASSERT_TRUE(tables.ok());
    for (const std::vector<uint8_t>& mask : masks) {
      size_t rows = 0;
      auto walked = scan_values_from(
          *f, tables->front(), INT64_MIN, 0,
          [&](int64_t, ValueList&&) -> FmtResult<bool> {
            ++rows;
            return true;
          },
          mask);
      EXPECT_EQ(walked.ok() ? std::string() : walked.error().display(), c.error)
          << c.name << ", mask of " << mask.size();
      // The damaged row is never delivered, not even when the mask leaves its bad column out.
      EXPECT_EQ(rows, walked.ok() ? 1u : 0u) << c.name;
    }
    // A skip that reads some columns and leaves the row out, or keeps it:
    // the values it does not read are still checked.
    for (const std::vector<uint8_t>& reads : masks) {
      for (const bool leave_out : {true, false}) {
        size_t rows = 0;
        // True leaves the row out. The answer ignores the values, so that any error must come from
        // the reader's own checks.
        auto test = [&](int64_t, std::span<const SqliteValueView>) { return leave_out; };
        const RecordSkip skip{test, reads};
        auto walked = scan_values_from(
            *f, tables->front(), INT64_MIN, 0,
            [&](int64_t, ValueList&&) -> FmtResult<bool> {
              ++rows;
              return true;
            },
            {}, &skip);
        EXPECT_EQ(walked.ok() ? std::string() : walked.error().display(), c.error)
            << c.name << ", skip reading " << reads.size() << (leave_out ? ", leaving out" : ", keeping");
        // A row arrives only if it is sound and kept. Being left out must not hide damage, which
        // the error compared above shows.
        EXPECT_EQ(rows, walked.ok() && !leave_out ? 1u : 0u) << c.name;
      }
    }
  }
}

// Seeks of an index: from the first record not before a cut onwards, or
// from the last one not past it backwards, exactly in the library's order,
// across interior pages (512-byte pages) and index cells that spill to
// overflow pages, stopping when asked.
TEST(SqliteRead, IndexSeeksEitherWayInTheLibrarysOrder) {
  const std::string path = temp_dir("seek") + "/i.db";
  // Six kinds of key, 200 rows each: NULL, integers, reals, short texts, texts of 300 bytes and
  // more that spill, and one blob repeated. Many keys are equal, so the rowid decides between
  // them.
  make_db(path, {"PRAGMA page_size=512",
                 "CREATE TABLE t(a, b); CREATE INDEX t_a ON t(a);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200)"
                 "  INSERT INTO t SELECT CASE i % 6 WHEN 0 THEN NULL WHEN 1 THEN i % 40 WHEN 2 THEN (i % 30) + 0.5"
                 "  WHEN 3 THEN printf('k%03d', i % 50) WHEN 4 THEN printf('%.*c', 300 + i % 200, 'w')"
                 "  ELSE x'00ff' END, i FROM n;"});
  // An index orders its records by key and then by rowid, so this list gives each record's exact
  // place.
  const std::vector<SqliteRow> order = library_rows(path, "SELECT a, rowid FROM t ORDER BY a, rowid");
  ASSERT_EQ(order.size(), 1200u);
  // The rowid tells a record's position even among equal keys.
  std::map<int64_t, size_t> place;
  for (size_t i = 0; i < order.size(); ++i) place[order[i][1].integer] = i;
  auto file = open_file(path);
  ASSERT_TRUE(file.ok());
  auto tables = read_tables(*file);
  ASSERT_TRUE(tables.ok());
  const SqliteTable* t = find_table(*tables, "t");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->indexes.size(), 1u);
  const uint32_t root = t->indexes[0].rootpage;
  struct Case {
    bool backwards;
    size_t cut;   // the first position kept, or backwards the last
    size_t want;  // records taken before stopping; 0: all
  };
  // Position 1199 is the last record. {true, 17, 18} asks for exactly the 18 records from 17 down
  // to 0, so the request to stop and the end of the index fall together.
  const std::vector<Case> cases = {{true, 1199, 0}, {true, 0, 0},  {true, 599, 0}, {true, 1000, 7},
                                   {true, 1199, 1}, {true, 17, 18}, {false, 0, 0}, {false, 850, 0},
                                   {false, 1199, 0}, {false, 990, 25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.backwards ? "back" : "on") + " from " + std::to_string(c.cut) + " taking " +
                 std::to_string(c.want));
    std::vector<SqliteRow> got;
    // Tells the seek which records lie before its start. The answer must change just once along
    // the index, as the seek relies on it to choose its way down. A rowid the library does not
    // know makes at() throw.
    auto outside = [&](const SqliteRow& r) {
      const size_t at = place.at(r[1].integer);
      return c.backwards ? at > c.cut : at < c.cut;
    };
    // The record is kept first and then counted, so with a want of 7 the seventh is taken and its
    // false ends the walk.
    auto take = [&](SqliteRow& r) -> FmtResult<bool> {
      got.push_back(r);
      return c.want == 0 || got.size() < c.want;
    };
    auto walked = c.backwards ? seek_index_back(*file, root, 2, outside, take) : seek_index(*file, root, 2, outside, take);
    ASSERT_TRUE(walked.ok()) << walked.error().display();
    // Backwards from 599 there are positions 599 to 0, so 600 records; onwards from 850 there are
    // 1200 - 850 = 350.
    const size_t there = c.backwards ? c.cut + 1 : order.size() - c.cut;
    ASSERT_EQ(got.size(), c.want == 0 ? there : std::min(c.want, there));
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(show(got[i]), show(order[c.backwards ? c.cut - i : c.cut + i])) << i;
    // A start at the very edge leaves no record outside, so a plain walk in the same direction
    // must give the same list. Other cuts end here.
    if (c.cut != (c.backwards ? order.size() - 1 : 0)) continue;
    // From the edge, the walk that asks nothing on its way down.
    const std::vector<SqliteRow> sought = std::move(got);
    // `take` fills and counts this same list, so it must be empty again before the second walk.
    got.clear();
    auto edge = walk_index(*file, root, 2, c.backwards, take);
    ASSERT_TRUE(edge.ok()) << edge.error().display();
    ASSERT_EQ(got.size(), sought.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(show(got[i]), show(sought[i])) << i;
  }
}

// A seek by an index's first value alone starts where the library's order
// puts the probe, for every class of value (numbers of every stored width,
// either sign), under BINARY ascending and NOCASE descending, across
// interior pages and keys on overflow pages.
TEST(SqliteRead, IndexSeekByTheFirstValueStartsWhereTheLibraryPutsIt) {
  const std::string path = temp_dir("first") + "/i.db";
  // The same rows go into two indexes. Short text keys differ in case, so the NOCASE index treats
  // as equal what the BINARY one keeps apart.
  make_db(path, {"PRAGMA page_size=512",
                 "CREATE TABLE t(a, b); CREATE INDEX t_a ON t(a); CREATE INDEX t_n ON t(a COLLATE NOCASE DESC);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200)"
                 "  INSERT INTO t SELECT CASE i % 6 WHEN 0 THEN NULL WHEN 1 THEN i % 40 WHEN 2 THEN (i % 30) + 0.5"
                 "  WHEN 3 THEN printf(CASE i % 4 WHEN 1 THEN 'K%03d' ELSE 'k%03d' END, i % 50)"
                 "  WHEN 4 THEN printf('%.*c', 300 + i % 200, 'w') ELSE x'00ff' END, i FROM n;"
                 // Each width's edges: 0 and 1 (stored as no bytes), then 1,
                 // 2, 3, 4, 6 and 8 bytes, negated too, with reals between.
                 "CREATE TABLE e(v); INSERT INTO e VALUES (2), (127), (128), (32767), (32768), (8388607),"
                 "  (8388608), (2147483647), (2147483648), (140737488355327), (140737488355328),"
                 "  (9223372036854775807), (127.5), (1e300), (2147483647.5);"
                 "INSERT INTO t SELECT v, 0 FROM e UNION ALL SELECT -v, 0 FROM e"
                 "  UNION ALL SELECT -9223372036854775808, 0;"
                 // Text past ASCII sorts after it, byte by byte.
                 "INSERT INTO t VALUES ('k\xC3\xA9z', 0), ('k\xC3\xA9z12345678', 0), ('kz', 0);"});
  auto file = open_file(path);
  ASSERT_TRUE(file.ok());
  // Asks the library for the root page, as the two indexes have to be told apart by name.
  const auto root_of = [&](const char* name) {
    return static_cast<uint32_t>(
        library_rows(path, std::string("SELECT rootpage FROM sqlite_master WHERE name = '") + name + "'")[0][0].integer);
  };
  struct Index {
    uint32_t root;
    Collation collation;
    bool descending;
    const char* not_before;  // the library's rows from the probe on, `?` the probe
  };
  // Descending order puts NULL last, so NULL rows follow any probe, and since a comparison with
  // NULL is never true they must be named. Ascending order has them first, before each probe, and
  // the plain condition leaves them out.
  const Index indexes[] = {
      {root_of("t_a"), Collation::Binary, false, "a >= ? ORDER BY a, rowid"},
      {root_of("t_n"), Collation::NoCase, true,
       "a COLLATE NOCASE <= ? OR a IS NULL ORDER BY a COLLATE NOCASE DESC, rowid"},
  };
  // SQL literals, some stored (39, 1e300), some not (100, 'zz'), so the start falls both on a
  // record and between two. The long texts 'k\xC3\xA9z1' and 'k\xC3\xA9' are a longer and a
  // shorter neighbour of stored keys.
  const char* probes[] = {"-5",     "12",     "12.5",  "39",    "100",    "'K020'", "'k020'",
                          "'k0205'", "'w'",   "'zz'",  "x'00'", "x'00ff'", "x'ff'",
                          "-9223372036854775808", "-140737488355328", "-2147483648.5", "-32769", "-128",
                          "32768", "8388607.5", "2147483648", "140737488355328", "1e300", "9223372036854775807",
                          "'k\xC3\xA9'", "'k\xC3\xA9z1'", "'kz'"};
  for (const Index& index : indexes) {
    for (const char* probe : probes) {
      // Only the first question mark is replaced; each condition above contains exactly one.
      std::string where = index.not_before;
      where.replace(where.find('?'), 1, probe);
      SCOPED_TRACE(where);
      // Five rows are enough to show where the seek started. Near the end of the index fewer
      // remain, and both lists are then shorter.
      const std::vector<SqliteRow> want = library_rows(path, "SELECT a, rowid FROM t WHERE " + where + " LIMIT 5");
      // The library evaluates the literal, so the probe has the same storage class as in the
      // condition above.
      const SqliteValue value = library_rows(path, std::string("SELECT ") + probe)[0][0];
      std::vector<SqliteRow> got;
      auto take = [&](SqliteRow& r) -> FmtResult<bool> {
        got.push_back(r);
        return got.size() < 5;
      };
      auto walked = seek_index_by_first(*file, index.root, 2, SqliteValueView::of(value), index.collation,
                                        index.descending, take);
      ASSERT_TRUE(walked.ok()) << walked.error().display();
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(show(got[i]), show(want[i])) << i;
    }
  }
}

// A file of 512-byte pages whose table t(a) holds one row, `value`, in an
// index of a: the file's bytes, the index's root and where its one cell lies.
struct OneCellIndex {
  std::vector<uint8_t> good;
  uint32_t root = 0;
  size_t cell = 0;
};
// The value is put between single quotes in the SQL and must contain none itself.
OneCellIndex one_cell_index(const char* dir, const std::string& value) {
  const std::string path = temp_dir(dir) + "/i.db";
  make_db(path, {"PRAGMA page_size=512",
                 "CREATE TABLE t(a); CREATE INDEX t_a ON t(a); INSERT INTO t VALUES('" + value + "')"});
  OneCellIndex out{file_bytes(path)};
  auto file = SqliteFile::from_bytes(out.good);
  // If the file did not open, its error takes the place of the table list, so a single check
  // covers both failures.
  auto tables = file.ok() ? read_tables(*file) : FmtResult<std::vector<SqliteTable>>(file.error());
  EXPECT_TRUE(tables.ok());
  // An EXPECT does not leave the function. The early return avoids using the failed result, and a
  // cell of 0 then fails the layout checks of the callers.
  if (!tables.ok()) return out;
  out.root = find_table(*tables, "t")->indexes[0].rootpage;
  const size_t page = (out.root - 1) * 512;
  // An index leaf has an 8-byte header, so its first cell pointer is at offset 8; it counts from
  // the page start.
  out.cell = page + ((out.good[page + 8] << 8) | out.good[page + 9]);
  return out;
}

// A record judged on the way down and passed over is read whole as any
// seek reads it: damage past its first value fails the seek the same way.
TEST(SqliteHostile, IndexSeekByTheFirstValueReadsTheWholeRecord) {
  const auto [good, root, cell] = one_cell_index("firstbad", "a");
  // The one cell: payload size 4, header size 3, 'a' (15), rowid 1 (9), 'a'.
  ASSERT_EQ(std::vector<uint8_t>(good.begin() + cell, good.begin() + cell + 5),
            (std::vector<uint8_t>{4, 3, 15, 9, 'a'}));
  struct Case {
    const char* name;
    size_t at;
    uint8_t byte;
    const char* error;
  };
  // Offsets are from the cell start. Rowid type 9 is the constant 1 with no body bytes, so type 1,
  // which needs one, runs past the body of one letter. Key type 17 asks for two bytes of that
  // body. A payload of 100 is under the index limit of 102 and so would be read from the page
  // itself.
  const Case cases[] = {
      {"intact", 3, 9, ""},
      {"reserved serial in the rowid", 3, 10, "Corrupt: reserved serial type 10"},
      {"rowid past the body", 3, 1, "Corrupt: record body truncated"},
      {"header past the payload", 1, 9, "Corrupt: record header length out of bounds"},
      {"bad utf-8 in the key", 4, 0xC0, "Corrupt: invalid utf-8 in text value"},
      // Small enough to lie in its cell, but the page ends first.
      {"payload past the page end", 0, 100, "Corrupt: inline payload past page end"},
      {"reserved serial in the key", 2, 11, "Corrupt: reserved serial type 11"},
      {"key past the body", 2, 17, "Corrupt: record body truncated"},
      {"empty payload", 0, 0, "Corrupt: truncated varint"},
      {"empty header", 1, 0, "Corrupt: record header length out of bounds"},
      // A two-byte serial type (0x81 0x09: text of 62 bytes) eats the rowid's.
      {"long serial in the key", 2, 0x81, "Corrupt: record body truncated"},
  };
  // Sorts after 'a', so the one record is judged and passed over, and no later delivery could
  // report its damage.
  const SqliteValue probe = SqliteValue::of_text("z");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = good;
    b[cell + c.at] = c.byte;
    auto file = SqliteFile::from_bytes(std::move(b));
    ASSERT_TRUE(file.ok());
    size_t taken = 0;
    auto take = [&](SqliteRow&) -> FmtResult<bool> {
      ++taken;
      return true;
    };
    auto walked = seek_index_by_first(*file, root, 2, SqliteValueView::of(probe), Collation::Binary, false, take);
    // The intact case matters here: it shows that an empty error is possible on this path.
    EXPECT_EQ(walked.ok() ? "" : walked.error().display(), c.error);
    EXPECT_EQ(taken, 0u);  // 'a' lies before the probe: the error came from the judging
  }
}

// A key of 8 to 16 bytes judged on the way down has each of its bytes
// checked as UTF-8, wherever the bad one lies.
TEST(SqliteHostile, IndexSeekByTheFirstValueChecksEveryByteOfAKey) {
  // Eleven letters give the type 2 * 11 + 13 = 35 and, with three header bytes, a payload of 14.
  const auto [good, root, cell] = one_cell_index("firstutf", "abcdefghijk");
  // Payload size 14, header size 3, text of 11 bytes (35), rowid 1 (9).
  ASSERT_EQ(std::vector<uint8_t>(good.begin() + cell, good.begin() + cell + 5),
            (std::vector<uint8_t>{14, 3, 35, 9, 'a'}));
  const SqliteValue probe = SqliteValue::of_text("z");
  // Positions 0 to 10 are spoiled one at a time; the twelfth round leaves the key alone as a
  // control.
  for (size_t at = 0; at <= 11; ++at) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> b = good;
    // The text begins four bytes into the cell, after the payload size and the three header bytes.
    // 0xFF cannot occur in UTF-8.
    if (at < 11) b[cell + 4 + at] = 0xFF;  // 11: intact
    auto file = SqliteFile::from_bytes(std::move(b));
    ASSERT_TRUE(file.ok());
    auto walked = seek_index_by_first(*file, root, 2, SqliteValueView::of(probe), Collation::Binary, false,
                                      [](SqliteRow&) -> FmtResult<bool> { return true; });
    EXPECT_EQ(walked.ok() ? "" : walked.error().display(), at < 11 ? "Corrupt: invalid utf-8 in text value" : "");
  }
}

// A seek fails where its tree is damaged, on the way down or on the walk
// on from where it starts, back up through the pages above and into the
// subtrees right of its way, and takes what lies before the damage. The
// index has three levels: a root of one cell over two interior pages.
TEST(SqliteHostile, IndexSeekFailsWhereTheTreeIsDamaged) {
  const std::string path = temp_dir("seekbad") + "/i.db";
  // Keys of fixed width with leading zeros, so that byte order is number order and the n-th record
  // is known by its text.
  make_db(path, {"PRAGMA page_size=512",
                 "CREATE TABLE t(a); CREATE INDEX t_a ON t(a);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200)"
                 "  INSERT INTO t SELECT printf('k%04d', i) FROM n;"});
  const std::vector<uint8_t> good = file_bytes(path);
  const uint32_t root = static_cast<uint32_t>(
      library_rows(path, "SELECT rootpage FROM sqlite_master WHERE name = 't_a'")[0][0].integer);
  const size_t top = (root - 1) * 512;
  // Each byte is widened before the shift. It reads the undamaged file, so the positions below are
  // those of the sound tree.
  const auto be32_at = [&](size_t at) {
    return uint32_t{good[at]} << 24 | uint32_t{good[at + 1]} << 16 | uint32_t{good[at + 2]} << 8 | good[at + 3];
  };
  // The damage is placed by this exact shape, so a tree of another shape must stop the test here.
  ASSERT_EQ(good[top], 2);                                  // interior
  ASSERT_EQ((good[top + 3] << 8) | good[top + 4], 1);       // one cell
  const size_t cell = top + ((good[top + 12] << 8) | good[top + 13]);
  const uint32_t left = be32_at(cell);
  const size_t left_page = (left - 1) * 512;
  ASSERT_EQ(good[left_page], 2);
  // The right-most child of the left interior page. It is reached after the leaves to its left, so
  // damage in it is met while walking on, once records have been taken.
  const size_t last_leaf = (be32_at(left_page + 8) - 1) * 512;  // the left half's last leaf
  ASSERT_EQ(good[last_leaf], 10);
  // The root's one cell: its child, payload size 10, header size 3, text
  // of five bytes (23), the rowid in two bytes (2).
  ASSERT_EQ(std::vector<uint8_t>(good.begin() + cell + 4, good.begin() + cell + 8),
            (std::vector<uint8_t>{10, 3, 23, 2}));
  // `bytes` overwrite the file at `at`; an empty list leaves it intact.
  struct Case {
    const char* name;
    size_t at;
    std::vector<uint8_t> bytes;
    const char* error;
    bool on_the_way_down;  // nothing taken before the error
    bool comes_round = false;  // records taken a second time
  };
  // {1, 44} is 300 cells, whose pointers need 600 bytes of a 512-byte page. {1, 252} is offset
  // 508, where the four child bytes fit and nothing after them. Damage to the root's right child
  // shows only after the left half has been delivered. When that child is the root itself, the
  // left half comes again until the count of visited pages exceeds the file.
  const Case cases[] = {
      {"intact", 0, {}, "", false},
      {"root's cells past its page", top + 3, {1, 44}, "Corrupt: cell pointer array past page end", true},
      {"root's cell into its header", top + 12, {0, 4}, "Corrupt: cell offset out of bounds", true},
      {"root's cell at its page end", top + 12, {1, 252}, "Corrupt: truncated interior cell", true},
      {"root's cell with a reserved serial", cell + 6, {10}, "Corrupt: reserved serial type 10", true},
      {"root's left child out of the file", cell, {0, 0, 0, 99}, "Corrupt: page 99 out of range", true},
      {"root's left child is a table page", left_page, {5}, "Corrupt: unexpected page kind 5 in index tree", true},
      {"a leaf walked on is not a leaf", last_leaf, {13}, "Corrupt: unexpected page kind 13 in index tree", false},
      {"root's right child out of the file", top + 8, {0, 0, 0, 99}, "Corrupt: page 99 out of range", false},
      {"root's right child is the root", top + 8,
       {static_cast<uint8_t>(root >> 24), static_cast<uint8_t>(root >> 16), static_cast<uint8_t>(root >> 8),
        static_cast<uint8_t>(root)},
       "Corrupt: b-tree walk visits more pages than the file holds (cycle?)", false, true},
  };
  const SqliteValue probe = SqliteValue::of_text("k0100");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = good;
    std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + static_cast<ptrdiff_t>(c.at));
    auto file = SqliteFile::from_bytes(std::move(b));
    ASSERT_TRUE(file.ok());
    // Both ways of seeking must give the same error and stop at the same stage.
    for (const bool by_first : {true, false}) {
      std::vector<std::string> taken;
      auto take = [&](SqliteRow& r) -> FmtResult<bool> {
        taken.push_back(r[0].bytes);
        return true;
      };
      // Says for whole records what the seek by first value works out from the probe: a text below
      // k0100 lies before the start.
      auto before = [&](const SqliteRow& r) { return r[0].tag == SqliteValue::Tag::Text && r[0].bytes < "k0100"; };
      auto walked = by_first ? seek_index_by_first(*file, root, 2, SqliteValueView::of(probe), Collation::Binary,
                                                   false, take)
                             : seek_index(*file, root, 2, before, take);
      EXPECT_EQ(walked.ok() ? "" : walked.error().display(), c.error) << (by_first ? "by first" : "by record");
      if (*c.error == 0) {
        // k0100 to k1200, both included: 1200 - 100 + 1.
        ASSERT_EQ(taken.size(), 1101u);
        EXPECT_EQ(taken.front(), "k0100");
        EXPECT_EQ(taken.back(), "k1200");
      } else {
        EXPECT_EQ(taken.empty(), c.on_the_way_down) << taken.size();
      }
      // What was taken is the library's order from the probe on, until a
      // cycle brings the first records round again.
      size_t i = 0;
      // Stops at the first key that is not above the one before it. i is then the number of
      // records taken in a single clean pass.
      for (; i < taken.size() && (i == 0 || taken[i] > taken[i - 1]); ++i) {
        char want[8];
        std::snprintf(want, sizeof want, "k%04zu", 100 + i);
        ASSERT_EQ(taken[i], want) << i;
      }
      // Records left over mean that the walk began again, which is expected for the cycle and for
      // no other case.
      EXPECT_EQ(i < taken.size(), c.comes_round);
    }
  }
}

TEST(SqliteRecord, DecodesOnlyTheValuesAsked) {
  // Header: size 4, types 1 (int8), 9 (one), 10 (reserved); body: 7.
  const std::vector<uint8_t> rec = {4, 1, 9, 10, 7};
  SqliteRow row;
  // Two values need the type 1, which reads the body byte 7, and the type 9, which is 1 without
  // any body. The reserved type is never looked at, whereas a full decode below must fail on it.
  ASSERT_TRUE(decode_record(rec, 2, row).ok());
  EXPECT_EQ(show(row), "(7, 1)");
  auto all = decode_record(rec);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().display(), "Corrupt: reserved serial type 10");
  struct Case {
    std::vector<uint8_t> bytes;
    const char* error;
  };
  // A header size of 9 exceeds the two bytes there are, and one of 0 does not even count its own
  // byte. Type 6 needs eight body bytes and finds two. Nine bytes of 0xFF set all 64 bits, which
  // is -1 as a signed number; with the size byte that header is 10 long.
  const Case cases[] = {
      {{}, "Corrupt: truncated varint"},
      {{9, 1}, "Corrupt: record header length out of bounds"},
      {{0}, "Corrupt: record header length out of bounds"},
      {{2, 6, 1, 2}, "Corrupt: record body truncated"},
      {{10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "Corrupt: negative serial type -1"},
  };
  for (const Case& c : cases) {
    auto r = decode_record(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.error);
  }
}

TEST(SqliteRecord, RealAffinityFollowsTheDeclaredType) {
  struct Case {
    const char* decl;
    const char* shown;
  };
  // The order of the affinity rules decides: FLOATING POINT contains INT, which is looked for
  // before FLOA, and BLOBREAL contains BLOB, which is looked for before REAL. Both therefore leave
  // the integer as it is.
  const Case cases[] = {{"REAL", "real:3.000000"},   {"FLOATING POINT", "3"}, {"", "3"},
                        {"DOUBLE", "real:3.000000"}, {"BLOBREAL", "3"},        {"varchar", "3"}};
  for (const Case& c : cases) {
    SqliteRow row = {SqliteValue::of_int(3)};
    std::vector<std::string> types = {c.decl};
    // Changes the row in place, and each value is judged by the type at its own position, so both
    // lists have one entry here.
    apply_real_affinity(types, row);
    EXPECT_EQ(show(row[0]), c.shown) << c.decl;
  }
}

}  // namespace
}  // namespace orvane::sqlitefmt_test
