// A small database for the ingest tests: a temporary folder, a handle with
// no declared tables (each test creates its own through SQL) and helpers to
// run statements and read a table back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "database/handle/lib.h"
#include "database/ingest/ingest.h"
#include "database/ingest/ingest_run.h"
#include "types/config/config.h"

namespace orvane::testing {

class IngestDb {
 public:
  IngestDb() {
    char tmpl[] = "/tmp/orvane-ingest-XXXXXX";
    if (char* p = ::mkdtemp(tmpl)) dir_ = p;
    auto config = Config::from_toml("[database]\npath = \"" + dir_ + "/db\"\nsize_mb = 16\ndurability = \"none\"\n");
    EXPECT_TRUE(config.ok()) << config.error().display();
    auto db = Database::open(std::move(*config));
    EXPECT_TRUE(db.ok()) << db.error().display();
    if (db.ok()) db_ = *db;
  }
  ~IngestDb() {
    db_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  Database& operator*() { return *db_; }
  Database* operator->() { return db_.get(); }

  void exec(const std::string& sql, std::vector<Value> params = {}) {
    auto r = db_->query_without_context(sql, params);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().display();
  }
  Rows rows(const std::string& sql, std::vector<Value> params = {}) {
    auto r = db_->query_without_context(sql, params);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().display();
    if (!r.ok()) return {};
    return r->rows;
  }
  // Every row of `sql` in debug form, one text per row.
  std::vector<std::string> dump(const std::string& sql) {
    std::vector<std::string> out;
    for (const ValueList& row : rows(sql)) {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) line += (i ? " " : "") + row[i].debug_string();
      out.push_back(line);
    }
    return out;
  }

 private:
  std::string dir_;
  std::shared_ptr<Database> db_;
};

inline Value I(int64_t v) { return Value::integer(v); }
inline Value F(double v) { return Value::real(v); }
inline Value T(std::string v) { return Value::text(std::move(v)); }

}  // namespace orvane::testing
