// JSON parsing of outside text: the nesting limit and the errors, on both of its paths (the
// plain parse for texts whose brackets stay within the limit, the checked one otherwise).
#include "common/json.h"

#include <gtest/gtest.h>

#include <string>

namespace vz {
namespace {

std::string nested(int depth, const std::string& inner) {
  return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

TEST(ParseJson, NestingLimitAndErrors) {
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, "1")));
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth + 1, "")));  // the innermost array holds no value
  EXPECT_EQ(parse_json(nested(kMaxJsonDepth + 1, "1")).error(), "nesting deeper than 128 levels");
  EXPECT_EQ(parse_json(nested(400, "")).error(), "nesting deeper than 128 levels");
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_json("[\"" + std::string(300, '[') + "\\\"{\"]"));
  // A syntax error before the depth is reached is reported as such, on either path.
  const std::string early = "[1 2, " + nested(300, "") + "]";
  EXPECT_NE(parse_json(early).error().find("parse error"), std::string::npos);
  for (const char* bad : {"", "{} x", "[1,]", "\"open"}) {
    auto r = parse_json(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("[json.exception.parse_error"), std::string::npos) << r.error();
  }
  auto ok = parse_json("  {\"a\": [1, {\"b\": null}]}\n");
  ASSERT_TRUE(ok);
  EXPECT_TRUE((*ok)["a"][1]["b"].is_null());
}

}  // namespace
}  // namespace vz
