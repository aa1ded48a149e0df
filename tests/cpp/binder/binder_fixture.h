// Tables and helpers shared by the binder tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sql/binder/binder.h"
#include "sql/parser/statement.h"

namespace orvane::binder_test {

using namespace orvane::sql;

inline ColumnDef column(std::string name, ColumnType type, Affinity aff, Collation coll = Collation::Binary,
                        bool nullable = true) {
  ColumnDef c;
  c.name = std::move(name);
  c.column_type = type;
  c.affinity = aff;
  c.collation = coll;
  c.nullable = nullable;
  return c;
}

// t: id int64 (key), a int64, b float64, s text NOCASE, d bool, bl blob,
//    an any, ts timestamp, tx text, nn int64 NOT NULL, d2 bool
inline const TableDef& table_t() {
  static const TableDef t = [] {
    TableDef d;
    d.id = 0;
    d.name = "t";
    d.columns = {column("id", ColumnType::Int64, Affinity::Integer),
                 column("a", ColumnType::Int64, Affinity::Integer),
                 column("b", ColumnType::Float64, Affinity::Real),
                 column("s", ColumnType::Text, Affinity::Text, Collation::NoCase),
                 column("d", ColumnType::Bool, Affinity::Integer),
                 column("bl", ColumnType::Blob, Affinity::Blob),
                 column("an", ColumnType::Any, Affinity::Blob),
                 column("ts", ColumnType::Timestamp, Affinity::Integer),
                 column("tx", ColumnType::Text, Affinity::Text),
                 column("nn", ColumnType::Int64, Affinity::Integer, Collation::Binary, false),
                 column("d2", ColumnType::Bool, Affinity::Integer)};
    d.primary_key = {0};
    return d;
  }();
  return t;
}

// u: id int64 (key), name text RTRIM, v float64
inline const TableDef& table_u() {
  static const TableDef t = [] {
    TableDef d;
    d.id = 1;
    d.name = "u";
    d.columns = {column("id", ColumnType::Int64, Affinity::Integer),
                 column("name", ColumnType::Text, Affinity::Text, Collation::Rtrim),
                 column("v", ColumnType::Float64, Affinity::Real)};
    d.primary_key = {0};
    return d;
  }();
  return t;
}

inline Scope two_table_scope() {
  auto s = Scope::make({{"t", &table_t()}, {"u", &table_u()}});
  return std::move(s).value();
}

struct Bound {
  std::string tree;  // bound_debug_string, or the error message
  ColumnType type = ColumnType::None;
  bool ok = false;
  ErrorKind kind = ErrorKind::Bind;
};

// Parses `text` and binds it over `b`.
inline Bound bind_text(Binder& b, const std::string& text) {
  auto parsed = parse_expr_text(text);
  if (!parsed.ok()) return Bound{"parse: " + parsed.error().message(), ColumnType::None, false, parsed.error().kind()};
  auto r = b.bind_expr(parsed->expr);
  if (!r.ok()) return Bound{r.error().message(), ColumnType::None, false, r.error().kind()};
  return Bound{bound_debug_string(r->expr), r->type, true};
}

inline Binder binder_over_t(uint8_t dialect, uint16_t params = 4) {
  Binder b(Scope::for_table(table_t()), params);
  b.dialect = dialect;
  return b;
}

inline std::string program_text(const ExprProgram& p) {
  std::string out;
  for (size_t i = 0; i < p.instrs.size(); ++i) {
    if (i) out += " ";
    out += p.instrs[i].to_string();
  }
  return out;
}

}  // namespace orvane::binder_test
