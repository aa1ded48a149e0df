// DDL application: applying parsed schema statements to an engine, and the
// compilers the SQL layer installs into an engine, which turn the CHECK,
// partial-index predicate and key-expression texts a schema stores into the
// programs the engine runs on every row write. The compilers are free of
// mutable state, so any number of threads may call them at once.
#pragma once

#include <memory>
#include <span>

#include "core/engine/schema_bundle.h"
#include "types/blake3.h"
#include "types/result.h"
#include "types/schema/schema.h"

namespace orvane {

// One entry per table in each list, in table order (tombstones get empty
// entries); the first text that does not compile ends the call with a Schema
// error naming the table (and the column for a CHECK).
Result<BundlePrograms> compile_schema_programs(std::span<const TableDef> tables);

// Compiles every schema it is given afresh.
class PlainSchemaCompiler final : public CheckCompiler {
 public:
  Result<BundlePrograms> compile(std::span<const TableDef> tables) const override;
};

// Holds the programs of one schema, compiled once, and hands out copies of
// them while the schema it is asked about encodes to the same bytes; any
// other schema is compiled afresh. The held set never changes.
class CachingSchemaCompiler final : public CheckCompiler {
 public:
  // `tables` is the schema `programs` were compiled from.
  CachingSchemaCompiler(std::span<const TableDef> tables, BundlePrograms programs);
  Result<BundlePrograms> compile(std::span<const TableDef> tables) const override;

 private:
  Blake3Digest hash_;
  BundlePrograms programs_;
};

}  // namespace orvane
