// The oracle tests (Python's sqlite3 and blake3 packages) run through the
// interpreter CMake configured as ORVANE_TEST_PYTHON. Without one they fail
// rather than skip, so a build that cannot check against the oracle says so.
#pragma once

namespace orvane {

inline constexpr const char* kNoOraclePython =
    "no Python interpreter for the oracle tests: configure ORVANE_TEST_PYTHON, or create the project's .venv "
    "(make setup)";

}  // namespace orvane
