// Lenses: named pairs (forward, inverse) or triples (forward, rex, inverse)
// of stored functions, verified on probe values before they are registered,
// stored as system records and loaded with their compiled functions for a
// run. May use: the handle's snapshots and system records, stored-function
// records and blobs, and the run bookkeeping's value helpers.
//
// Lens record, system record ("lens", name), version 2 (written), 114
// bytes, integers little-endian:
//
//   offset  size  field
//   0       1     version, 2
//   1       1     class: 0 bijective, 1 residual, 2 lossy
//   2       32    forward blob hash
//   34      32    inverse blob hash
//   66      32    rex blob hash; zeros without rex
//   98      1     residual type code 1..7, 0xFF for none
//   99      3     0, 0, 1 (not interpreted)
//   102     4     samples the verification completed (u32)
//   106     8     schema epoch at creation (u64)
//
// Version 1 (read only), 81 bytes: version, class, forward hash, inverse
// hash, 2 bytes (version 2's 100..101), samples u32, epoch u64, one unread
// byte; no rex and no residual type. Anything else is not a lens.
//
// Functions are named by blob hash, so redefining a function under the same
// name leaves existing lenses as they were. Everything here is safe from
// any thread; create_lens takes the writer lock for its one write.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "spell/interp/scalar.h"
#include "spell/ir/proc.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane {

class Database;

enum class LensClass : uint8_t { Bijective = 0, Residual = 1, Lossy = 2 };

// "bijective", "residual", "lossy", case-sensitive; else Unsupported.
Result<LensClass> parse_lens_class(std::string_view word);
std::string_view lens_class_word(LensClass c);

// Verifies the declared class on the built-in corpus followed by `probes`
// and stores the lens record; the sample count. A residual lens comes with
// `rex` and `residual_type`, the others without.
Result<uint32_t> create_lens(Database& db, std::string_view name, LensClass cls, std::string_view forward,
                             std::optional<std::string_view> rex, std::string_view inverse,
                             std::optional<ColumnType> residual_type, std::span<const Value> probes);

// One registered lens as the listing shows it.
struct LensInfo {
  std::string name;
  LensClass cls = LensClass::Bijective;
  std::string forward_hash;
  std::string inverse_hash;
  std::optional<std::string> rex_hash;        // residual lenses only
  std::optional<ColumnType> residual_type;    // when the record's type byte is 1..7
  uint32_t samples = 0;
  uint64_t schema_epoch = 0;
  bool healthy = false;
};

// Every readable lens record in name byte order; unreadable ones skipped.
Result<std::vector<LensInfo>> lenses(Database& db);

namespace lens {

// A lens loaded for one run: its compiled functions and their hashes.
struct Lens {
  std::string forward_hash;
  std::string inverse_hash;
  std::optional<std::string> rex_hash;
  spell::ProcHandle forward;
  spell::ProcHandle inverse;
  spell::ProcHandle rex;  // null without rex
  LensClass cls = LensClass::Bijective;
};

struct RecordFields {
  LensClass cls = LensClass::Bijective;
  std::array<uint8_t, 32> forward{};
  std::array<uint8_t, 32> inverse{};
  std::array<uint8_t, 32> rex{};
  std::optional<ColumnType> residual_type;
  uint32_t samples = 0;
  uint64_t schema_epoch = 0;
};

// The declared type a value of this kind fits: none for NULL and lists,
// which the type rules of residuals and outputs let through.
std::optional<ColumnType> kind_type(ValueKind k);

// The 114-byte version-2 record.
std::string encode_record(const RecordFields& fields);
// The record's fields when it is an acceptable version 1 or 2; else none.
std::optional<RecordFields> decode_record(std::string_view value);

// The lens stored under `name`, with its compiled functions.
Result<Lens> load_lens(Database& db, std::string_view name);

// The functions a run recorded in its lineage, by their 64-digit hashes:
// what revert and put-back must run, whatever the lens name now holds. A
// non-empty `rex_hash` makes the lens residual. Corrupt for a hash that is
// not 64 lowercase hex digits or names no stored blob.
Result<Lens> load_lens_by_hashes(Database& db, std::string_view forward_hash, std::string_view inverse_hash,
                                 std::string_view rex_hash);

// A lens function run as a scalar over one value, and over two (the
// inverse of a residual lens, over an output and its residual; a caller
// done with the residual hands it over), through a caller kept for a run's
// rows or a probe's values.
Result<Value> call1(spell::ScalarCaller& f, const Value& x);
Result<Value> call2(spell::ScalarCaller& f, const Value& x, Value y);

// A lens's functions as one run calls them, row after row on its thread.
struct LensCallers {
  explicit LensCallers(const Lens& lens);
  spell::ScalarCaller forward;
  spell::ScalarCaller inverse;
  std::optional<spell::ScalarCaller> rex;  // none without rex
};

// Built-in probe corpus 1 (232 values); any other id is refused.
Result<std::vector<Value>> probe_corpus(uint32_t id);

// Why a verification failed; display() gives its text.
struct ProbeFailure {
  enum class Kind : uint8_t { InverseMismatch, Collision, InverseRefuses, ResidualOutsideType, NothingVerified };
  Kind kind = Kind::NothingVerified;
  Value a;  // InverseMismatch x; Collision earlier input; InverseRefuses x; ResidualOutsideType x
  Value b;  // InverseMismatch y; Collision input; InverseRefuses y; ResidualOutsideType r
  Value c;  // InverseMismatch z; Collision image
  std::optional<Value> residual;        // InverseRefuses with a residual
  ColumnType declared = ColumnType::Any;  // ResidualOutsideType
  std::string display() const;
};

// Sample count, or the first failure.
struct ProbeOutcome {
  uint32_t samples = 0;
  std::optional<ProbeFailure> failure;
};

ProbeOutcome probe_pair(const spell::CompiledProc& forward, const spell::CompiledProc& inverse,
                        std::span<const Value> probes);
ProbeOutcome probe_residual(const spell::CompiledProc& forward, const spell::CompiledProc& rex,
                            const spell::CompiledProc& inverse, std::span<const Value> probes,
                            ColumnType residual_type);

}  // namespace lens
}  // namespace orvane
