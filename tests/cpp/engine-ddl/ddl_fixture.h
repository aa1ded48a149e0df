// A small database file for the DDL and full-text tests: one configured
// table ("seed"), the rest made by the DDL under test, rows written through
// the row writes, and the integrity check as the oracle after commits.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine/ddl.h"
#include "core/engine/engine.h"
#include "core/engine/index_entries.h"
#include "core/engine/read.h"
#include "core/engine/row_txn.h"
#include "core/engine/row_write.h"
#include "schema/fixtures.h"
#include "sharedfile/fixture.h"

namespace orvane::ddltest {

using orvane::testing::col;
using orvane::testing::table;

inline Value I(int64_t v) { return Value::integer(v); }
inline Value T(std::string v) { return Value::text(std::move(v)); }
inline Value N() { return Value::null(); }

// ASSERT_OK comes from sharedfile/fixture.h.
#define ASSERT_OK_AND(lhs, expr)                                              \
  auto lhs##_r = (expr);                                                      \
  ASSERT_TRUE(lhs##_r.ok()) << #expr << ": " << lhs##_r.error().display(); \
  auto lhs = std::move(lhs##_r).value()

class DdlDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = Config::from_toml(
        "[database]\npath = \"" + dir_.file("db.orvane") +
        "\"\nsize_mb = 8\nmax_readers = 8\ndurability = \"none\"\n"
        "[[table]]\nname = \"seed\"\nprimary_key = [\"id\"]\n"
        "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n");
    ASSERT_TRUE(config.ok()) << config.error().display();
    std::vector<std::vector<ProgramSlot>> checks(config->schema.tables.size());
    auto engine = Engine::open(*config, std::move(checks));
    ASSERT_TRUE(engine.ok()) << engine.error().display();
    engine_ = *engine;
  }

  std::unique_ptr<EngineTxn> begin() {
    auto txn = engine_->begin_write();
    EXPECT_TRUE(txn.ok()) << txn.error().display();
    return txn.ok() ? std::move(txn).value() : nullptr;
  }

  // Creates a table in its own committed transaction and answers its id.
  uint32_t make_table(TableDef def) {
    auto txn = begin();
    auto t = ddl::create_table(*txn, std::move(def));
    EXPECT_TRUE(t.ok()) << t.error().display();
    Status st = txn->commit();
    EXPECT_TRUE(st.ok()) << st.error().display();
    return t.ok() ? *t : 0;
  }

  Status insert(EngineTxn& txn, uint32_t t, std::vector<Value> row) {
    EngineRowTxn rt(txn);
    return insert_row(rt, t, row);
  }

  ::testing::AssertionResult verified() {
    Status st = engine_->verify();
    if (st.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << st.error().display();
  }

  orvane::testing::TempDir dir_;
  std::shared_ptr<Engine> engine_;
};

}  // namespace orvane::ddltest
