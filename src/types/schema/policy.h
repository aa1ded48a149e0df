// PolicyRecord: a stored row-level-security policy, the value of its system
// record (the key, laid out by the DDL layer, carries the table and the policy
// name). The encoded bytes also feed the policy digest that ties a prepared
// plan to its policies, so encoding is deterministic: one record, one byte
// string. Pure; safe from any thread.
//
// Value bytes (no header, nothing after the last field):
//   | size        | field                                                     |
//   |-------------|-----------------------------------------------------------|
//   | 1           | command: 0 ALL, 1 SELECT, 2 INSERT, 3 UPDATE, 4 DELETE     |
//   | 1           | permissive: 1 true, 0 false (read: any non-zero is true)  |
//   | 1 (+4 + n)  | using: presence 0/1 (read: non-zero present), u32 n, UTF-8 |
//   | 1 (+4 + n)  | with_check, same form                                      |
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "types/result.h"
#include "types/value.h"

namespace orvane {

enum class PolicyCommand : uint8_t { All = 0, Select = 1, Insert = 2, Update = 3, Delete = 4 };

struct PolicyRecord {
  std::string name;  // from the record's key, not part of the value bytes
  std::optional<std::string> using_text;
  std::optional<std::string> with_check;
  bool permissive = true;
  PolicyCommand command = PolicyCommand::All;

  friend bool operator==(const PolicyRecord&, const PolicyRecord&) = default;

  Bytes encode() const;
  // Every failure is Corrupt; `name` is dropped on failure.
  static Result<PolicyRecord> decode(std::string name, std::span<const uint8_t> bytes);
};

}  // namespace orvane
