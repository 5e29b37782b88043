/*
 * Splits slash-separated paths with pointer_segments and compares each result with the exact keys
 * and indexes wanted.
 */
#include "dava/pointer.h"

#include <gtest/gtest.h>

using vz::dava::PointerSegment;
using vz::dava::pointer_segments;

namespace {
PointerSegment I(uint64_t i) { return PointerSegment::make_index(i); }
PointerSegment K(std::string k) { return PointerSegment::make_key(std::move(k)); }
}  // namespace

// Digits, with or without a leading plus, become an index while they fit in 64 bits;
// 18446744073709551616 is one too many and stays a key.
TEST(PointerSegments, Paths) {
  const struct {
    std::string_view path;
    std::vector<PointerSegment> want;
  } cases[] = {
      {"/children/3", {K("children"), I(3)}},
      {"a~1b/m~0n", {K("a/b"), K("m~n")}},
      {"~01", {K("~1")}},
      {"007/+5", {I(7), I(5)}},
      {"+/-/-5/3a/18446744073709551615/18446744073709551616",
       {K("+"), K("-"), K("-5"), K("3a"), I(18446744073709551615ull), K("18446744073709551616")}},
      {"a//b", {K("a"), K(""), K("b")}},
      {"", {K("")}},
      {"//", {K("")}},
  };
  for (const auto& c : cases) EXPECT_EQ(pointer_segments(c.path), c.want) << c.path;
}
