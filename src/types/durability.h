// The durability mode of a database file, shared by the configuration
// reader and the shared-file layer. Stored as one byte in the file header;
// the numbers are part of the file format.
#pragma once

#include <cstdint>

namespace orvane {

enum class Durability : uint8_t { None = 0, Commit = 1, Async = 2, Wal = 3 };

}  // namespace orvane
