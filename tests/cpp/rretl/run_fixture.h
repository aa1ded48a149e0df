// A small database for the run tests: the handle fixture's tables, SQL
// helpers, a scoped page size, and independent digests built from values
// read back with plain SELECTs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "database/bookkeeping/bookkeeping.h"
#include "database/handle/session.h"
#include "database/rretl/lens.h"
#include "database/spellfn/spellfn.h"
#include "spell/emit/emit.h"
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

  // Stores a hand-assembled stored function; its blob hash in hex.
  std::string define(std::string name, uint16_t params, std::vector<Value> constants,
                     std::vector<spell::ProcOp> code) {
    spell::EmittedProc e;
    e.name = std::move(name);
    e.param_count = params;
    e.local_count = params;
    e.constants = std::move(constants);
    e.code = std::move(code);
    const std::string fn = e.name;
    auto r = spellfn::store_function(*db_, std::move(e));
    EXPECT_TRUE(r.ok()) << r.error().display();
    if (r.ok()) hashes_[fn] = r.value().second;
    return r.ok() ? r.value().second : "";
  }
  std::string hash(const std::string& fn) { return hashes_[fn]; }

  // The functions most tests build lenses from: neg(x) = -x, keep(x) = x,
  // unmask(y, r) = r, mask(x) = 'redacted', zero(x) = 0, refuse(x) fails.
  void define_common() {
    using enum spell::OpCode;
    define("neg", 1, {}, {{LoadLocal, 0}, {Neg, 0}, {Return, 0}});
    define("keep", 1, {}, {{LoadLocal, 0}, {Return, 0}});
    define("unmask", 2, {}, {{LoadLocal, 1}, {Return, 0}});
    define("mask", 1, {Value::text("redacted")}, {{LoadConst, 0}, {Return, 0}});
    define("zero", 1, {Value::integer(0)}, {{LoadConst, 0}, {Return, 0}});
    define("refuse", 1, {Value::integer(1), Value::integer(0)},
           {{LoadConst, 0}, {LoadConst, 1}, {IntDiv, 0}, {Return, 0}});
  }

  // Writes a lens record directly, bypassing verification: a lens that
  // passed its probes yet misbehaves on some stored value.
  void put_lens(std::string_view name, LensClass cls, const std::string& forward, const std::string& inverse,
                const std::string& rex = "", std::optional<ColumnType> type = std::nullopt) {
    lens::RecordFields f;
    f.cls = cls;
    f.forward = hash_of(forward);
    f.inverse = hash_of(inverse);
    if (!rex.empty()) f.rex = hash_of(rex);
    f.residual_type = type;
    f.samples = 1;
    ASSERT_TRUE(db_->put_system_record("lens", name, lens::encode_record(f)).ok());
  }

  static std::array<uint8_t, 32> hash_of(const std::string& hex) {
    std::array<uint8_t, 32> d{};
    for (size_t i = 0; i < 32 && hex.size() == 64; ++i) {
      d[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    return d;
  }

  TempDir dir_;
  std::shared_ptr<Database> db_;
  std::map<std::string, std::string> hashes_;
};

inline std::string message_of(const EngineError& e) { return e.display(); }

}  // namespace orvane::rretl_test
