/*
 * Turns the expression texts held in table definitions into programs, filed by table position and
 * then by column or index position. Both compiler classes end in the same full compile. The
 * caching one first compares a digest of the schema's encoding with the digest taken at
 * construction, and compiles only when they differ.
 */
#include "database/ddl_apply.h"

#include "sql/binder/binder.h"

namespace orvane {
namespace {

// Only the table list is filled in, so the digest depends on the tables and nothing else the
// caller holds. A change that alters the encoding counts as a different schema, even if no
// expression text changed.
Blake3Digest schema_hash(std::span<const TableDef> tables) {
  Schema schema;
  schema.tables = clone_tables(tables);
  const Bytes bytes = schema.encode();
  return blake3(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

Result<BundlePrograms> compile_schema_programs(std::span<const TableDef> tables) {
  BundlePrograms out;
  out.check_programs.resize(tables.size());
  out.partial_programs.resize(tables.size());
  out.key_expr_programs.resize(tables.size());
  for (size_t ti = 0; ti < tables.size(); ++ti) {
    const TableDef& t = tables[ti];
    // The slot stays in place, so positions still match: with table 1 of three dead, table 2's
    // programs remain at index 2.
    if (t.dead) continue;
    auto& checks = out.check_programs[ti];
    checks.resize(t.columns.size());
    for (size_t c = 0; c < t.columns.size(); ++c) {
      if (!t.columns[c].check) continue;
      auto p = sql::compile_check_expr(*t.columns[c].check, t);
      if (!p.ok()) {
        return EngineError::schema("CHECK on `" + t.name + "." + t.columns[c].name +
                                   "` failed to compile: " + p.error().message());
      }
      checks[c] = std::move(*p);
    }
    auto& partial = out.partial_programs[ti];
    partial.resize(t.indexes.size());
    for (size_t i = 0; i < t.indexes.size(); ++i) {
      if (!t.indexes[i].predicate) continue;
      auto p = sql::compile_check_expr(*t.indexes[i].predicate, t);
      if (!p.ok()) {
        return EngineError::schema("partial index predicate on `" + t.name +
                                   "` failed to compile: " + p.error().message());
      }
      partial[i] = std::move(*p);
    }
    auto& keys = out.key_expr_programs[ti];
    keys.resize(t.indexes.size());
    for (size_t i = 0; i < t.indexes.size(); ++i) {
      const IndexDef& ix = t.indexes[i];
      keys[i].resize(ix.columns.size());
      // The expression list may be shorter than the column list. With three columns and one
      // expression, only part 0 can get a program, yet all three slots exist.
      for (size_t part = 0; part < ix.expressions.size() && part < ix.columns.size(); ++part) {
        if (!ix.expressions[part]) continue;
        auto p = sql::compile_table_expr(*ix.expressions[part], t);
        if (!p.ok()) {
          return EngineError::schema("index key expression on `" + t.name +
                                     "` failed to compile: " + p.error().message());
        }
        keys[i][part] = std::move(*p);
      }
    }
  }
  return out;
}

Result<BundlePrograms> PlainSchemaCompiler::compile(std::span<const TableDef> tables) const {
  return compile_schema_programs(tables);
}

CachingSchemaCompiler::CachingSchemaCompiler(std::span<const TableDef> tables, BundlePrograms programs)
    : hash_(schema_hash(tables)), programs_(std::move(programs)) {}

Result<BundlePrograms> CachingSchemaCompiler::compile(std::span<const TableDef> tables) const {
  // A hit still pays for encoding and hashing the schema, but skips compilation.
  if (schema_hash(tables) == hash_) return BundlePrograms(programs_);
  return compile_schema_programs(tables);
}

}  // namespace orvane
