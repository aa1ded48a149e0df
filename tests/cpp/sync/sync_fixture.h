// Two (or three) empty databases in a temporary folder, with SQL helpers
// that render rows as text so that expectations read as tables.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "database/sync/sync.h"
#include "types/config/config.h"

namespace orvane::synctest {

// Binding with auto&& evaluates expr once and keeps a temporary alive for the failure message.
// ASSERT_TRUE returns from the enclosing function, so this works only in functions that return
// void.
#define SYNC_OK(expr)                                          \
  do {                                                         \
    auto&& r_ = (expr);                                        \
    ASSERT_TRUE(r_.ok()) << #expr << ": " << r_.error().display(); \
  } while (0)

#define SYNC_CAT2(a, b) a##b
#define SYNC_CAT(a, b) SYNC_CAT2(a, b)
// Not wrapped in do/while, because lhs may declare a variable that has to outlive the macro. It
// therefore needs a braced block around it, and two uses on one line would declare the same name
// twice.
#define SYNC_ASSIGN(lhs, expr)                                                              \
  auto SYNC_CAT(r_, __LINE__) = (expr);                                                     \
  ASSERT_TRUE(SYNC_CAT(r_, __LINE__).ok()) << #expr << ": " << SYNC_CAT(r_, __LINE__).error().display(); \
  lhs = std::move(SYNC_CAT(r_, __LINE__)).value()

template <typename R>
void expect_refused(const R& r, ErrorKind kind, const std::string& text) {
  // Leaves the helper before error() is read from a successful result. The calling test carries on
  // after the recorded failure.
  ASSERT_FALSE(r.ok()) << "expected: " << text;
  EXPECT_EQ(r.error().kind(), kind) << r.error().display();
  EXPECT_EQ(r.error().display(), text);
}

template <typename T>
Status as_status(Result<T> r) {
  if (!r.ok()) return r.take_error();
  return ok_status();
}

class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/orvane-sync-XXXXXX";
    // mkdtemp fills in the template in place, hence the writable array. On failure path_ stays
    // empty, which the destructor takes as nothing to remove.
    if (char* p = ::mkdtemp(tmpl)) path_ = p;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::shared_ptr<Database> open_named(const TempFolder& dir, const std::string& name,
                                            const std::string& extra = "") {
  // extra lands after the [database] keys, so bare keys in it extend that section, while a header
  // of its own starts another one.
  auto config = Config::from_toml("[database]\npath = \"" + dir.file(name + ".data") +
                                  "\"\nsize_mb = 16\ndurability = \"none\"\n" + extra);
  EXPECT_TRUE(config.ok()) << config.error().display();
  if (!config.ok()) return nullptr;
  auto db = Database::open(std::move(*config));
  EXPECT_TRUE(db.ok()) << db.error().display();
  return db.ok() ? *db : nullptr;
}

inline std::string render(const Value& v) {
  if (v.is(ValueKind::Text)) return v.as_text();
  return v.to_sql_literal();
}

// The rows of a SELECT as "1:a|2:b"; "error: ..." when it fails.
inline std::string dump(Database& db, const std::string& sql) {
  auto r = db.query_without_context(sql, {});
  if (!r.ok()) return "error: " + r.error().display();
  std::string out;
  for (const ValueList& row : r->rows) {
    if (!out.empty()) out += "|";
    for (size_t i = 0; i < row.size(); ++i) out += (i ? ":" : "") + render(row[i]);
  }
  return out;
}

inline void exec(Database& db, const std::string& sql) {
  auto r = db.query_without_context(sql, {});
  ASSERT_TRUE(r.ok()) << sql << ": " << r.error().display();
}

class SyncPair : public ::testing::Test {
 protected:
  void SetUp() override {
    local = open_named(*folder, "local");
    upstream = open_named(*folder, "upstream");
    ASSERT_TRUE(local && upstream);
  }
  // Two new empty databases in a new folder.
  void fresh() {
    // Both handles are released first, because replacing folder deletes the old directory and the
    // database files in it.
    local.reset();
    upstream.reset();
    folder = std::make_unique<TempFolder>();
    SetUp();
  }
  sync::SyncPeers peers(sync::SyncResolve resolve = sync::SyncResolve::UpstreamWins, uint64_t link = 1) {
    // The peers borrow raw pointers, so they must not be used after fresh() or after the fixture
    // ends.
    return sync::SyncPeers{local.get(), upstream.get(), link, resolve};
  }
  std::string rows_of(Database& db, const std::string& table = "t") {
    return dump(db, "SELECT * FROM \"" + table + "\" ORDER BY 1");
  }

  // Declared before the databases so that it is destroyed after them: members go in reverse order,
  // and the files are closed before their folder is removed.
  std::unique_ptr<TempFolder> folder = std::make_unique<TempFolder>();
  std::shared_ptr<Database> local;
  std::shared_ptr<Database> upstream;
  const std::vector<std::string> t{"t"};
};

}  // namespace orvane::synctest
