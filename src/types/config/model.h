// The workload-model document: the TOML text that declares how a database
// is used (archetype, table roles and access patterns, derived structures,
// weighted statements, collaborative-edit sections), its raw records as read
// and the validated ModelDoc.
//
//   ORV_ASSIGN(ModelDoc m, ModelDoc::from_toml(text));
//
// Pure and safe from any thread. Every failure is EngineError::Unsupported;
// nothing of a refused document is kept. Names are not checked against any
// schema.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace orvane {

// ---- Raw records (shape and kinds only) -------------------------------------

struct RawModelAccess {
  std::string kind;
  std::vector<std::string> columns;
  std::optional<double> weight;
};

struct RawModelTable {
  std::string name;
  std::optional<std::string> role;
  std::optional<std::string> read_write;
  std::vector<RawModelAccess> access;
};

struct RawDerived {
  std::string name;
  std::string kind;
  std::string source;
  std::vector<std::string> group_by;
};

struct RawStatement {
  std::string sql;
  std::optional<uint64_t> weight;
};

struct RawSection {
  std::string table;
  std::string key_column;
  std::optional<uint64_t> feedback_deadline_ms;
  std::optional<uint64_t> heartbeat_ms;
  std::optional<uint32_t> max_editors;
};

struct RawModel {
  std::optional<std::string> name;
  std::optional<std::string> archetype;
  std::optional<std::string> description;
  std::vector<RawModelTable> table;
  std::vector<RawDerived> derived;
  std::vector<RawStatement> statement;
  std::vector<RawSection> section;
};

struct RawDoc {
  RawModel model;
};

// ---- The validated model -------------------------------------------------------

enum class Archetype : uint8_t { Oltp = 0, StarOlap = 1, GraphTraversal = 2, VectorRag = 3, Routing = 4, Sqlite3General = 5 };
enum class TableRole : uint8_t { Fact = 0, Dimension = 1, Edge = 2, Embedding = 3, Document = 4, Log = 5, Queue = 6, Generic = 7 };
enum class ReadWrite : uint8_t { ReadHeavy = 0, WriteHeavy = 1, Balanced = 2 };
enum class AccessKind : uint8_t { FilterEq = 0, FilterRange = 1, JoinKey = 2, OrderBy = 3, Point = 4, Traverse = 5, Knn = 6 };
enum class DerivedKind : uint8_t { ReverseEdge = 0, Counter = 1 };

// The document text of an archetype ("oltp", "star-olap", ...).
std::string_view archetype_name(Archetype a);

struct ModelAccess {
  std::vector<std::string> columns;
  double weight = 1.0;
  AccessKind kind = AccessKind::Point;
};

struct ModelTable {
  std::string name;
  std::optional<TableRole> role;
  std::optional<ReadWrite> read_write;
  std::vector<ModelAccess> accesses;
};

struct ModelDerived {
  std::string name;
  DerivedKind kind = DerivedKind::ReverseEdge;
  std::string source;
  std::vector<std::string> group_by;
};

struct ModelStatement {
  std::string sql;
  uint64_t weight = 1;
};

struct ModelSection {
  std::string table;
  std::string key_column;
  uint64_t feedback_deadline_ms = 1000;
  uint64_t heartbeat_ms = 12000;
  uint32_t max_editors = 32;
};

struct ModelDoc {
  std::optional<std::string> name;
  std::optional<Archetype> archetype;
  std::optional<std::string> description;
  std::vector<ModelTable> tables;
  std::vector<ModelDerived> derived;
  std::vector<ModelStatement> statements;
  std::vector<ModelSection> sections;

  static Result<ModelDoc> from_toml(std::string_view text);
};

namespace config {
// Reads the document into its raw records; a failure is Unsupported
// "model parse error: {}" with the rendered refusal.
Result<RawDoc> read_raw_model(std::string_view text);
}  // namespace config

}  // namespace orvane
