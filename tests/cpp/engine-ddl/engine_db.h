// A small database file for the integrity-check and savepoint tests: the
// two tables of the engine tests ("items": id, name (unique index), score
// (index); "notes": id, body), rows written through the engine's row writes,
// and notes bodies long enough to be stored as extents.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/engine.h"
#include "core/engine/index_entries.h"
#include "core/engine/read.h"
#include "core/engine/row_txn.h"
#include "core/engine/row_write.h"
#include "engine/spine_fixture.h"

namespace orvane::ddltest {

using orvane::testing::TempDir;

inline constexpr uint32_t kItems = 0;
inline constexpr uint32_t kNotes = 1;
// Notes bodies longer than this are stored as extents.
inline constexpr uint64_t kExtentThreshold = 1500;

inline ValueList item_row(int64_t id, int64_t version = 0) {
  return {Value::integer(id), Value::text("name-" + std::to_string(id)),
          Value::real(static_cast<double>(id % 17) + static_cast<double>(version))};
}

inline ValueList note_row(int64_t id, size_t len, int64_t version = 0) {
  std::string body = "note-" + std::to_string(id) + "-" + std::to_string(version) + "-";
  while (body.size() < len) body.push_back(static_cast<char>('a' + (body.size() * 7 + id + version) % 26));
  return {Value::integer(id), Value::text(std::move(body))};
}

inline ValueList pk(int64_t id) { return {Value::integer(id)}; }

inline std::shared_ptr<Engine> open_db(const TempDir& dir, const std::string& name = "db.orvane") {
  auto engine = spine_test::open_engine(dir.file(name), "none");
  EXPECT_TRUE(engine.ok()) << engine.error().display();
  if (!engine.ok()) return nullptr;
  (*engine)->set_extent_threshold(kExtentThreshold);
  return *engine;
}

inline std::unique_ptr<EngineTxn> begin(Engine& engine) {
  auto txn = engine.begin_write();
  EXPECT_TRUE(txn.ok()) << txn.error().display();
  return txn.ok() ? std::move(*txn) : nullptr;
}

// Every row of a table as the write transaction sees it, by id.
inline std::map<int64_t, ValueList> txn_rows(EngineTxn& txn, uint32_t table) {
  EngineRowTxn rt(txn);
  std::map<int64_t, ValueList> out;
  auto rows = scan_range(rt, table, btree::KeyBound::none(), btree::KeyBound::none());
  EXPECT_TRUE(rows.ok()) << rows.error().display();
  if (!rows.ok()) return out;
  for (ValueList& r : *rows) out[r[0].as_int()] = std::move(r);
  return out;
}

// Every row of a table in the last committed state, by id.
inline std::map<int64_t, ValueList> committed_rows(Engine& engine, uint32_t table) {
  std::map<int64_t, ValueList> out;
  auto snap = engine.begin_read();
  EXPECT_TRUE(snap.ok()) << snap.error().display();
  if (!snap.ok()) return out;
  SnapshotReader reader(*snap);
  auto scan = reader.open_scan(table, btree::KeyBound::none(), btree::KeyBound::none(), 1);
  EXPECT_TRUE(scan.ok()) << scan.error().display();
  if (!scan.ok()) return out;
  for (;;) {
    auto row = reader.scan_next(*scan);
    EXPECT_TRUE(row.ok()) << row.error().display();
    if (!row.ok() || !*row) break;
    out[(**row)[0].as_int()] = std::move(**row);
  }
  return out;
}

}  // namespace orvane::ddltest
