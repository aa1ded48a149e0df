// Row shaping: generated columns and affinity, applied to a row before it is
// validated against the schema bundle and encoded.
#include <cmath>

#include "types/expr/codec.h"
#include "types/schema/schema.h"

namespace orvane {

namespace {

// column_is_convertible for the row shapers below, which ask it of every
// column of every row written: a call to the exported function from inside
// the shared library cannot be taken inline (it could be interposed).
inline bool convertible(const ColumnDef& c) {
  if (c.affinity == Affinity::Blob) return false;
  if (c.column_type == ColumnType::Any) return true;
  return c.decl.has_value() && (c.column_type == ColumnType::Int64 || c.column_type == ColumnType::Float64 ||
                                c.column_type == ColumnType::Text);
}

// TableDef::coerces, for coerce_value in line as convertible is.
inline bool coerces_value(const ColumnDef& c, const Value& v) {
  return convertible(c) && !affinity_keeps(c.affinity, v);
}

}  // namespace

bool column_is_convertible(const ColumnDef& c) { return convertible(c); }

Status TableDef::compute_generated(std::vector<Value>& row) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    const ColumnDef& c = columns[i];
    if (!c.generated) continue;
    if (i >= row.size()) return ok_status();
    // No parameters and no host: generated programs are verified never to
    // reach either.
    ORV_ASSIGN(Value v, c.generated->program.eval(row, {}, nullptr));
    if (c.column_type == ColumnType::Int64 && v.is(ValueKind::Bool)) v = Value::integer(v.as_bool() ? 1 : 0);
    if (c.column_type == ColumnType::Float64 && v.is(ValueKind::Int))
      v = Value::real(static_cast<double>(v.as_int()));
    if (convertible(c)) v = apply_affinity(c.affinity, std::move(v));
    row[i] = std::move(v);
  }
  return ok_status();
}

void TableDef::coerce_row(std::vector<Value>& row) const {
  // Most values of a row read back from its table already have their
  // column's form, and an UPDATE coerces the whole row: those kept are not
  // moved in and out of apply_affinity.
  size_t n = std::min(columns.size(), row.size());
  for (size_t i = 0; i < n; ++i) coerce_value(i, row[i]);
}

void TableDef::coerce_value(size_t column, Value& v) const {
  const ColumnDef& c = columns[column];
  if (coerces_value(c, v)) v = apply_affinity(c.affinity, std::move(v));
}

bool TableDef::coerces(size_t column, const Value& v) const { return coerces_value(columns[column], v); }

bool TableDef::row_needs_coercion(std::span<const Value> row) const {
  size_t n = std::min(columns.size(), row.size());
  for (size_t i = 0; i < n; ++i) {
    if (!convertible(columns[i])) continue;
    ValueKind k = row[i].kind();
    switch (columns[i].affinity) {
      case Affinity::Real:
        // -0.0 is stored as 0.0, as an UPDATE leaves it: a row inserted
        // and the same row updated must read back alike.
        if (k == ValueKind::Int || k == ValueKind::Text) return true;
        if (k == ValueKind::Float && !affinity_keeps(Affinity::Real, row[i])) return true;
        break;
      case Affinity::Text:
        if (k == ValueKind::Int || k == ValueKind::Float) return true;
        break;
      case Affinity::Integer:
      case Affinity::Numeric:
        if (k == ValueKind::Text || k == ValueKind::Float) return true;
        break;
      case Affinity::Blob:
        break;
    }
  }
  return false;
}

}  // namespace orvane
