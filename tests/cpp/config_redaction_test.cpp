/*
 * Runs parse_redaction_strategy over a table of inputs and compares either the debug form of the
 * parsed strategy or the exact error text. A separate test compares a parsed value with one built
 * by hand, which checks equality and order without going through the debug form. The error strings
 * are compared in full, so rewording a message in the parser means changing the table too.
 */
#include "config/redaction_strategy.h"

#include <gtest/gtest.h>

using vz::config::KeyGroup;
using vz::config::parse_redaction_strategy;
using vz::config::RedactionStrategy;

namespace {

struct ParseCase {
  const char* input;
  // Expected debug form of the parsed strategy, or the expected error message.
  const char* expected;
  // Selects the branch of the test, and with it whether expected holds a debug form or an error
  // message.
  bool ok;
};

class RedactionParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RedactionParse, ParsesOrFailsWithItsMessage) {
  const auto& c = GetParam();
  auto result = parse_redaction_strategy(c.input);
  if (c.ok) {
    // Has to be an ASSERT, because the next line dereferences the result. The streamed error() is
    // evaluated only when the check fails, which is when an error exists.
    ASSERT_TRUE(result.has_value()) << c.input << " -> " << result.error();
    EXPECT_EQ(debug_form(*result), c.expected) << c.input;
  } else {
    ASSERT_FALSE(result.has_value()) << c.input << " -> " << debug_form(*result);
    EXPECT_EQ(result.error(), c.expected) << c.input;
  }
}

// The rows pin down the grammar. Outer white space is trimmed, including U+00A0 and U+3000, and an
// error quotes the trimmed input. The two plain names ignore case, but by_keys does not. The last
// ']' ends the list, so by_keys[a]b] has the single key "a]b". Empty items and empty groups
// vanish, duplicates stay, and text directly before a '(' is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedactionParse,
    ::testing::Values(
        ParseCase{"by_nmers", "ByNmers", true}, ParseCase{"BY_NMERS", "ByNmers", true},
        ParseCase{"By_Values", "ByValues", true}, ParseCase{"  by_values \n", "ByValues", true},
        ParseCase{"\u00a0by_values\u3000", "ByValues", true},
        ParseCase{"by_nmer", "Invalid redaction strategy: by_nmer", false},
        ParseCase{"bynmers", "Invalid redaction strategy: bynmers", false},
        ParseCase{" by_values2 ", "Invalid redaction strategy: by_values2", false},
        ParseCase{"", "Invalid redaction strategy: ", false},
        ParseCase{"BY_KEYS[a]", "Invalid redaction strategy: BY_KEYS[a]", false},
        ParseCase{"by_keys[", "Invalid redaction strategy: by_keys[", false},
        ParseCase{"by_keys[a, b ,c]",
                  "ByKeys([KeyGroup { keys: [\"a\"] }, KeyGroup { keys: [\"b\"] }, KeyGroup { keys: [\"c\"] }])", true},
        ParseCase{"by_keys[(a,b),c]", "ByKeys([KeyGroup { keys: [\"a\", \"b\"] }, KeyGroup { keys: [\"c\"] }])", true},
        ParseCase{" by_keys[( a , b )] ", "ByKeys([KeyGroup { keys: [\"a\", \"b\"] }])", true},
        ParseCase{"by_keys[]", "ByKeys([])", true}, ParseCase{"by_keys[,,]", "ByKeys([])", true},
        ParseCase{"by_keys[()]", "ByKeys([])", true},
        ParseCase{"by_keys[(a,(b))]", "Nested tuples not supported in by_keys", false},
        ParseCase{"by_keys[a)]", "Unexpected ')' in by_keys", false},
        ParseCase{"by_keys[(a,b]", "Unclosed '(' in by_keys", false},
        ParseCase{"by_keys[(a,]", "Unclosed '(' in by_keys", false},
        ParseCase{"by_keys[x(a)]", "ByKeys([KeyGroup { keys: [\"a\"] }])", true},
        ParseCase{"by_keys[a]b]", "ByKeys([KeyGroup { keys: [\"a]b\"] }])", true},
        ParseCase{"by_keys[a,a]", "ByKeys([KeyGroup { keys: [\"a\"] }, KeyGroup { keys: [\"a\"] }])", true},
        ParseCase{"by_keys[caf\u00e9 ,\u00fcber]",
                  "ByKeys([KeyGroup { keys: [\"caf\u00e9\"] }, KeyGroup { keys: [\"\u00fcber\"] }])", true}));

TEST(RedactionStrategyValue, GroupsKeepTheirOrder) {
  auto parsed = parse_redaction_strategy("by_keys[z,(b,a),y]");
  ASSERT_TRUE(parsed);
  // Nothing is sorted, neither the groups nor the keys inside one: (b,a) stays b, a and remains
  // between z and y.
  EXPECT_EQ(*parsed, RedactionStrategy::by_keys({KeyGroup{{"z"}}, KeyGroup{{"b", "a"}}, KeyGroup{{"y"}}}));
}

}  // namespace
