// Graph lookups against the fake service, with the caches' clock under the test's control.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>

#include "api/graph_lookup.h"
#include "api/state.h"
#include "api_test_support.h"

namespace vz::api {
namespace {

using nlohmann::json;
using testing::CaptureSink;
using testing::FakeService;

constexpr uint64_t kSecond = 1000000000ull;
std::atomic<uint64_t> g_now{1000000 * kSecond};
uint64_t fake_clock() { return g_now.load(); }
void advance(uint64_t nanos) { g_now += nanos; }

class GraphLookupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    unsetenv("QUORL_DISABLE_GZIP");
    svc = new FakeService();
    ASSERT_TRUE(configure_api("graph-test-key", {svc->url()}).has_value());
    ASSERT_TRUE(update_api_settings(20, 1, 0.01, 1.5).has_value());
    graph_testing::set_clock(&fake_clock);
  }
  static void TearDownTestSuite() {
    graph_testing::set_clock(nullptr);
    delete svc;
    svc = nullptr;
  }
  void SetUp() override { svc->reset(); }

  // Scripts one graph query reply.
  static void reply(const json& body) { svc->answer("/v1/graph/query", 200, body.dump(), 0, 1, "POST"); }
  static std::vector<json> qlists() {
    std::vector<json> out;
    for (const auto& r : svc->requests()) {
      if (r.path == "/v1/graph/query") out.push_back(json::parse(r.body)["qlist"]);
    }
    return out;
  }
  // Runs cheap lookups (answered from the cache) until the completed count is `target` mod 100.
  static void lookups_until(uint64_t remainder, uint64_t cached_nmer) {
    while (graph_testing::completed_lookups() % 100 != remainder) ASSERT_TRUE(throm_lookup({cached_nmer}));
  }

  static FakeService* svc;
  CaptureSink logs;
};
FakeService* GraphLookupTest::svc = nullptr;

TEST_F(GraphLookupTest, EmptyInputSendsNothing) {
  uint64_t before = graph_testing::completed_lookups();
  auto r = throm_lookup({});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->first.empty() && r->second.empty());
  EXPECT_TRUE(svc->requests().empty());
  EXPECT_EQ(graph_testing::completed_lookups(), before);
  EXPECT_TRUE(logs.contains("No nmers to query"));
}

TEST_F(GraphLookupTest, MissesAreAskedInOneRequestAndCached) {
  reply({{"edges", {{"e1", {{"auth.allow", {"alice"}}}}, {"e2", "plain text"}, {"e3", 7}}},
         {"nmer_map",
          {{"5", {{"edge", {"e1", 3, "e2"}}}}, {"9", {{"edge", {"e2"}}}}, {"11", {{"edge", {"e3"}}}}}}});
  auto r = throm_lookup({5, 5, 9});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(qlists(), std::vector<json>{json::array({5, 5, 9})});
  NmerEdges want = {{5, {"e1", "e2"}}, {9, {"e2"}}, {11, {"e3"}}};  // 11 was not asked but is kept
  EXPECT_EQ(r->first, want);
  EXPECT_EQ(r->second.at("e1"), (json{{"auth.allow", {"alice"}}}));
  EXPECT_EQ(r->second.at("e2"), json("plain text"));
  EXPECT_EQ(r->second.at("e3"), json(7));

  // Everything is fresh now: no request, the same answer.
  svc->reset();
  auto again = throm_lookup({9, 5, 11});
  ASSERT_TRUE(again);
  EXPECT_TRUE(svc->requests().empty());
  EXPECT_EQ(again->first, want);
  EXPECT_EQ(again->second, r->second);
  EXPECT_TRUE(logs.contains("Using cached edges for nmer 5: [\"e1\", \"e2\"]"));
}

TEST_F(GraphLookupTest, EntriesAreFreshForExactly180Seconds) {
  reply({{"edges", {{"x1", {{"auth.allow", json::array()}}}}}, {"nmer_map", {{"100", {{"edge", {"x1"}}}}}}});
  ASSERT_TRUE(throm_lookup({100}));
  advance(180 * kSecond);
  svc->reset();
  auto fresh = throm_lookup({100});
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(svc->requests().empty());
  EXPECT_EQ(fresh->second.count("x1"), 1u);

  advance(1);
  reply({{"edges", json::object()}, {"nmer_map", json::object()}});  // nothing known: only cached answers
  auto expired = throm_lookup({100});
  ASSERT_TRUE(expired);
  EXPECT_EQ(qlists(), std::vector<json>{json::array({100})});
  EXPECT_TRUE(expired->first.empty());
  EXPECT_TRUE(logs.contains("Cache entry expired for nmer 100"));
}

TEST_F(GraphLookupTest, EdgeDataExpiresIndependentlyWithoutARequest) {
  reply({{"edges", {{"y1", 1}}}, {"nmer_map", {{"200", {{"edge", {"y1"}}}}}}});
  ASSERT_TRUE(throm_lookup({200}));
  advance(100 * kSecond);
  reply({{"edges", {{"y2", 2}}}, {"nmer_map", {{"201", {{"edge", {"y1", "y2"}}}}}}});
  ASSERT_TRUE(throm_lookup({201}));  // rewrites nothing of y1
  advance(100 * kSecond);           // y1 and n-mer 200 are 200 s old, 201 and y2 100 s
  svc->reset();
  auto r = throm_lookup({201});
  ASSERT_TRUE(r);
  EXPECT_TRUE(svc->requests().empty());
  EXPECT_EQ(r->first.at(201), (std::vector<std::string>{"y1", "y2"}));
  EXPECT_EQ(r->second.count("y1"), 0u);
  EXPECT_EQ(r->second.at("y2"), json(2));
}

TEST_F(GraphLookupTest, RepliesThatAnswerNothingUsableAreErrors) {
  const json edges = {{"z", 1}};
  struct Case {
    json reply;
    const char* error;
    const char* log;
  };
  const Case cases[] = {
      {{{"edges", json::array()}}, "Invalid edges format in response", nullptr},
      {{{"edges", edges}}, "Missing nmer_map in response", nullptr},
      {{{"other", 1}}, "Missing edges in response", "No 'edges' key in API response. Available keys: Some([\"other\"])"},
      {json::array({1, 2}), "Invalid response format: not a JSON object",
       "No 'edges' key in API response. Available keys: None"},
      {{{"edges", edges}, {"nmer_map", json::array({{{"edge", {"z"}}}})}}, "Invalid nmer_map format in response",
       nullptr},
      // Only n-mers that were not asked, usable or not, or keys that are not n-mers.
      {{{"edges", edges}, {"nmer_map", {{"12345", {{"edge", {"z"}}}}, {"301", {{"edge", json::array()}}}}}},
       "nmer_map names none of the queried nmers", nullptr},
      {{{"edges", edges}, {"nmer_map", {{"x300", {{"edge", {"z"}}}}}}}, "nmer_map names none of the queried nmers",
       nullptr},
      // The asked n-mer without a string edge id, whatever else the reply holds.
      {{{"edges", edges}, {"nmer_map", {{"300", {{"edge", json::array()}}}, {"12345", {{"edge", {"z"}}}}}}},
       "Invalid edge list for nmer 300 in response", nullptr},
      {{{"edges", edges}, {"nmer_map", {{"300", {{"edge", {1, 2}}}}}}}, "Invalid edge list for nmer 300 in response",
       nullptr},
      {{{"edges", edges}, {"nmer_map", {{"+300", json::array({"z"})}}}}, "Invalid edge list for nmer 300 in response",
       nullptr},
      {{{"edges", edges}, {"nmer_map", {{"300", {{"edge", "z"}}}}}}, "Invalid edge list for nmer 300 in response",
       nullptr},
      {{{"edges", json::object()}, {"nmer_map", {{"300", {{"other", {"z"}}}}}}},
       "Invalid edge list for nmer 300 in response", nullptr},
  };
  const uint64_t before = graph_testing::completed_lookups();
  for (const auto& c : cases) {
    svc->reset();
    logs.clear();
    reply(c.reply);
    auto r = throm_lookup({300, 302});
    ASSERT_FALSE(r) << c.reply.dump();
    EXPECT_EQ(r.error().kind(), ApiError::Kind::Other);
    EXPECT_EQ(r.error().display(), c.error) << c.reply.dump();
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log)) << c.log;
    }
  }
  // Nothing was cached or counted: the next lookup asks again.
  EXPECT_EQ(graph_testing::completed_lookups(), before);
  svc->reset();
  reply({{"edges", json::object()}, {"nmer_map", json::object()}});
  ASSERT_TRUE(throm_lookup({300}));
  EXPECT_EQ(qlists().size(), 1u);
}

TEST_F(GraphLookupTest, EdgesWithoutDataAreStillNamed) {
  // Nothing known: no error, nothing cached.
  for (const json& nothing : {json{{"edges", json::object()}}, json{{"edges", json::object()}, {"nmer_map", json::object()}}}) {
    svc->reset();
    reply(nothing);
    auto r = throm_lookup({310});
    ASSERT_TRUE(r) << nothing.dump();
    EXPECT_TRUE(r->first.empty() && r->second.empty());
  }
  EXPECT_TRUE(logs.contains("No edges found in response"));
  // The n-mer named with edges that carry no data: the mapping stands, the data stays absent (and
  // so admits nobody), also when "edges" is empty or names only other edges.
  reply({{"edges", json::object()}, {"nmer_map", {{"310", {{"edge", {"gone"}}}}}}});
  auto r = throm_lookup({310});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, (NmerEdges{{310, {"gone"}}}));
  EXPECT_TRUE(r->second.empty());
  reply({{"edges", {{"other", 1}}}, {"nmer_map", {{"311", {{"edge", {"gone2"}}}}}}});
  r = throm_lookup({311});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, (NmerEdges{{311, {"gone2"}}}));
  EXPECT_EQ(r->second.count("gone2"), 0u);
}

TEST_F(GraphLookupTest, NmerKeysAndEdgeLists) {
  reply({{"edges", {{"k", 0}}},
         {"nmer_map",
          {{"18446744073709551615", {{"edge", {"k"}}}},
           {"+42", {{"edge", {"k"}}}},
           {"18446744073709551616", {{"edge", {"k"}}}},
           {"-1", {{"edge", {"k"}}}},
           {"", {{"edge", {"k"}}}},
           {"+", {{"edge", {"k"}}}},
           {" 7", {{"edge", {"k"}}}},
           {"43", {{"edge", json::array()}}},
           {"44", {{"edge", {1, 2}}}},
           {"45", json::array({"k"})},
           {"+46", {{"edge", {"first"}}}},
           {"046", {{"edge", {"second"}}}}}}});
  // 43 to 45 were not asked: their unusable lists are skipped, not an error.
  auto r = throm_lookup({42});
  ASSERT_TRUE(r);
  NmerEdges want = {{UINT64_MAX, {"k"}}, {42, {"k"}}, {46, {"second"}}};
  EXPECT_EQ(r->first, want);
  for (const char* bad : {"18446744073709551616", "-1", "+", " 7"}) {
    EXPECT_TRUE(logs.contains(std::string("Failed to parse nmer as u64: ") + bad)) << bad;
  }
  EXPECT_EQ(logs.count(log::Level::Debug, "Failed to parse nmer as u64: "), 5u);  // the empty key too
}

TEST_F(GraphLookupTest, FailedQueryReturnsTheErrorAndCachesNothing) {
  reply({{"edges", {{"w", 1}}}, {"nmer_map", {{"500", {{"edge", {"w"}}}}}}});
  ASSERT_TRUE(throm_lookup({500}));
  uint64_t before = graph_testing::completed_lookups();
  svc->answer("/v1/graph/query", 503, "busy", 0, 1, "POST");
  auto r = throm_lookup({500, 501});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Server returned error 503: busy");
  EXPECT_EQ(graph_testing::completed_lookups(), before);

  // For a decision, what the caches answered stays beside the error, with the edges' data; the
  // n-mers asked are the unanswered ones (each once), whether the query failed or its reply was
  // unusable.
  svc->answer("/v1/graph/query", 503, "busy", 0, 1, "POST");
  reply({{"nmer_map", json::object()}});
  for (const char* error : {"Server returned error 503: busy", "Missing edges in response"}) {
    PartialLookup part = throm_lookup_partial({501, 500, 501, 502});
    ASSERT_TRUE(part.error) << error;
    EXPECT_EQ(part.error->display(), error);
    EXPECT_EQ(part.found.first, (NmerEdges{{500, {"w"}}}));
    EXPECT_EQ(part.found.second.at("w"), json(1));
    EXPECT_EQ(part.unanswered, (std::vector<uint64_t>{501, 502}));
  }
  EXPECT_EQ(graph_testing::completed_lookups(), before);
  // Nothing failed: nothing unanswered.
  reply({{"edges", json::object()}, {"nmer_map", json::object()}});
  PartialLookup part = throm_lookup_partial({500, 501});
  EXPECT_FALSE(part.error);
  EXPECT_TRUE(part.unanswered.empty());
  EXPECT_EQ(part.found.first, (NmerEdges{{500, {"w"}}}));
}

TEST_F(GraphLookupTest, AReplyAnswersTheAskedNmersItGivesAStringEdgeIdFor) {
  // Asked n, n + 1, ..., n + 4: n and n + 3 answered usably, n + 1 and n + 2 not, n + 4 not named
  // (beside keys with a sign, which name no n-mer exactly, it may be one of theirs: unanswered).
  const auto answer = [](uint64_t n) {
    const auto key = [n](uint64_t i, const char* sign = "") { return sign + std::to_string(n + i); };
    return json{{"edges", {{"e", 1}}},
                {"nmer_map",
                 {{key(0), {{"edge", {"e"}}}},
                  {key(1), {{"edge", json::array()}}},
                  {key(2), {{"edge", {5}}}},
                  {key(2, "+"), json::array({"e"})},
                  {key(3, "+"), {{"edge", {"e"}}}},  // answers n + 3, whatever the member without "+" holds
                  {key(3), {{"edge", json::array()}}}}}};
  };
  const auto asked = [](uint64_t n) { return std::vector<uint64_t>{n, n + 1, n + 2, n + 3, n + 4}; };
  const auto usable = [](uint64_t n) { return NmerEdges{{n, {"e"}}, {n + 3, {"e"}}}; };
  const uint64_t before = graph_testing::completed_lookups();
  reply(answer(320));
  PartialLookup part = throm_lookup_partial(asked(320));
  EXPECT_EQ(part.found.first, usable(320));
  EXPECT_EQ(part.found.second.at("e"), json(1));
  EXPECT_EQ(part.unanswered, (std::vector<uint64_t>{321, 322, 324}));
  ASSERT_TRUE(part.error);
  EXPECT_EQ(part.error->display(), "Invalid edge list for nmer 321 in response");
  EXPECT_EQ(graph_testing::completed_lookups(), before + 1);
  // throm_lookup gives what is usable.
  reply(answer(330));
  auto r = throm_lookup(asked(330));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->first, usable(330));
  // The usable answers were cached; the others are asked again, and a reply that answers none of
  // them usably fails.
  svc->reset();
  reply(answer(320));
  part = throm_lookup_partial(asked(320));
  EXPECT_EQ(qlists(), std::vector<json>{json::array({321, 322, 324})});
  ASSERT_TRUE(part.error);
  EXPECT_EQ(part.error->display(), "Invalid edge list for nmer 321 in response");
  EXPECT_EQ(part.found.first, usable(320));
  EXPECT_EQ(part.unanswered, (std::vector<uint64_t>{321, 322, 324}));
}

// A key that names no n-mer exactly may have been written for any asked n-mer the reply leaves
// out: those are unanswered (for a decision, failed lookups), not unknown. Keys that do name one,
// leading zeros included, are read as ever; one with a "+" is read too.
TEST_F(GraphLookupTest, AKeyThatNamesNoNmerExactlyLeavesTheAskedNmersItMayStandForUnanswered) {
  struct Case {
    std::string key;  // "{}" stands for the n-mer n + 1
    bool read;        // the key gives n + 1
  };
  const Case cases[] = {{" {}", false}, {"{} ", false}, {"-{}", false},   {"{}e0", false},
                        {"", false},    {"18446744073709551616", false}, {"+{}", true},
                        {"0{}", true},  {"{}", true}};
  uint64_t n = 7000;
  for (const Case& c : cases) {
    n += 10;  // fresh n-mers: nothing cached
    const std::string key = fmt::format(fmt::runtime(c.key), n + 1);
    // n named exactly, n + 2 with leading zeros, n + 1 only by the key.
    reply({{"edges", {{"e", 1}}},
           {"nmer_map",
            {{std::to_string(n), {{"edge", {"e"}}}}, {"00" + std::to_string(n + 2), {{"edge", {"e"}}}},
             {key, {{"edge", {"e"}}}}}}});
    PartialLookup part = throm_lookup_partial({n, n + 1, n + 2});
    NmerEdges want{{n, {"e"}}, {n + 2, {"e"}}};
    if (c.read) want[n + 1] = {"e"};
    EXPECT_EQ(part.found.first, want) << key;
    EXPECT_EQ(part.unanswered, c.read ? std::vector<uint64_t>{} : std::vector<uint64_t>{n + 1}) << key;
    ASSERT_EQ(part.error.has_value(), !c.read) << key;
    if (part.error) {
      EXPECT_EQ(part.error->display(), "Invalid nmer key \"" + key + "\" in response");
    }
  }
  // Without such a key, an asked n-mer the reply leaves out is simply not known to the graph.
  reply({{"edges", {{"e", 1}}}, {"nmer_map", {{"9901", {{"edge", {"e"}}}}}}});
  PartialLookup part = throm_lookup_partial({9901, 9902});
  EXPECT_FALSE(part.error);
  EXPECT_TRUE(part.unanswered.empty());
}

TEST_F(GraphLookupTest, RequestPreviewShowsTwentyValues) {
  std::vector<uint64_t> nmers;
  for (uint64_t i = 1; i <= 25; ++i) nmers.push_back(1000 + i);
  reply({{"edges", json::object()}, {"nmer_map", json::object()}});
  ASSERT_TRUE(throm_lookup(nmers));
  EXPECT_TRUE(logs.contains("query_data qlist (25 values): [1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, "
                            "1010, 1011, 1012, 1013, 1014, 1015, 1016, 1017, 1018, 1019, 1020, ...]"));
  EXPECT_TRUE(logs.contains("First few nmers: [1001, 1002, 1003, 1004, 1005]"));
}

TEST_F(GraphLookupTest, SweepsOnEveryHundredthLookupAndWhenOverdue) {
  // Start clean: far in the future every entry of the other tests has expired.
  advance(100000 * kSecond);
  expire_nmer_edge_cache();
  expire_edge_auth_cache();
  ASSERT_EQ(graph_testing::nmer_cache_size(), 0u);

  // Three entries now, seven more 100 s later.
  json three = {{"edges", {{"s1", 1}}}, {"nmer_map", json::object()}};
  for (int n = 601; n <= 603; ++n) three["nmer_map"][std::to_string(n)] = {{"edge", {"s1"}}};
  reply(three);
  ASSERT_TRUE(throm_lookup({601}));
  advance(50 * kSecond);
  lookups_until(99, 601);
  logs.clear();
  ASSERT_TRUE(throm_lookup({601}));  // a counted sweep that removes nothing logs nothing
  EXPECT_FALSE(logs.contains("Cleared"));
  advance(50 * kSecond);
  json seven = {{"edges", {{"s2", 2}}}, {"nmer_map", json::object()}};
  for (int n = 604; n <= 610; ++n) seven["nmer_map"][std::to_string(n)] = {{"edge", {"s2"}}};
  reply(seven);
  ASSERT_TRUE(throm_lookup({604}));
  size_t nmer_entries = graph_testing::nmer_cache_size();
  ASSERT_EQ(nmer_entries, 10u);

  advance(100 * kSecond);  // the three are 200 s old, the last sweep 150 s ago
  lookups_until(99, 604);
  EXPECT_EQ(graph_testing::nmer_cache_size(), nmer_entries);
  logs.clear();
  ASSERT_TRUE(throm_lookup({604}));  // the hundredth
  EXPECT_TRUE(logs.contains(
      "Cleared 3 expired entries from nmer edge cache (7 entries remaining)"));
  EXPECT_TRUE(logs.contains("Cleared 1 expired entries from edge auth cache ("));

  // Overdue: 181 s after that sweep the next lookup sweeps, whatever the count.
  advance(181 * kSecond);
  reply({{"edges", {{"s3", 3}}}, {"nmer_map", {{"611", {{"edge", {"s3"}}}}}}});
  logs.clear();
  ASSERT_TRUE(throm_lookup({611}));
  EXPECT_NE(graph_testing::completed_lookups() % 100, 0u);
  EXPECT_TRUE(logs.contains("Cleared 7 expired entries from nmer edge cache ("));
}

}  // namespace
}  // namespace vz::api
