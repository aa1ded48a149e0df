// Operator definitions and the spell-blob fetch.
#include "database/opdef/opdef.h"

#include <cstring>
#include <mutex>

#include "core/engine/read.h"
#include "database/handle/lib.h"
#include "database/handle/plancache.h"
#include "database/spellfn/spellfn.h"
#include "types/blake3.h"
#include "types/expr/utf8.h"

namespace orvane::opdef {

namespace {

// Turns stored operator records into what the parser needs: a table of operator names and kinds,
// and procedures that expand an operator into SQL text. load_operator_defs scans the records and
// gets their blobs from load_spell_blob, which answers from the handle's cache or else reads,
// verifies, decodes and caches. The resulting macro list can be given to macro_catalog, whose
// MacroCatalog runs the matching procedure on the operand texts.
constexpr std::string_view kOpStart{"op\0", 3};
constexpr std::string_view kOpEnd{"op\1", 3};
constexpr uint8_t kOpVersion = 1;
constexpr uint8_t kMaxStoredKind = 4;
// One version byte, one kind byte and a 32-byte blob hash: 1 + 1 + 32 = 34. Bytes after these are
// ignored.
constexpr size_t kOpMinBytes = 34;

// A procedure that carries plans counts at once, even if its code holds none of the three opcodes
// looked for below.
bool reaches_database(const spell::CompiledProc& proc) {
  if (!proc.plans().empty()) return true;
  for (const spell::ProcOp& op : proc.code()) {
    if (op.code == spell::OpCode::DbQuery || op.code == spell::OpCode::DbExec ||
        op.code == spell::OpCode::CursorOpen) {
      return true;
    }
  }
  return false;
}

class MacroCatalog final : public sql::OperatorCatalog {
 public:
  explicit MacroCatalog(std::vector<std::pair<std::string, spell::ProcHandle>> macros) : macros_(std::move(macros)) {}

  Result<std::string> expand(std::string_view name, const std::vector<std::string>& args) const override {
    const spell::CompiledProc* proc = nullptr;
    // The loop runs to the end, so of two macros with one name the later wins, matching the
    // operator table.
    for (const auto& [n, p] : macros_) {
      if (n == name) proc = p.get();
    }
    if (proc == nullptr) return EngineError::unsupported(":" + std::string(name) + ": has no stored definition");
    ValueList values;
    values.reserve(args.size());
    for (const std::string& a : args) values.push_back(Value::text(a));
    ORV_ASSIGN(Value out, spellfn::call_stored_scalar(*proc, values));
    if (out.kind() != Value::Kind::Text) {
      return EngineError::type_mismatch(":" + std::string(name) + ": expanded to " + out.to_text() +
                                        ", not SQL text");
    }
    return std::move(out.as_text_mut());
  }

 private:
  std::vector<std::pair<std::string, spell::ProcHandle>> macros_;
};

}  // namespace

std::shared_ptr<SpellBlobCache> new_spell_blob_cache() { return std::make_shared<SpellBlobCache>(); }

std::optional<spell::ProcHandle> SpellBlobCache::find(const std::array<uint8_t, 32>& hash) const {
  auto lock = expect_plan_cache_lock<std::shared_lock<std::shared_mutex>>(mu_);
  auto it = entries_.find(hash);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void SpellBlobCache::insert(const std::array<uint8_t, 32>& hash, spell::ProcHandle proc) {
  auto lock = expect_plan_cache_lock<std::unique_lock<std::shared_mutex>>(mu_);
  entries_[hash] = std::move(proc);
}

Result<std::optional<spell::ProcHandle>> load_spell_blob(const Database& db, const SnapshotReader& reader,
                                                         std::span<const uint8_t, 32> hash) {
  std::array<uint8_t, 32> key{};
  std::memcpy(key.data(), hash.data(), 32);
  // A hit skips the hash, decode and database checks, because a blob is inserted below only after
  // passing them.
  if (auto hit = db.spell_cache().find(key)) return std::optional<spell::ProcHandle>(std::move(*hit));
  ORV_ASSIGN(std::string record_key,
             system_record_key("funch", std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
  ORV_ASSIGN(auto blob, reader.system_record_get(record_key));
  if (!blob) return std::optional<spell::ProcHandle>();
  // Compared before decoding, so bytes that do not match their key never reach the decoder.
  if (blake3(*blob) != key) return EngineError::corrupt("stored spell blob does not match its hash");
  ORV_ASSIGN(spell::ProcHandle proc,
             spell::decode_proc_blob(std::span(reinterpret_cast<const uint8_t*>(blob->data()), blob->size())));
  if (reaches_database(*proc)) return EngineError::corrupt("stored spell blob contains database operations");
  db.spell_cache().insert(key, proc);
  return std::optional<spell::ProcHandle>(std::move(proc));
}

// The exclusive or flips the left-operand bit. With that bit worth 2, stored 0 becomes 2, 1
// becomes 3, 2 becomes 0 and 3 becomes 1, while 4 passes through.
uint8_t parser_operator_kind(uint8_t stored_kind) {
  return stored_kind < sql::kStatementOperator ? static_cast<uint8_t>(stored_kind ^ sql::kOperatorLeftOperand)
                                               : stored_kind;
}

Result<OperatorDefs> load_operator_defs(const Database& db, const SnapshotReader& reader) {
  ORV_ASSIGN(auto records, reader.system_record_scan(kOpStart, kOpEnd));
  OperatorDefs out;
  for (const auto& [key, value] : records) {
    // Short records and those of another version or an unknown kind are skipped without an error,
    // so a 33-byte value leaves its operator undefined. The size test comes first because the byte
    // reads depend on it.
    if (value.size() < kOpMinBytes || static_cast<uint8_t>(value[0]) != kOpVersion ||
        static_cast<uint8_t>(value[1]) > kMaxStoredKind) {
      continue;
    }
    std::string name = utf8::lossy(std::string_view(key).substr(kOpStart.size()));
    const uint8_t kind = static_cast<uint8_t>(value[1]);
    std::array<uint8_t, 32> hash{};
    std::memcpy(hash.data(), value.data() + 2, 32);
    sql::register_operator(out.operators, name, parser_operator_kind(kind));
    ORV_ASSIGN(auto proc, load_spell_blob(db, reader, hash));
    if (!proc) return EngineError::corrupt(":" + name + ": names a spell blob that is missing");
    // The name is moved last, since registration and the error text above still read it.
    out.macros.emplace_back(std::move(name), std::move(*proc));
  }
  return out;
}

std::shared_ptr<const sql::OperatorCatalog> macro_catalog(
    std::vector<std::pair<std::string, spell::ProcHandle>> macros) {
  return std::make_shared<MacroCatalog>(std::move(macros));
}

}  // namespace orvane::opdef
