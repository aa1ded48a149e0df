// A small database for the run tests: the handle fixture's tables, SQL
// helpers, a scoped page size, and independent digests built from values
// read back with plain SELECTs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "database/bookkeeping/bookkeeping.h"
#include "database/handle/session.h"
#include "handle/handle_fixture.h"
#include "types/blake3.h"
#include "types/bytes.h"

namespace orvane::rretl_test {

using orvane::testing::TempDir;

// Sets ORVANE_RRETL_CHUNK for the scope; unset again afterwards.
class ChunkScope {
 public:
  explicit ChunkScope(uint64_t n) { ::setenv("ORVANE_RRETL_CHUNK", std::to_string(n).c_str(), 1); }
  ~ChunkScope() { ::unsetenv("ORVANE_RRETL_CHUNK"); }
  ChunkScope(const ChunkScope&) = delete;
  ChunkScope& operator=(const ChunkScope&) = delete;
};

class RunDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = testing::open_db(dir_.file("db"));
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    db_ = std::move(opened).value();
  }

  // Runs each statement in autocommit; the first failure fails the test.
  void sql(std::initializer_list<std::string_view> statements) {
    for (std::string_view s : statements) {
      auto r = db_->query_without_context(s, {});
      ASSERT_TRUE(r.ok()) << s << ": " << r.error().display();
    }
  }

  Rows rows(std::string_view select, std::vector<Value> params = {}) {
    auto r = db_->query_without_context(select, params);
    EXPECT_TRUE(r.ok()) << select << ": " << (r.ok() ? "" : r.error().display());
    return r.ok() ? r.value().rows : Rows{};
  }

  // The framed digest of every value the SELECT's last column yields, in
  // its order; the empty text for no rows when `empty_is_blank`.
  std::string digest_of(std::string_view select, bool empty_is_blank = false) {
    Blake3 h;
    size_t n = 0;
    for (const ValueList& row : rows(select)) {
      for (const Value& v : row) {
        const std::string bytes = canonical_value_bytes(v);
        std::string len;
        append_le64(len, bytes.size());
        h.update(len);
        h.update(bytes);
      }
      ++n;
    }
    if (n == 0 && empty_is_blank) return "";
    return to_hex(h.digest());
  }

  std::unique_ptr<WriteSession> session() {
    auto s = db_->begin_without_context();
    EXPECT_TRUE(s.ok()) << s.error().display();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  TempDir dir_;
  std::shared_ptr<Database> db_;
};

inline std::string message_of(const EngineError& e) { return e.display(); }

}  // namespace orvane::rretl_test
