// The oracle tests (Python's sqlite3 and blake3 packages) run through the
// interpreter CMake configured as ORVANE_TEST_PYTHON. Without one they fail
// rather than skip, so a build that cannot check against the oracle says so.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace orvane {

inline constexpr const char* kNoOraclePython =
    "no Python interpreter for the oracle tests: configure ORVANE_TEST_PYTHON, or create the project's .venv "
    "(make setup)";

// A folder for one oracle run's script and files, private to this process:
// several build folders (and ctest -j) run the same test binaries at once.
inline std::string oracle_dir(const std::string& tag) {
  const std::string dir = ::testing::TempDir() + "/orvane_" + tag + "_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace orvane
