// The original-call registry and the API-id suffix rule. The failed-lock test comes last: the
// mark it sets stays for the rest of the process.
#include <gtest/gtest.h>

#include "config_log_capture.h"
#include "obo/registry.h"

namespace vz::obo {
namespace {

TEST(OboRegistry, SuffixRuleDropsOneUpperCaseSuffix) {
  // Matching is case-sensitive and strips once, from the end: "x-P-G" loses "-G" and keeps "-P". A
  // bare suffix leaves the empty id, while "P" without its dash stays whole.
  const std::pair<const char*, const char*> cases[] = {
      {"api-P", "api"}, {"api-G", "api"}, {"api-p", "api-p"}, {"api-g", "api-g"}, {"x-P-G", "x-P"},
      {"-P", ""},       {"-G", ""},       {"P", "P"},         {"", ""},           {"api-X", "api-X"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_api_id_suffix(in), out) << in;
}

TEST(OboRegistry, IdsAreReducedOnEveryOperation) {
  EXPECT_FALSE(is_original_call("never-added"));
  add_original_call("api-P");
  EXPECT_TRUE(is_original_call("api"));
  EXPECT_TRUE(is_original_call("api-P"));
  EXPECT_TRUE(is_original_call("api-G"));
  EXPECT_FALSE(is_original_call("api-p"));

  add_original_call("x-P-G");  // registers x-P
  EXPECT_TRUE(is_original_call("x-P-G"));
  // "x-P-P" also loses one suffix and lands on the same x-P entry.
  EXPECT_TRUE(is_original_call("x-P-P"));
  EXPECT_FALSE(is_original_call("x-P"));  // reduces to x

  add_original_call("-P");  // the empty id
  EXPECT_TRUE(is_original_call(""));
  EXPECT_TRUE(is_original_call("-G"));

  // Adds are not counted: one remove undoes both.
  add_original_call("twice");
  add_original_call("twice");
  remove_original_call("twice");
  EXPECT_FALSE(is_original_call("twice"));
  remove_original_call("never-added");
  // Added as "api-P" and removed as "api-G": both reduce to "api", so either form drops the entry.
  remove_original_call("api-G");
  EXPECT_FALSE(is_original_call("api"));
}

// gtest runs a suite's tests in definition order unless shuffled, so registry tests added later
// belong above this one.
TEST(OboRegistry, ZFailedLockAnswersFalseAndChangesNothing) {
  // Added before the mark, so the false below comes from the lock and not from an absent id.
  add_original_call("kept");
  registry_testing::mark_failed();
  config::testing::LogCapture logs;
  EXPECT_FALSE(is_original_call("kept"));
  add_original_call("new");
  remove_original_call("kept");
  const auto errors = logs.messages_at(log::Level::Error);
  // One error per call, in call order: the lookup fails on the read lock, add and remove on the
  // write lock.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "Failed to acquire read lock for original_call_apis: poisoned lock: another task failed inside");
  EXPECT_EQ(errors[1], "Failed to acquire write lock for original_call_apis: poisoned lock: another task failed inside");
  EXPECT_EQ(errors[2], errors[1]);
}

}  // namespace
}  // namespace vz::obo
