// The syntax tree of data-definition statements.
//
// parse_ddl (sql/parser/ddl.h) builds a DdlStatement and moves it to the
// statement paths of the database handle, which apply it to the catalog.
// The tree is plain owned data: every name is held exactly as written (quotes
// removed, case kept) and every expression inside DDL (CHECK, DEFAULT (...),
// generated columns, index keys, partial-index and policy conditions, trigger
// conditions and bodies, view bodies) is held as trimmed source text, to be
// parsed again from text where it is compiled. Safe to move between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "types/fts.h"
#include "types/schema/policy.h"
#include "types/schema/schema.h"
#include "types/value.h"

namespace orvane::sql {

// Referential actions and policy commands are the schema's own enums
// (orvane::FkAction, orvane::PolicyCommand), so a parsed clause carries the
// byte the catalog stores.

struct ForeignKeyClause {
  std::vector<std::string> columns;         // child columns
  std::string parent_table;
  std::vector<std::string> parent_columns;  // empty: the parent's primary key
  std::optional<std::string> name;          // table-level CONSTRAINT name only
  bool deferred = false;                    // DEFERRABLE INITIALLY DEFERRED
  FkAction on_delete = FkAction::NoAction;
  FkAction on_update = FkAction::NoAction;
  friend bool operator==(const ForeignKeyClause&, const ForeignKeyClause&) = default;
};

// A DEFAULT that needs no expression compiler: a constant, or the clock.
struct ColumnDefault {
  enum class Kind : uint8_t { Literal = 0, CurrentTimestamp = 1, CurrentDate = 2, CurrentTime = 3 };
  Kind kind = Kind::Literal;
  Value literal;  // Literal only: Null, Int, Float, Bool, Text or Blob
  friend bool operator==(const ColumnDefault&, const ColumnDefault&) = default;
};

struct GeneratedClause {
  std::string expr;     // the text inside AS ( ... )
  bool stored = false;  // false: VIRTUAL
  friend bool operator==(const GeneratedClause&, const GeneratedClause&) = default;
};

struct ColumnDecl {
  std::string name;
  std::optional<std::string> declared_type;  // words and size as written
  ColumnType column_type = ColumnType::Any;
  Affinity affinity = Affinity::Blob;
  Collation collation = Collation::Binary;
  bool not_null = false;
  bool unique = false;
  bool primary_key = false;
  bool autoincrement = false;
  std::optional<ColumnDefault> default_value;
  std::optional<std::string> default_expr;  // inside DEFAULT ( ... )
  std::optional<std::string> default_text;  // the DEFAULT clause's source
  std::optional<std::string> check;         // several CHECKs: "(a) AND (b)"
  std::optional<GeneratedClause> generated;
  // Set only in ADD COLUMN; CREATE TABLE moves it to the table's list.
  std::optional<ForeignKeyClause> references;
  friend bool operator==(const ColumnDecl&, const ColumnDecl&) = default;
};

struct TriggerEvent {
  struct Insert {
    friend bool operator==(const Insert&, const Insert&) = default;
  };
  struct Update {
    std::vector<std::string> columns;  // empty: any column
    friend bool operator==(const Update&, const Update&) = default;
  };
  struct Delete {
    friend bool operator==(const Delete&, const Delete&) = default;
  };
  std::variant<Insert, Update, Delete> v;
  friend bool operator==(const TriggerEvent&, const TriggerEvent&) = default;
};

struct TriggerBody {
  struct Block {
    std::string text;  // statements between BEGIN and END, trailing `;` removed
    friend bool operator==(const Block&, const Block&) = default;
  };
  struct ExecuteProcedure {
    std::string name;
    std::vector<std::string> args;  // argument source texts
    friend bool operator==(const ExecuteProcedure&, const ExecuteProcedure&) = default;
  };
  std::variant<Block, ExecuteProcedure> v;
  friend bool operator==(const TriggerBody&, const TriggerBody&) = default;
};

struct DdlStatement {
  struct CreateTable {
    std::string name;
    bool if_not_exists = false;
    std::vector<ColumnDecl> columns;
    std::vector<std::string> primary_key;  // table-level PRIMARY KEY
    std::vector<std::vector<std::string>> uniques;
    std::vector<std::string> checks;
    // Column-level and table-level, in the order their clauses end.
    std::vector<ForeignKeyClause> foreign_keys;
    bool autoincrement = false;
    friend bool operator==(const CreateTable&, const CreateTable&) = default;
  };
  struct CreateVirtualTable {
    std::string table_name;
    std::vector<std::string> columns;
    FtsTokenizer tokenizer = fts::kUnicode61;
    uint8_t module = 0;  // the module after USING: 0 fts5, 1 fts4
    bool if_not_exists = false;
    friend bool operator==(const CreateVirtualTable&, const CreateVirtualTable&) = default;
  };
  struct DropTable {
    std::string name;
    bool if_exists = false;
    friend bool operator==(const DropTable&, const DropTable&) = default;
  };
  struct RenameTable {
    std::string table;
    std::string new_name;
    friend bool operator==(const RenameTable&, const RenameTable&) = default;
  };
  struct RenameColumn {
    std::string table;
    std::string column;
    std::string new_name;
    friend bool operator==(const RenameColumn&, const RenameColumn&) = default;
  };
  struct AddColumn {
    std::string table;
    ColumnDecl column;
    friend bool operator==(const AddColumn&, const AddColumn&) = default;
  };
  struct DropColumn {
    std::string table;
    std::string column;
    friend bool operator==(const DropColumn&, const DropColumn&) = default;
  };
  struct CreateIndex {
    std::string index_name;
    std::string table;
    std::vector<std::string> columns;  // "" for an expression key part
    // One per key part (none for a column); empty when no part is an expression.
    std::vector<std::optional<std::string>> expressions;
    // One Collation byte per key part, 255 for none; empty when no COLLATE.
    std::vector<uint8_t> collations;
    std::optional<std::string> predicate;  // partial-index WHERE text
    bool unique = false;
    bool if_not_exists = false;
    friend bool operator==(const CreateIndex&, const CreateIndex&) = default;
  };
  struct DropIndex {
    std::string name;
    bool if_exists = false;
    friend bool operator==(const DropIndex&, const DropIndex&) = default;
  };
  struct CreateView {
    std::string view_name;
    std::string body;  // the text of exactly one query
    bool if_not_exists = false;
    friend bool operator==(const CreateView&, const CreateView&) = default;
  };
  struct DropView {
    std::string name;
    bool if_exists = false;
    friend bool operator==(const DropView&, const DropView&) = default;
  };
  struct CreatePolicy {
    std::string policy_name;
    std::string table;
    std::optional<std::string> using_expr;  // USING ( ... )
    std::optional<std::string> with_check;  // WITH CHECK ( ... )
    bool permissive = true;
    PolicyCommand command = PolicyCommand::All;
    friend bool operator==(const CreatePolicy&, const CreatePolicy&) = default;
  };
  struct DropPolicy {
    std::string policy_name;
    std::string table;
    friend bool operator==(const DropPolicy&, const DropPolicy&) = default;
  };
  struct SetRowLevelSecurity {
    std::string table;
    uint8_t mode = 0;  // 0 ENABLE, 1 FORCE, 2 DISABLE
    friend bool operator==(const SetRowLevelSecurity&, const SetRowLevelSecurity&) = default;
  };
  struct CreateTrigger {
    std::string trigger_name;
    std::string table;
    std::optional<std::string> when;  // inside WHEN ( ... )
    TriggerBody body;
    TriggerEvent event;
    bool after = false;  // false: BEFORE, also when no timing word is given
    bool if_not_exists = false;
    friend bool operator==(const CreateTrigger&, const CreateTrigger&) = default;
  };
  struct DropTrigger {
    std::string name;
    bool if_exists = false;
    friend bool operator==(const DropTrigger&, const DropTrigger&) = default;
  };
  struct Analyze {
    std::optional<std::string> target;
    friend bool operator==(const Analyze&, const Analyze&) = default;
  };
  struct Reindex {
    std::optional<std::string> target;
    friend bool operator==(const Reindex&, const Reindex&) = default;
  };

  // The alternative index is the variant number consumers dispatch on; the
  // order never changes.
  using Node = std::variant<CreateTable, CreateVirtualTable, DropTable, RenameTable, RenameColumn,
                            AddColumn, DropColumn, CreateIndex, DropIndex, CreateView, DropView,
                            CreatePolicy, DropPolicy, SetRowLevelSecurity, CreateTrigger,
                            DropTrigger, Analyze, Reindex>;
  Node node;

  size_t variant_index() const { return node.index(); }
  friend bool operator==(const DdlStatement&, const DdlStatement&) = default;
};

}  // namespace orvane::sql
