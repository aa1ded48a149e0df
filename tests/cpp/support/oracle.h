// The oracle tests (Python's sqlite3 and blake3 packages) run through the
// interpreter CMake configured as ORVANE_TEST_PYTHON. Without one they fail
// rather than skip, so a build that cannot check against the oracle says so.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace orvane {

inline constexpr const char* kNoOraclePython =
    "no Python interpreter for the oracle tests: configure ORVANE_TEST_PYTHON, or create the project's .venv "
    "(make setup)";

// A folder of this test process's own for the oracle's scripts and files, so
// test binaries run in parallel never read each other's.
inline std::string oracle_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path dir = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
                              ("orvane_oracle_" + std::to_string(::getpid()));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir.string();
}

}  // namespace orvane
