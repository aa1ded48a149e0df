// Seeded mutations of small SQLite files: every mutant is read, every table
// scanned and rowids sought, and each must end with rows or a reader error,
// quickly, never delivering more rows from one scan than the file has cells.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "fixture.h"
#include "sqlitefmt/lib.h"

namespace orvane::sqlitefmt_test {
namespace {

using namespace sqlitefmt;

// One generator seeded with this serves the whole run, so the seed and mutant numbers in a failure
// message name the same bytes next time. Changing a recipe or a count shifts the mutants after it.
constexpr uint64_t kSeed = 0x5eed42;
constexpr int kMutantsPerFile = 2000;

std::vector<std::vector<uint8_t>> seed_files(const std::string& dir) {
  // Small pages give a few hundred rows interior pages and push a 3000-byte text onto an overflow
  // chain. Other recipes cover WITHOUT ROWID trees, indexes, defaults for columns added later,
  // auto-vacuum, freed pages and the extreme rowids.
  const std::vector<std::vector<std::string>> recipes = {
      {"PRAGMA page_size=512", "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b REAL)",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
       " INSERT INTO t SELECT i, printf('v%d', i), i * 0.5 FROM n"},
      {"PRAGMA page_size=512", "CREATE TABLE big(x, y)",
       "INSERT INTO big VALUES(printf('%.*c', 3000, 'a'), zeroblob(700)), (1, printf('%.*c', 480, 'b'))"},
      {"PRAGMA page_size=512", "CREATE TABLE w(k TEXT PRIMARY KEY, v INT, r REAL) WITHOUT ROWID",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150)"
       " INSERT INTO w SELECT printf('key%04d', i), i, i FROM n"},
      {"PRAGMA page_size=1024", "CREATE TABLE a(x)", "CREATE TABLE b(y TEXT, z)", "CREATE INDEX bi ON b(y)",
       "CREATE UNIQUE INDEX bu ON b(z)", "INSERT INTO a VALUES(1), (2.5), ('t'), (x'00'), (NULL)",
       "INSERT INTO b VALUES('p', 1), ('q', 2)"},
      {"PRAGMA page_size=512", "CREATE TABLE g(id INTEGER PRIMARY KEY, a)", "INSERT INTO g(a) VALUES(1), (2)",
       "ALTER TABLE g ADD COLUMN c INTEGER DEFAULT 7", "INSERT INTO g VALUES(9, 3, 4)"},
      {"PRAGMA page_size=512", "PRAGMA auto_vacuum=FULL", "CREATE TABLE t(x)",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120)"
       " INSERT INTO t SELECT printf('%.*c', i, 'z') FROM n",
       "DELETE FROM t WHERE rowid % 2 = 0"},
      {"PRAGMA page_size=512", "CREATE TABLE t(x, y)",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)"
       " INSERT INTO t SELECT i, i FROM n",
       "DELETE FROM t WHERE rowid BETWEEN 50 AND 250"},
      {"PRAGMA page_size=1024", "CREATE TABLE k(a INT, b TEXT, c, PRIMARY KEY(b, a)) WITHOUT ROWID",
       "INSERT INTO k VALUES(1, 'x', printf('%.*c', 900, 'o')), (2, 'y', NULL)"},
      {"PRAGMA page_size=512",
       "CREATE TABLE s1(a)", "CREATE TABLE s2(a INTEGER PRIMARY KEY, b)", "CREATE TABLE s3(a DEFAULT 'd', b)",
       "CREATE VIEW v AS SELECT 1", "INSERT INTO s1 VALUES(-1)", "INSERT INTO s2 VALUES(-5, 'neg')",
       "INSERT INTO s3(b) VALUES(1)"},
      {"PRAGMA page_size=512", "CREATE TABLE r(id INTEGER PRIMARY KEY, t TEXT)",
       "INSERT INTO r VALUES(1, 'é€𝄞'), (9223372036854775807, ''), (-9223372036854775808, 'min')"},
  };
  std::vector<std::vector<uint8_t>> files;
  int n = 0;
  for (const auto& recipe : recipes) {
    const std::string path = dir + "/seed" + std::to_string(n++) + ".db";
    make_db(path, recipe);
    files.push_back(file_bytes(path));
  }
  return files;
}

// The cells a file declares: the sum of every page's cell count.
uint64_t declared_cells(std::span<const uint8_t> b, uint64_t page_size) {
  uint64_t cells = 0;
  // A trailing partial page is left out. Pages that are no b-tree pages add whatever their bytes
  // say, which can only raise the bound. A page_size of 0 would loop forever, so the caller passes
  // that of an opened file.
  for (uint64_t at = 0; at + page_size <= b.size(); at += page_size) {
    // The 100-byte file header pushes the b-tree header of the first page down.
    const size_t h = at == 0 ? 100 : 0;
    cells += (b[at + h + 3] << 8) | b[at + h + 4];
  }
  return cells;
}

// Writes the low `width` bytes of v, highest first, and stops at the end of the buffer, so a
// mutation may aim past it. 0x1234 in two bytes gives 0x12, 0x34.
void put_be(std::vector<uint8_t>& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width && at + i < b.size(); ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}

// Damages a copy in one randomly chosen way. The seed must be an intact file, since its page size
// and page count place the damage.
std::vector<uint8_t> mutate(const std::vector<uint8_t>& seed, std::mt19937_64& rng) {
  std::vector<uint8_t> b = seed;
  // A stored page size of 1 means 65536, which two bytes cannot hold.
  const uint64_t page_size = ((b[16] << 8) | b[17]) == 1 ? 65536 : ((b[16] << 8) | b[17]);
  const uint64_t pages = b.size() / page_size;
  auto pick = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
  const uint64_t page = 1 + pick(pages);
  const size_t base = (page - 1) * page_size;
  const size_t h = base + (page == 1 ? 100 : 0);
  // Page numbers likely to upset a walk: none, the first, the page itself, the last, one past it,
  // the largest, and a random one. Narrower fields keep the low bytes.
  const uint64_t specials[] = {0, 1, page, pages, pages + 1, 0xFFFFFFFF, rng()};
  const uint64_t special = specials[pick(std::size(specials))];
  switch (pick(7)) {
    case 0:  // byte flips
      // The XOR value runs from 1 to 255, never 0, so each flip changes its byte.
      for (uint64_t i = 0, n = 1 + pick(8); i < n; ++i) b[pick(b.size())] ^= static_cast<uint8_t>(1 + pick(255));
      break;
    case 1: {  // a page-header field
      // Pairs of offset and width within the page header. On a leaf, whose header has 8 bytes, the
      // last pair hits the first cell pointers instead of a right-most child.
      const int fields[][2] = {{0, 1}, {1, 2}, {3, 2}, {5, 2}, {7, 1}, {8, 4}};
      const auto& f = fields[pick(std::size(fields))];
      put_be(b, h + f[0], special, f[1]);
      break;
    }
    case 2: {  // a cell pointer
      const uint64_t count = (b[h + 3] << 8) | b[h + 4];
      // Interior pages (kinds 2 and 5) have four more header bytes, for the right-most child,
      // before the pointer array.
      const size_t start = h + (b[h] == 5 || b[h] == 2 ? 12 : 8);
      const uint64_t ptrs[] = {0, 1, page_size - 1, page_size, pick(page_size)};
      // count + 1 lets the slot just past the array be hit too.
      put_be(b, start + 2 * pick(count + 1), ptrs[pick(std::size(ptrs))], 2);
      break;
    }
    case 3: {  // a child page number of an interior cell
      const uint64_t count = (b[h + 3] << 8) | b[h + 4];
      // Leaves have no child numbers, so such a mutant stays equal to its seed.
      if (b[h] != 5 && b[h] != 2) break;
      const size_t ptr = h + 12 + 2 * pick(count + 1);
      if (ptr + 2 > b.size()) break;
      // Cell offsets count from the page start, not from the b-tree header, which differs on page
      // 1.
      put_be(b, base + ((b[ptr] << 8) | b[ptr + 1]), special, 4);
      break;
    }
    case 4:  // four bytes anywhere: overflow and child numbers among them
      put_be(b, pick(b.size() - 4), special, 4);
      break;
    case 5: {  // truncation, to a page boundary or not
      // The first choice keeps 0 to `pages` whole pages, the second any length below the full one.
      const uint64_t keep = pick(2) ? page_size * pick(pages + 1) : pick(b.size());
      b.resize(keep);
      break;
    }
    default:  // the header page count, trusted or not
      put_be(b, 28, special, 4);
      // The count at 28 is believed when bytes 24 to 27 equal bytes 92 to 95; the copy makes them
      // equal.
      if (pick(2)) std::copy(b.begin() + 24, b.begin() + 28, b.begin() + 92);
      break;
  }
  return b;
}

TEST(SqliteFuzz, MutantsEndInRowsOrErrors) {
  const std::string dir = temp_dir("fuzz");
  const std::vector<std::vector<uint8_t>> seeds = seed_files(dir);
  std::mt19937_64 rng(kSeed);
  uint64_t errors = 0, rows_total = 0;
  for (size_t s = 0; s < seeds.size(); ++s) {
    for (int m = 0; m < kMutantsPerFile; ++m) {
      std::vector<uint8_t> bytes = mutate(seeds[s], rng);
      // Started after the mutation, so the limit measures the reader alone.
      const auto started = std::chrono::steady_clock::now();
      auto file = SqliteFile::from_bytes(bytes);
      if (!file.ok()) {
        ++errors;
        continue;
      }
      // Taken from the opened mutant, as a flipped header may have changed the page size.
      const uint64_t cells = declared_cells(file->bytes, file->page_size);
      auto tables = read_tables(*file);
      (void)virtual_tables(*file);
      if (!tables.ok()) {
        ++errors;
        continue;
      }
      for (const SqliteTable& t : *tables) {
        uint64_t rows = 0;
        std::vector<int64_t> rowids;
        auto st = scan_table(*file, t, [&](int64_t rowid, SqliteRow&& row) -> FmtStatus {
          ++rows;
          // The first rowids are kept so that the seeks below also look for rows that exist.
          if (rowids.size() < 20) rowids.push_back(rowid);
          EXPECT_EQ(row.size(), t.columns.size());
          return {};
        });
        if (!st.ok()) ++errors;
        // Checked after a failed scan too: a page reached by several paths could multiply rows
        // before the error.
        ASSERT_LE(rows, cells) << "seed " << s << " mutant " << m << " table " << t.name;
        rows_total += rows;
        // Delivered rowids first, then random ones from -5 to 394. The cast comes before the
        // subtraction, so small values go negative instead of wrapping.
        for (int i = 0; i < 20 && !t.without_rowid; ++i) {
          const int64_t id = i < static_cast<int>(rowids.size()) ? rowids[static_cast<size_t>(i)]
                                                                 : static_cast<int64_t>(rng() % 400) - 5;
          (void)seek_rowid(*file, t, id);
        }
      }
      const auto spent = std::chrono::steady_clock::now() - started;
      ASSERT_LT(spent, std::chrono::seconds(1)) << "seed " << s << " mutant " << m;
    }
  }
  // The mutations must reach past the header checks into the trees.
  EXPECT_GT(rows_total, 0u);
  // Without a single failure the mutations would have been too mild to test anything.
  EXPECT_GT(errors, 0u);
}

}  // namespace
}  // namespace orvane::sqlitefmt_test
