// A run's residual rows gathered in any order and handed back ascending by
// pk_enc: held in memory, or spilled in sorted stretches and merged.
#include "database/rretl/residual_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace orvane::rretl {
namespace {

// The lead fills the first eight bytes, highest byte first, and the tail the last two, with zeros
// between. Comparing digests byte by byte therefore orders them by lead, then by tail.
Blake3Digest pk_of(uint64_t lead, uint16_t tail) {
  Blake3Digest pk{};
  for (size_t i = 0; i < 8; ++i) pk[i] = static_cast<uint8_t>(lead >> (56 - 8 * i));
  pk[30] = static_cast<uint8_t>(tail >> 8);
  pk[31] = static_cast<uint8_t>(tail);
  return pk;
}

struct Row {
  Blake3Digest pk;
  Value residual;
};

TEST(ResidualSort, HandsBackEveryRowAscendingByPk) {
  struct Case {
    const char* name;
    size_t rows;
    size_t held_bytes;  // small: spilled in many stretches
    size_t text_bytes;  // 0: the kinds in turn
    bool spills;
  };
  const Case cases[] = {
      {"none", 0, ResidualSort::kHeldBytes, 0, false},
      {"one", 1, ResidualSort::kHeldBytes, 0, false},
      {"every kind, held", 500, ResidualSort::kHeldBytes, 0, false},
      {"every kind, spilled", 500, 1024, 0, true},
      {"a row larger than the hold and the read buffer", 40, 1024, 9000, true},
      {"a stretch of one row each", 30, 1, 0, true},
  };
  const std::string dir = std::filesystem::temp_directory_path().string();
  for (const Case& c : cases) {
    std::vector<Row> rows;
    // The lead is a remainder below 97 divided by 7, so it lies between 0 and 13 and does not rise
    // with the row number: row 8 gets 13, row 9 gets 1. The row number in the tail keeps the keys
    // distinct.
    for (size_t i = 0; i < c.rows; ++i) {
      // Leading words repeat every 7 rows, so that ties go to the tail.
      const Blake3Digest pk = pk_of((i * 2654435761u) % 97 / 7, static_cast<uint16_t>(i));
      Value r;
      if (c.text_bytes > 0) {
        // Lengths differ by row, 9000 to 9039 bytes, so a residual handed back for the wrong row
        // shows.
        r = Value::text(std::string(c.text_bytes + i, static_cast<char>('a' + i % 26)));
      } else {
        // The lengths reach zero too: row 5 is an empty blob and row 200 an empty text.
        switch (i % 7) {
          case 0: r = Value(); break;
          case 1: r = Value::integer(-static_cast<int64_t>(i) * 1000003); break;
          case 2: r = Value::real(0.5 + static_cast<double>(i)); break;
          case 3: r = Value::boolean(i % 2 == 0); break;
          case 4: r = Value::text(std::string(i % 40, 'x')); break;
          case 5: r = Value::blob(Bytes(i % 5, static_cast<uint8_t>(i))); break;
          default: r = Value::timestamp(static_cast<int64_t>(i) << 40); break;
        }
      }
      rows.push_back(Row{pk, r});
    }
    ResidualSort sort(dir, c.held_bytes);
    for (const Row& row : rows) ASSERT_TRUE(sort.add(row.pk, row.residual).ok()) << c.name;
    EXPECT_EQ(sort.size(), rows.size()) << c.name;
    // The keys are distinct, so exactly one order is right.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.pk < b.pk; });
    Blake3Digest pk;
    row::ColumnView view;
    for (size_t i = 0; i < rows.size(); ++i) {
      auto more = sort.next(pk, view);
      ASSERT_TRUE(more.ok()) << c.name << ": " << more.error().display();
      ASSERT_TRUE(*more) << c.name << ": row " << i << " missing";
      EXPECT_EQ(pk, rows[i].pk) << c.name << ": row " << i;
      EXPECT_EQ(view.to_value(), rows[i].residual) << c.name << ": row " << i;
    }
    // The end is a false answer, not an error; with no rows it is the first answer.
    auto more = sort.next(pk, view);
    ASSERT_TRUE(more.ok()) << c.name;
    EXPECT_FALSE(*more) << c.name << ": a row past the last";
    EXPECT_EQ(sort.spilled() > 0, c.spills) << c.name;
    EXPECT_FALSE(sort.add(pk_of(0, 0), Value()).ok()) << c.name << ": an add after the rows came out";
  }
}

// With a hold of one byte the first add has to spill, so the missing directory shows in the add
// itself and not later in next().
TEST(ResidualSort, ASpillWhereNoFileCanBeMadeIsAnIoError) {
  ResidualSort sort("/nonexistent/dir/for/residuals", 1);
  auto added = sort.add(pk_of(1, 1), Value::integer(1));
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace orvane::rretl
