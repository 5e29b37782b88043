#include "common/debug_form.h"

#include <gtest/gtest.h>

TEST(DebugForm, OptionalsPrintAsTheLogsShowThem) {
  EXPECT_EQ(vz::debug_form(std::optional<uint64_t>(192)), "Some(192)");
  EXPECT_EQ(vz::debug_form(std::optional<bool>(true)), "Some(true)");
  EXPECT_EQ(vz::debug_form(std::optional<std::string>("5432")), "Some(\"5432\")");
  EXPECT_EQ(vz::debug_form(std::optional<std::string>()), "None");
  EXPECT_EQ(vz::debug_form(std::optional<double>(0.48)), "Some(0.48)");
  EXPECT_EQ(vz::debug_form(std::optional<double>(1000.0)), "Some(1000.0)");
  EXPECT_EQ(vz::debug_form(std::optional<std::vector<std::string>>({"a", "b\"c"})), "Some([\"a\", \"b\\\"c\"])");
}
