// Trigger records: one system record per trigger, raw key "trigger/" + the
// name as written (no namespace/NUL form), so every trigger lies in the key
// range ["trigger/", "trigger0"). The record keeps the definition as written
// plus what was resolved at CREATE TRIGGER: the table id, the UPDATE OF
// ordinals and the procedure blob's hash.
//
// Value ("OTRG", format 1), little-endian; fixed offsets up to the ordinals,
// then each field follows the previous one:
//
//   offset  size    field
//   0       4       magic "OTRG"
//   4       2       format, 1
//   6       4       table id
//   10      1       timing: 0 Before, 1 After
//   11      1       event: 0 Insert, 1 Update, 2 Delete
//   12      2       n, the number of UPDATE OF ordinals
//   14      2n      ordinals (u16), as written, duplicates kept
//   14+2n   4 + L   name: u32 L, L bytes UTF-8
//   …       1       WHEN tag: 0 none, 1 a text follows
//   …       4 + W   WHEN text (u32 W, bytes), only with tag 1
//   …       1       body tag: 0 statements, 1 procedure
//   …       4 + S   tag 0: statement text; the record ends
//   …       4 + P   tag 1: procedure name
//   …       32      tag 1: procedure blob hash
//   …       2       tag 1: m, the number of arguments
//   …       …       tag 1: m × (u32 A, A bytes of argument text); the end
//
// Decoding checks the bytes only (Corrupt "trigger record: …"); relations
// between fields (a table that is gone, a hash nothing stores) are judged by
// the DDL and the catalog build.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "database/exec/row_hooks.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane::trigger {

inline constexpr uint16_t kTriggerFormat = 1;
inline constexpr std::string_view kRecordPrefix = "trigger/";
inline constexpr std::string_view kRecordRangeEnd = "trigger0";

// The executor fires by these, so it owns them.
using exec::TriggerEvent;
using exec::TriggerTiming;

struct StatementsBody {
  std::string text;
  friend bool operator==(const StatementsBody&, const StatementsBody&) = default;
};
struct ProcedureBody {
  std::string proc_name;
  std::array<uint8_t, 32> proc_hash{};
  std::vector<std::string> args;
  friend bool operator==(const ProcedureBody&, const ProcedureBody&) = default;
};
using TriggerBody = std::variant<StatementsBody, ProcedureBody>;

struct TriggerRecord {
  std::string name;
  uint32_t table_id = 0;
  TriggerTiming timing = TriggerTiming::Before;
  TriggerEvent event = TriggerEvent::Insert;
  std::vector<uint16_t> update_of;
  std::optional<std::string> when;
  TriggerBody body;
  friend bool operator==(const TriggerRecord&, const TriggerRecord&) = default;
};

Bytes encode_record(const TriggerRecord& record);
Result<TriggerRecord> decode_record(std::span<const uint8_t> bytes);
inline Result<TriggerRecord> decode_record(std::string_view bytes) {
  return decode_record(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
std::string record_key(std::string_view name);

}  // namespace orvane::trigger
