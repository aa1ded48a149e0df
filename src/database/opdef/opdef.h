// Room database/opdef: operator definitions and stored spell blobs.
// May use: the handle's spell-blob cache, stored functions and the layers
// below.
//
// Operator definitions and stored spell blobs: the operator table and the
// macro list a compile context takes from the "op" records, and the fetch of
// a stored function's blob by hash through the handle's spell-blob cache.
//
//   ORV_ASSIGN(auto defs, opdef::load_operator_defs(db, reader));
//   env.operators.ops = defs.operators;   // kinds in the parser's bits
//
// The cache maps a blob hash to its compiled procedure; since a hash names
// its content an entry never goes stale, so entries are added and never
// removed. Lookups take the read lock, insertions the write lock; two
// threads loading one hash may both decode it and the later insertion
// replaces the earlier with an equal value.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "spell/ir/proc.h"
#include "sql/parser/parser.h"
#include "types/result.h"

namespace orvane {
class Database;
class SnapshotReader;
}  // namespace orvane

namespace orvane::opdef {

class SpellBlobCache {
 public:
  std::optional<spell::ProcHandle> find(const std::array<uint8_t, 32>& hash) const;
  void insert(const std::array<uint8_t, 32>& hash, spell::ProcHandle proc);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::array<uint8_t, 32>, spell::ProcHandle> entries_;
};

std::shared_ptr<SpellBlobCache> new_spell_blob_cache();

// The stored function blob named `hash`: none when no "funch" record holds
// it; Corrupt when its bytes do not hash to `hash` or its code reaches the
// database; the decoder's errors as they are.
Result<std::optional<spell::ProcHandle>> load_spell_blob(const Database& db, const SnapshotReader& reader,
                                                         std::span<const uint8_t, 32> hash);

struct OperatorDefs {
  // Name and kind per operator in key order, a later entry of the same name
  // replacing an earlier; kinds are in the parser's bits (see below).
  std::vector<sql::OperatorEntry> operators;
  std::vector<std::pair<std::string, spell::ProcHandle>> macros;
};

// A stored kind byte as the parser reads it. Stored kinds 0 to 3 say with
// bit 1 that the operator has NO left operand, the parser's bit 1 says it
// HAS one; 4 (a statement operator) is the same in both.
uint8_t parser_operator_kind(uint8_t stored_kind);

// Every well-formed "op" record with its blob; an operator whose blob is
// missing fails the whole load (Corrupt ":{}: names a spell blob that is
// missing").
Result<OperatorDefs> load_operator_defs(const Database& db, const SnapshotReader& reader);

// The parser's macro expander over an operator-macro list: runs the
// operator's function on its operand texts; the Text it returns is the SQL.
std::shared_ptr<const sql::OperatorCatalog> macro_catalog(std::vector<std::pair<std::string, spell::ProcHandle>> macros);

}  // namespace orvane::opdef
