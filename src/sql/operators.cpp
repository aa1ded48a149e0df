/*
 * Registers an operator by name, first erasing existing entries of that name so the newest
 * replaces them.
 */
#include <algorithm>

#include "sql/parser/parser.h"

namespace orvane::sql {

void register_operator(std::vector<OperatorEntry>& ops, std::string name, uint8_t kind) {
  std::erase_if(ops, [&](const OperatorEntry& e) { return e.name == name; });
  ops.push_back(OperatorEntry{std::move(name), kind});
}

}  // namespace orvane::sql
