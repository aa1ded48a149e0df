// The schema catalog: the canonical bytes a Schema is stored as, and its hash.
//
// Interface (declared on Schema in schema.h):
//   Schema::encode()          canonical bytes, always format 18; infallible
//   Schema::decode(bytes)     formats 9..18; Corrupt on any damage; validates
//   Schema::canonical_hash()  BLAKE3 (unkeyed, 32 bytes) of encode()
//   read_schema_text / read_schema_u16 / truncated_schema_error
// All pure; safe from any thread. Nothing partly decoded survives a failure.
//
// The format is stored in database files and read by every later build:
// never change a byte of it. Integers are little-endian and unsigned.
//   text     = u32 length L (L <= 1048576), then L bytes of UTF-8
//   opt text = tag u8 (0 absent, 1 present) [+ text]
//   flag     = u8, 0 or 1
//   value    = the value wire form (one value)
//   program  = an expression program in its binary form (types/expr/program.h),
//              read with ExprProgram::decode, which also verifies it
//
// Catalog:
//   | off | size | field        | check                                          |
//   |-----|------|--------------|------------------------------------------------|
//   | 0   | 1    | version      | 9..18 ("unknown schema version N (...)")        |
//   | 1   | 4    | slot count   | <= 4096 ("table count out of range")            |
//   | 5   | var  | table entries, slot 0 first, tombstones included               |
//
// Table entry:
//   | field            | encoding                   | since | refusal                       |
//   |------------------|----------------------------|-------|-------------------------------|
//   | id               | u32                        | 9     | (validation: dense ids)        |
//   | dead             | flag                       | 9     | bad table dead flag            |
//   | kind             | u8: 0 plain, 1 fts         | 9     | bad table kind tag             |
//   |  tokenizer (fts) | u8: 0 unicode61, 1 ascii   | 9     | bad fts tokenizer tag          |
//   |  module (fts)    | u8: 0 fts5, 1 fts4         | 18    | bad fts module tag (older: fts5)|
//   | implicit_rowid   | flag                       | 9     | bad implicit_rowid flag        |
//   | autoincrement    | flag                       | 9     | bad autoincrement flag         |
//   | name             | text                       | 9     |                               |
//   | column count     | u16 <= 1024                | 9     | column count out of range      |
//   | columns          | column entries             | 9     |                               |
//   | pk count         | u16 <= column count        | 9     | pk count out of range          |
//   | primary key      | u16 ordinals               | 9     |                               |
//   | index count      | u16 <= 32                  | 9     | index count out of range       |
//   | indexes          | index entries              | 9     |                               |
//   | fk count         | u16 <= 1024                | 12    | foreign key count out of range |
//   | foreign keys     | fk entries                 | 12    | (older: none)                  |
//
// Column entry:
//   | name | text |
//   | column_type  | u8 1..7                 | bad column type                  |
//   | nullable     | u8, lowest bit only     |                                  |
//   | collation    | u8 0..2                 | bad column collation tag         |
//   | affinity     | u8 1..5                 | bad column affinity tag          |
//   | decl         | opt text                | bad column decl tag              |
//   | default      | u8 tag 0..6 + payload   | bad default tag                  |
//   |              |  0 none, 1 literal (value), 2 now(), 3 CURRENT_TIMESTAMP, |
//   |              |  4 CURRENT_DATE, 5 CURRENT_TIME, 6 expr (text, program)    |
//   | default_text | opt text                | bad default-text tag             |
//   | check        | opt text                | bad check tag                    |
//   | generated    | u8 0/1 [+ text, kind u8 0 virtual 1 stored, program]       |
//   |              | bad generated tag / bad generated kind tag                 |
// The unique/indexed column flags are not stored; the reader sets them from
// the table's one-key-part indexes whose ordinal is a column.
//
// Index entry:
//   | unique          | flag                         | 9  | bad index unique tag            |
//   | key-part count  | u16 <= 1024                  | 9  | index column count out of range |
//   | columns         | u16 ordinals (0xFFFF: expr)  | 9  |                                 |
//   | predicate       | opt text                     | 10 | bad index predicate tag         |
//   | name            | opt text                     | 11 | bad index name tag              |
//   | expr count      | u16, 0 or key-part count     | 13 | index expression list length... |
//   | expressions     | opt texts                    | 13 | bad index expression tag        |
//   | collation count | u16, 0 or key-part count     | 14 | index collation list length...  |
//   | collations      | u8: 0 none, else collation+1 | 14 | bad index collation tag (> 3)   |
//
// Foreign-key entry (since 12):
//   | child count     | u16 1..1024                  | fk column count out of range             |
//   | columns         | u16 ordinals                 |                                          |
//   | parent_table    | text                         |                                          |
//   | parent count    | u16, 0 or child count        | fk parent column count differs from child|
//   | parent_columns  | texts                        |                                          |
//   | on_delete       | u8 0..4                      | bad fk ON DELETE action                  |
//   | on_update       | u8 0..4                      | bad fk ON UPDATE action                  |
//   | deferred        | flag                         | bad fk deferred flag                     |
//   | name            | opt text                     | bad fk name tag                          |
//
// Versions: 9 base; 10 index predicate; 11 index name; 12 foreign keys;
// 13 index expressions; 14 index collations; 15-17 as 14; 18 fts module.
// After the last slot any byte left is "trailing bytes in schema"; then the
// result is validated and a validation failure becomes
// Corrupt "schema bytes invalid: <message>".
#pragma once

#include "types/schema/schema.h"
