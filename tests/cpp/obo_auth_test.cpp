// Allow lists, the authorisation of one user by them, and the identity of a call.
#include <gtest/gtest.h>

#include "obo/auth.h"

namespace vz::obo {
namespace {

using Names = std::vector<std::string>;

// Checks how the text of an allow list becomes names, whom such a list admits, and whose identity
// a call carries. The first two tests walk tables of input and expected result; the others build
// an OboInfo with make_obo_info() and look at its fields. They share no state.
TEST(OboAuth, AllowListTexts) {
  // Outer braces come off the whole text before it is split at commas, so "{a},{b}" leaves "a}"
  // and "{b". Empty names are dropped; quotes and duplicates stay.
  const std::pair<const char*, Names> cases[] = {
      {"{alice,bob}", {"alice", "bob"}},
      {"  { alice , ,bob }  ", {"alice", "bob"}},
      {"alice", {"alice"}},
      {"{{x}}", {"x"}},
      {"{a},{b}", {"a}", "{b"}},
      {"{\"alice\", bob}", {"\"alice\"", "bob"}},
      {"{a,a}", {"a", "a"}},
      {"", {}},
      {"{}", {}},
      {"{ }", {}},
      {"\xe3\x80\x80{\xc2\xa0" "carol\xe2\x80\x83}\n", {"carol"}},  // white space beyond ASCII
      {"{,,}", {}},
  };
  for (const auto& [text, names] : cases) EXPECT_EQ(parse_allow_list(text), names) << text;
}

TEST(OboAuth, WhoAnAllowListAdmits) {
  // A missing list and an empty one both admit everyone. "all" counts in lower case alone: "All"
  // admits just a user of that very name.
  const std::tuple<std::optional<Names>, const char*, bool> cases[] = {
      {std::nullopt, "anyone", true},
      {Names{}, "anyone", true},
      {Names{"all"}, "anyone", true},
      {Names{"x", "all"}, "anyone", true},
      {Names{"ALL"}, "anyone", false},
      {Names{"All"}, "All", true},
      {Names{"Alice"}, "alice", false},
      {Names{"bob", "alice"}, "alice", true},
      {Names{"bob"}, "", false},
  };
  for (const auto& [allow, user, admitted] : cases) EXPECT_EQ(is_user_authorized(allow, user), admitted) << user;
}

TEST(OboAuth, IdentityOfACall) {
  const OboInfo own = make_obo_info("u", "api");
  EXPECT_EQ(own.user_name, "u");
  EXPECT_EQ(own.api_id, "api");
  EXPECT_TRUE(own.redact_nmers.empty());
  // Empty on-behalf values count as none given.
  const OboInfo empty_obo = make_obo_info("u", "api", "", "");
  EXPECT_EQ(empty_obo.user_name, "u");
  EXPECT_EQ(empty_obo.api_id, "api");
  const OboInfo on_behalf = make_obo_info("u", "api", "v", "other-P");
  EXPECT_EQ(on_behalf.user_name, "v");
  EXPECT_EQ(on_behalf.api_id, "other-P");
}

TEST(OboAuth, NoNmersNoLookup) {
  OboInfo in = make_obo_info("u", "api");
  // Filled beforehand, so that a list left alone differs from one that was cleared.
  in.redact_nmers = {7, 9};
  auto out = get_nmer_edge_and_auth({}, in);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->redact_nmers, (std::vector<std::uint64_t>{7, 9}));
  // Without a configured service API nothing is looked up and nothing redacted.
  out = get_nmer_edge_and_auth({1, 2}, in);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->redact_nmers, (std::vector<std::uint64_t>{7, 9}));
}

}  // namespace
}  // namespace vz::obo
