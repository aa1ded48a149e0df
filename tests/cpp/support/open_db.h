// Opening a database handle from a configuration document in a test: a
// failure is reported as a test failure and answered with null.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "database/handle/lib.h"
#include "types/config/config.h"

namespace orvane::testing {

inline std::shared_ptr<Database> open_from_toml(std::string_view doc) {
  auto config = Config::from_toml(doc);
  EXPECT_TRUE(config.ok()) << config.error().display();
  if (!config.ok()) return nullptr;
  auto db = Database::open(std::move(*config));
  EXPECT_TRUE(db.ok()) << db.error().display();
  return db.ok() ? *db : nullptr;
}

}  // namespace orvane::testing
