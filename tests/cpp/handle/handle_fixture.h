// Shared helpers of the handle tests: a temporary directory, configuration
// documents for a small database, and hand-built plans over its tables.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "support/plan_builder.h"

namespace orvane::testing {

// Rows as one text, each value's debug form, for comparing what two
// databases read.
inline std::string rendered(const Rows& rows) {
  std::string out;
  for (const ValueList& row : rows) {
    out += "(";
    for (const Value& v : row) out += v.debug_string() + " ";
    out += ")";
  }
  return out;
}

// A statement's rows as `rendered` gives them, or its error's display.
inline std::string answer(const Result<StatementResult>& r) {
  if (!r.ok()) return "error: " + r.error().display();
  return rendered(r->rows);
}

// Runs `sql` on another thread of the same handle and waits for it, as a
// statement's step hook does to change the schema at that step: its error's
// display, or nothing.
inline std::string query_on_another_thread(Database& db, const char* sql) {
  std::string error;
  std::thread other([&] {
    auto r = db.query_without_context(sql, {});
    if (!r.ok()) error = r.error().display();
  });
  other.join();
  return error;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/orvane-handle-XXXXXX";
    char* p = ::mkdtemp(tmpl);
    if (p != nullptr) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Two tables: items(id int64 key, qty int64 CHECK qty >= 0, name text) and
// notes(id int64 key, body text); `extra` is appended to the document.
inline std::string db_config(const std::string& path, const std::string& extra = "") {
  return "[database]\npath = \"" + path +
         "\"\nsize_mb = 16\nmax_readers = 16\ndurability = \"none\"\n\n"
         "[[table]]\nname = \"items\"\nprimary_key = [\"id\"]\n\n"
         "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n\n"
         "[[table.column]]\nname = \"qty\"\ntype = \"int64\"\ncheck = \"qty >= 0\"\n\n"
         "[[table.column]]\nname = \"name\"\ntype = \"text\"\n\n"
         "[[table]]\nname = \"notes\"\nprimary_key = [\"id\"]\n\n"
         "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n\n"
         "[[table.column]]\nname = \"body\"\ntype = \"text\"\n\n" +
         extra;
}

// db_config with notes declared require_policy.
inline std::string db_config_policy_on_notes(const std::string& path) {
  std::string text = db_config(path);
  text.insert(text.find("name = \"notes\"") + std::string("name = \"notes\"\n").size(), "require_policy = true\n");
  return text;
}

inline Result<std::shared_ptr<Database>> open_db(const std::string& path, const std::string& extra = "") {
  ORV_ASSIGN(Config c, Config::from_toml(db_config(path, extra)));
  return Database::open(std::move(c));
}

// Opens the database at `path`, runs each statement of `setup` in
// autocommit and begins a write session on it. Answers what failed
// ("open: ...", "<statement>: ...", "begin: ..."), empty when all went
// through.
inline std::string open_and_begin(const std::string& path, const std::string& extra,
                                  const std::vector<std::string>& setup, std::shared_ptr<Database>& db,
                                  std::unique_ptr<WriteSession>& session) {
  auto opened = open_db(path, extra);
  if (!opened.ok()) return "open: " + opened.error().display();
  db = *opened;
  for (const std::string& s : setup) {
    auto r = db->query_without_context(s, {});
    if (!r.ok()) return s + ": " + r.error().display();
  }
  auto begun = db->begin_without_context();
  if (!begun.ok()) return "begin: " + begun.error().display();
  session = std::move(*begun);
  return "";
}

#define HANDLE_ASSERT_OK(expr)                                    \
  do {                                                            \
    auto&& r_ = (expr);                                           \
    ASSERT_TRUE(r_.ok()) << #expr << ": " << r_.error().display(); \
  } while (0)

// SELECT * FROM <table> WHERE id = ?1 with the id as parameter.
inline CompiledPlan point_plan(const Schema& schema, uint32_t table) {
  return PlanBuilder(schema).params({ColumnType::Int64}).select(
      SelectBuilder(table).pk_point({param_key(0)}).columns({0, 1}).build());
}

// A distinct plan per n: SELECT id FROM items WHERE qty = n.
inline CompiledPlan nth_plan(const Schema& schema, uint32_t table, int64_t n) {
  return PlanBuilder(schema).select(
      SelectBuilder(table).filter(col_cmp_const(Op::Eq, 1, Value::integer(n))).columns({0}).build());
}

}  // namespace orvane::testing
