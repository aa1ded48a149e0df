// A native database for the catalog-emulation tests: opened from a small
// configuration document whose one table is hidden from the listings, with
// DDL applied through the schema applier and other statements through the
// query road; answers rendered as text lines for comparison with sqlite3.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "database/ddl/ddl_apply.h"
#include "database/handle/lib.h"
#include "database/catalog/pragma.h"
#include "sql/parser/ddl.h"
#include "support/open_db.h"

namespace orvane::pragma_test {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/orvane-pragma-XXXXXX";
    if (char* p = ::mkdtemp(tmpl)) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::shared_ptr<Database> open_db(const TempDir& dir) {
  const std::string doc = "[database]\npath = \"" + dir.file("p.orvane") +
                          "\"\nsize_mb = 8\nmax_readers = 16\ndurability = \"none\"\n"
                          "[[table]]\nname = \"_orvane_seed\"\nprimary_key = [\"id\"]\n"
                          "[[table.column]]\nname = \"id\"\ntype = \"int64\"\n";
  return testing::open_from_toml(doc);
}

// DDL through the schema applier, anything else through the query road.
inline Status run_sql(Database& db, std::string_view sql) {
  ORV_ASSIGN(auto ddl, sql::parse_ddl(sql));
  if (ddl) {
    ORV_TRY(ddl_apply::apply_ddl_autocommit(db.engine(), DdlContext{}, std::move(*ddl)));
    return ok_status();
  }
  ORV_TRY(db.query_without_context(sql, {}));
  return ok_status();
}

inline void run_all(Database& db, const std::vector<std::string>& statements) {
  for (const std::string& s : statements) {
    Status st = run_sql(db, s);
    ASSERT_TRUE(st.ok()) << s << ": " << st.error().display();
  }
}

inline std::string render(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return "n";
    case ValueKind::Int: return "i:" + std::to_string(v.as_int());
    case ValueKind::Text: return "t:" + v.as_text();
    default: return "?" + v.debug_string();
  }
}

// One row a line: values joined by "|".
inline std::vector<std::string> render_rows(const std::vector<ValueList>& rows) {
  std::vector<std::string> out;
  for (const ValueList& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + render(row[i]);
    out.push_back(line);
  }
  return out;
}

// The same rendering in Python, for the oracle scripts.
inline constexpr const char* kPyRender = R"PY(
def render(v):
    if v is None: return 'n'
    if isinstance(v, int): return 'i:%d' % v
    return 't:' + str(v)
def render_row(r): return '|'.join(render(v) for v in r)
)PY";

#define PRAGMA_ASSERT_OK(expr)                                    \
  do {                                                            \
    auto&& r_ = (expr);                                           \
    ASSERT_TRUE(r_.ok()) << #expr << ": " << r_.error().display(); \
  } while (0)

}  // namespace orvane::pragma_test
