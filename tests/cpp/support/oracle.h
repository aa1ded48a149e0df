// The oracle tests (Python's sqlite3 and blake3 packages) run through the
// interpreter CMake configured as ORVANE_TEST_PYTHON. Without one they fail
// rather than skip, so a build that cannot check against the oracle says so.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvane {

inline constexpr const char* kNoOraclePython =
    "no Python interpreter for the oracle tests: configure ORVANE_TEST_PYTHON, or create the project's .venv "
    "(make setup)";

// A folder for one oracle run's script and files, private to this process:
// several build folders (and ctest -j) run the same test binaries at once.
// Removed when the process that made them exits: left behind, a later run
// that happens to get the same process id would find an earlier run's files
// (the zip command refuses to update a split archive it finds there).
struct OracleDirs {
  std::vector<std::string> dirs;
  pid_t owner = ::getpid();
  ~OracleDirs() {
    if (::getpid() != owner) return;  // a forked child leaves its parent's files alone
    for (const std::string& d : dirs) {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  }
};

inline std::string oracle_dir(const std::string& tag) {
  static OracleDirs made;
  const std::string dir = ::testing::TempDir() + "/orvane_" + tag + "_" + std::to_string(::getpid());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  made.dirs.push_back(dir);
  return dir;
}

// Writes `script` into `dir`, runs it under the test interpreter as
// `script in_path out_path` and returns the lines it wrote. A script that
// does not run fails the calling test.
inline std::vector<std::string> run_oracle_script(const std::string& dir, const std::string& name,
                                                  const std::string& script, const std::string& in_path,
                                                  const std::string& out_path) {
  const std::string script_path = dir + "/" + name;
  std::ofstream(script_path) << script;
  const std::string cmd =
      std::string(ORVANE_TEST_PYTHON) + " " + script_path + " " + in_path + " " + out_path + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream out(out_path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

}  // namespace orvane
