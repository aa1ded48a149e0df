// The DDL sub-parsers and the parser operations they share. Each reads from
// and advances a Parser (sql/parser/parser.h) positioned just after the words
// that selected it, and returns its DdlStatement or a Parse error at the
// offending token (the text length once the tokens are used up). The
// end-of-statement test (one optional `;`, then nothing) belongs to
// parse_ddl (sql/parser/ddl.h), the one caller outside this group. None of
// them recurses except through the Parser's guarded expression and query
// parsers, so hostile nesting cannot exhaust the stack here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/ddl_ast.h"
#include "sql/parser/parser.h"
#include "types/result.h"
#include "types/expr/utf8.h"

namespace orvane::sql::ddl {

// ---- shared operations ----

// `(` name { `,` name } `)`: "expected (", "expected column name", "expected )".
Result<std::vector<std::string>> column_list(Parser& p);
// Called just after BEGIN: the statements up to the matching END, trimmed and
// without trailing `;`; END is stepped over.
Result<std::string> trigger_body_text(Parser& p);
// ALL, SELECT, INSERT, UPDATE or DELETE.
Result<PolicyCommand> policy_command(Parser& p);
// The plain word DEFERRABLE.
bool is_deferrable_word(const Token* token);
// The source between two offsets without surrounding Unicode white space;
// none when nothing remains.
std::optional<std::string> trimmed_source_text(const Parser& p, uint64_t from, uint64_t to);
// [IF NOT EXISTS] and [IF EXISTS]; the flag says whether it was written.
Result<bool> if_not_exists(Parser& p);
Result<bool> if_exists(Parser& p);

// ---- column definitions (CREATE TABLE, ALTER TABLE ADD COLUMN) ----

struct ColumnTypeInfo {
  std::optional<std::string> declared;
  ColumnType type = ColumnType::Any;
  Affinity affinity = Affinity::Blob;
};
Result<ColumnTypeInfo> column_type(Parser& p);
// The optional ON CONFLICT after NOT NULL, UNIQUE and PRIMARY KEY; only ABORT
// is accepted. `label` names the constraint ("a UNIQUE constraint").
Status conflict_clause(Parser& p, std::string_view label);
// After the word COLLATE.
Result<Collation> collate_clause(Parser& p);
// At the keyword AS.
Result<GeneratedClause> generated_clause(Parser& p);
// After the word REFERENCES.
Result<ForeignKeyClause> references_clause(Parser& p, std::vector<std::string> columns,
                                           std::optional<std::string> name);
// A constant literal, optionally signed and parenthesised.
Result<Value> literal_default(Parser& p);

// ---- statement forms ----

Result<DdlStatement> create_table(Parser& p);                // after CREATE TABLE
Result<DdlStatement> alter_table(Parser& p);                 // after ALTER
Result<DdlStatement> create_index(Parser& p, bool unique);   // after CREATE [UNIQUE] INDEX
Result<DdlStatement> create_view(Parser& p);                 // after CREATE VIEW
Result<DdlStatement> drop_table(Parser& p);                  // after DROP TABLE
Result<DdlStatement> drop_index(Parser& p);                  // after DROP INDEX
Result<DdlStatement> drop_view(Parser& p);                   // after DROP VIEW
Result<DdlStatement> drop_trigger(Parser& p);                // after DROP TRIGGER
Result<DdlStatement> drop_policy(Parser& p);                 // after DROP
Result<DdlStatement> create_trigger(Parser& p);              // after CREATE TRIGGER
Result<std::vector<std::string>> procedure_args(Parser& p);  // after the procedure name
Result<DdlStatement> create_policy(Parser& p);               // after CREATE
Result<DdlStatement> create_virtual_table(Parser& p);        // after CREATE VIRTUAL TABLE
Result<DdlStatement> reindex(Parser& p);                     // after REINDEX

}  // namespace orvane::sql::ddl
