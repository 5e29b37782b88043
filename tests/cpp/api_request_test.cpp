// JSON requests against the fake service (tests/python/fake_service.py in its own process).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "api/endpoints.h"
#include "api/reply_excerpt.h"
#include "api/request.h"
#include "api/state.h"
#include "common/runtime.h"
#include "api_test_support.h"

namespace vz::api {
namespace {

using nlohmann::json;
using testing::CaptureSink;
using testing::FakeService;

// Sends JSON requests through one shared client to a fake service and checks both sides: what the
// service recorded, and the value, error or log record the caller gets. It covers connection
// reuse, headers, gzip, status handling, masking and size limits of replies, retries, cancellation
// and fetching the config. The service and the API configuration live for the whole suite, while
// retry settings, gzip and recorded requests are put back before each test. Tests that close the
// service's port open it again before they check the result.
const std::string kKey = "test-key-0123456789-abcdefghij";

class ApiRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    unsetenv("QUORL_DISABLE_GZIP");
    svc = new FakeService();
    ASSERT_TRUE(configure_api(kKey, {svc->url()}).has_value());
  }
  static void TearDownTestSuite() {
    delete svc;
    svc = nullptr;
  }
  void SetUp() override {
    svc->reset();
    ASSERT_TRUE(update_api_settings(20, 3, 0.01, 1.5).has_value());
    enable_gzip_compression(1024);
  }
  static FakeService* svc;
  CaptureSink logs;
};
FakeService* ApiRequestTest::svc = nullptr;

// A JSON object whose compact text is exactly `n` bytes long: {"p":"xxx..."}.
json body_of_length(size_t n) { return json{{"p", std::string(n - 8, 'x')}}; }

TEST_F(ApiRequestTest, SequentialRequestsReuseOneConnection) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(post_json("/v1/queue", json{{"i", i}}).has_value());
  ASSERT_TRUE(get_json("/v1/config").has_value());
  auto reqs = svc->requests();
  ASSERT_EQ(reqs.size(), 5u);
  // One connection number shared by four posts and a get shows that the connection was kept open
  // between calls, not opened anew for each.
  for (const auto& r : reqs) EXPECT_EQ(r.connection, reqs[0].connection);
}

TEST_F(ApiRequestTest, ConcurrentCallsShareTheClient) {
  std::vector<std::thread> threads;
  // Workers only count failures, since an ASSERT in a thread returns from that thread's function
  // and does not stop the test; the counter is atomic because six threads write it.
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        if (!post_json("/v1/queue", json{{"t", t}, {"i", i}})) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto reqs = svc->requests();
  ASSERT_EQ(reqs.size(), 90u);
  std::set<int> connections;
  for (const auto& r : reqs) connections.insert(r.connection);
  // At most six calls run at once, so six connections are enough for 90 requests; fewer is fine
  // when calls do not overlap.
  EXPECT_LE(connections.size(), 6u);
}

TEST_F(ApiRequestTest, HeadersOfPostAndGet) {
  svc->answer("/v1/queue", 200, R"({"status": "success"})");
  auto reply = post_json("/v1/queue", json{{"b", 2}, {"a", 1}});
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ((*reply)["status"], "success");
  ASSERT_TRUE(get_json(svc->url() + "/v1/config?x=1").has_value());
  auto reqs = svc->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"a":1,"b":2})");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + kKey);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_TRUE(reqs[0].header("User-Agent").value_or("").starts_with("VYR.voroved/0.1.0 ("));
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].path, "/v1/config?x=1");
  EXPECT_EQ(reqs[1].header("Content-Type"), std::nullopt);
  EXPECT_EQ(reqs[1].header("Content-Length").value_or("0"), "0");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer " + kKey);
}

TEST_F(ApiRequestTest, GzipAboveTheThresholdOnly) {
  // The frame {"p":""} takes 8 bytes, so 1016 letters make exactly 1024 bytes, which is not above
  // the threshold; 1025 is the first size to be compressed.
  ASSERT_TRUE(post_json("/g", body_of_length(1024)).has_value());
  ASSERT_TRUE(post_json("/g", body_of_length(1025)).has_value());
  disable_gzip_compression();
  ASSERT_TRUE(post_json("/g", body_of_length(100000)).has_value());
  // A threshold of 0 is raised to 256, so a body of 257 bytes is the smallest one that gets
  // compressed.
  enable_gzip_compression(0);
  ASSERT_TRUE(post_json("/g", body_of_length(257)).has_value());
  auto reqs = svc->requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].header("Content-Encoding"), std::nullopt);
  EXPECT_EQ(reqs[0].body.size(), 1024u);
  EXPECT_EQ(reqs[1].header("Content-Encoding"), "gzip");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
  // The length has to be passed, because a string built from the literal alone would end at its
  // first zero byte, after three bytes.
  EXPECT_EQ(reqs[1].raw_body.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  EXPECT_EQ(reqs[1].body, body_of_length(1025).dump());
  EXPECT_EQ(reqs[2].header("Content-Encoding"), std::nullopt);
  EXPECT_EQ(reqs[3].header("Content-Encoding"), "gzip");
}

TEST_F(ApiRequestTest, StatusRules) {
  svc->answer("/created", 201, R"({"ok": true})");
  svc->answer("/auth", 401, "no");
  svc->answer("/boom", 500, "Object of type bytes is not JSON serializable");
  svc->answer("/busy", 503, "busy");

  // A JSON request does not accept 201: the body is valid JSON, yet the result is a ServerError
  // carrying the status. Storage uploads treat 201 as success.
  auto created = post_json("/created", json::object());
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind(), ApiError::Kind::ServerError);
  EXPECT_EQ(created.error().status(), 201);

  auto auth = get_json("/auth");
  EXPECT_EQ(auth.error().kind(), ApiError::Kind::InvalidApiKey);

  auto boom = post_json("/boom", json::object());
  EXPECT_EQ(boom.error().display(), "Server returned error 500: Object of type bytes is not JSON serializable");
  EXPECT_EQ(logs.count(log::Level::Warn, "Server error might be related to content encoding."), 1u);

  auto busy = get_json("/busy");
  EXPECT_EQ(busy.error().display(), "Server returned error 503: busy");
  // None of these is retried.
  EXPECT_EQ(svc->requests().size(), 4u);
}

TEST_F(ApiRequestTest, RepliesWithNanAndUnparseableReplies) {
  // Bare NaN is not valid JSON. As an object value it is read as null, and the same letters inside
  // a string must stay.
  svc->answer("/nan", 200, R"({"a": NaN, "b": {"c": NaN}, "s": "keep: NaN,"})");
  svc->answer("/nan-array", 200, R"({"a": [NaN]})");
  svc->answer("/long", 200, std::string(1500, 'z'));
  auto nan = get_json("/nan");
  ASSERT_TRUE(nan.has_value()) << nan.error().display();
  EXPECT_EQ(*nan, json::parse(R"({"a": null, "b": {"c": null}, "s": "keep: NaN,"})"));

  // Inside an array NaN is not replaced, so the reply fails to parse.
  auto arr = get_json("/nan-array");
  ASSERT_FALSE(arr.has_value());
  EXPECT_EQ(arr.error().kind(), ApiError::Kind::SerializationError);

  auto long_reply = get_json("/long");
  ASSERT_FALSE(long_reply.has_value());
  const std::string text = long_reply.error().display();
  EXPECT_TRUE(text.starts_with("JSON serialization error: Failed to parse response from " + svc->url() + "/long: "))
      << text;
  // Finding 1000 letters and not finding 1001 fixes the quoted length at exactly 1000, with the
  // full size of 1500 given in the note.
  EXPECT_NE(text.find(std::string(1000, 'z') + "... (truncated from 1500 bytes)"), std::string::npos);
  EXPECT_EQ(text.find(std::string(1001, 'z')), std::string::npos);
  EXPECT_TRUE(logs.contains("Response body: " + std::string(1000, 'z')));
}

TEST_F(ApiRequestTest, LoggedRepliesNeverShowCredentials) {
  svc->answer("/doc", 200, R"({"db": {"secretKey": "pg-pass-4711", "host": "db.example"}, "token": "tk-4712"})");
  svc->answer("/broken", 200, R"({"password": "pw-4713", "x": )");
  // The reply stops inside the password, with no closing quote, so masking can't depend on the
  // value being complete or on the text parsing.
  svc->answer("/cut", 200, R"({"api": {"password": "pw-4720)");
  ASSERT_TRUE(get_json("/doc").has_value());
  auto cut = get_json("/cut");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().display().find("pw-4720"), std::string::npos) << cut.error().display();
  EXPECT_FALSE(logs.contains("pw-4720"));
  auto broken = get_json("/broken");
  ASSERT_FALSE(broken.has_value());
  // Only the value of secretKey is hidden; the host next to it stays readable. This reply was a
  // success, so good replies are logged masked too.
  EXPECT_TRUE(logs.contains(R"("secretKey": "****", "host": "db.example")"));
  EXPECT_TRUE(logs.contains(R"("password": "****")"));
  for (const char* secret : {"pg-pass-4711", "tk-4712", "pw-4713"}) {
    EXPECT_FALSE(logs.contains(secret)) << secret;
    EXPECT_EQ(broken.error().display().find(secret), std::string::npos) << secret;
  }
}

// A reply past 64 MiB ends the transfer and the request; an error reply is quoted masked and at
// most 4 KiB of it, in the record and in the error text alike.
TEST_F(ApiRequestTest, RepliesAreBoundedAndQuotedMaskedAndShort) {
  svc->answer("/huge", 200, std::string(kMaxReplyBytes + 1, ' '));
  // Leading spaces are legal JSON, so this reply is exactly at the limit and still parses to {},
  // while one byte more is refused.
  svc->answer("/limit", 200, std::string(kMaxReplyBytes - 2, ' ') + "{}");
  const std::string detail(10000, 'd');
  svc->answer("/fails", 500, R"({"password": "pw-4714", "session_token": "st-4715", "detail": ")" + detail + "\"}");

  auto huge = get_json("/huge");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().display(), "HTTP request error: reply body larger than 67108864 bytes refused");
  auto limit = get_json("/limit");
  ASSERT_TRUE(limit.has_value()) << limit.error().display();

  auto fails = post_json("/fails", json::object());
  ASSERT_FALSE(fails.has_value());
  const std::string text = fails.error().display();
  EXPECT_TRUE(text.starts_with(R"(Server returned error 500: {"password": "****", "session_token": "****", "detail": "ddd)"))
      << text.substr(0, 200);
  // The figure is the size before masking: 63 bytes up to the letters, 10000 letters and 2 closing
  // bytes make 10065. Counted after masking it would be 10059.
  EXPECT_TRUE(text.ends_with("... (truncated from 10065 bytes)"))
      << text.substr(text.size() - 100);
  EXPECT_LT(text.size(), kReplyExcerptBytes + 100);
  for (const char* secret : {"pw-4714", "st-4715"}) {
    EXPECT_FALSE(logs.contains(secret)) << secret;
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_FALSE(logs.contains(std::string(kReplyExcerptBytes, 'd')));
  EXPECT_EQ(svc->requests().size(), 3u);  // none retried
}

TEST_F(ApiRequestTest, RefusedConnectionsAreRetriedThenServiceUnavailable) {
  svc->close_port();
  ASSERT_TRUE(update_api_settings(std::nullopt, 6, 0.001, 1.0).has_value());
  auto r = post_json("/v1/queue", json::object());
  // Opened again before the checks, as a failed ASSERT returns at once and would leave the port
  // closed.
  svc->open_port();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Service unavailable after 6 attempts. Check if " + svc->url() +
                                     " is running and reachable.");
  EXPECT_EQ(logs.count(log::Level::Error, "Request attempt "), 6u);
  EXPECT_EQ(logs.count(log::Level::Warn, "is not responding after 5 attempts. Continuing to retry..."), 1u);

  // A setting of 0 still makes one attempt. The post at the end shows that the client works again
  // once the port is open.
  ASSERT_TRUE(update_api_settings(std::nullopt, 0, std::nullopt, std::nullopt).has_value());
  svc->close_port();
  auto once = get_json("/v1/config");
  svc->open_port();
  EXPECT_EQ(once.error().kind(), ApiError::Kind::ServiceUnavailable);
  EXPECT_EQ(once.error().attempts(), 1u);
  EXPECT_TRUE(post_json("/v1/queue", json::object()).has_value());
}

TEST_F(ApiRequestTest, TimeoutsAreRetried) {
  ASSERT_TRUE(update_api_settings(1, 2, 0.01, 1.0).has_value());
  // The answer takes 1.6 seconds against a timeout of 1, so both attempts reach the service and
  // both run out of time.
  svc->answer("/slow", 200, "{}", 1.6);
  auto r = get_json("/slow");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ApiError::Kind::ServiceUnavailable);
  EXPECT_EQ(r.error().attempts(), 2u);
  EXPECT_EQ(svc->requests().size(), 2u);
}

TEST_F(ApiRequestTest, OtherTransportFailuresAreNotRetried) {
  // Unlike a refused connection or a timeout, a dropped one ends the request after the first
  // attempt, although three are allowed.
  svc->drop("/drop");
  auto r = post_json("/drop", json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ApiError::Kind::RequestError);
  EXPECT_EQ(r.error().http_kind(), HttpError::Kind::Other);
  EXPECT_EQ(logs.count(log::Level::Error, "Request attempt 1 failed"), 1u);
  EXPECT_EQ(logs.count(log::Level::Error, "Request attempt 2 failed"), 0u);
}

TEST_F(ApiRequestTest, StopRequestEndsThePause) {
  svc->close_port();
  // One pause lasts 30 seconds, so a return within 20 shows that the stop flag, set after 100
  // milliseconds, ended it early.
  ASSERT_TRUE(update_api_settings(std::nullopt, 10, 30.0, 1.0).has_value());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop->store(true);
  });
  auto start = std::chrono::steady_clock::now();
  tl::expected<json, ApiError> r;
  {
    runtime::Scope scope(stop);
    r = get_json("/v1/config");
  }
  auto waited = std::chrono::steady_clock::now() - start;
  // Joined before any check of the result, since destroying a thread that is still joinable
  // terminates the process.
  canceller.join();
  svc->open_port();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().http_kind(), HttpError::Kind::Cancelled);
  EXPECT_LT(waited, std::chrono::seconds(20));
}

TEST_F(ApiRequestTest, RetrieveConfigOverHttp) {
  svc->answer("/v1/config", 200, R"({"b": 1, "a": {"x": 2}})", 0, std::nullopt, "GET");
  auto doc = retrieve_config();
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  EXPECT_EQ((*doc)["a"]["x"], 2);
  EXPECT_TRUE(logs.contains("Successfully retrieved config via HTTP, keys: [\"a\", \"b\"]"));

  // The answer is filed under the bare path and still matches the request, which carries a query.
  svc->answer("/v1/config-unauth", 401, "");
  // An absolute config endpoint naming another host: only its path is used, with our base URL.
  ApiEndpoints e{"https://elsewhere.example:8443/v1/config-unauth?u=http://x", "", "", "", "", "", ""};
  store_endpoints(e);
  auto denied = retrieve_config();
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().kind(), ApiError::Kind::InvalidApiKey);
  EXPECT_TRUE(logs.contains("Extracted path from full URL: /v1/config-unauth?u=http"));
  EXPECT_EQ(logs.count(log::Level::Error, "Failed to retrieve configuration via HTTP: Invalid API key."), 1u);
  auto reqs = svc->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/v1/config-unauth?u=http");

  // A URL without a path falls back to /v1/config. SetUp does not restore endpoints, so this one
  // stays stored after the test.
  store_endpoints(ApiEndpoints{"https://elsewhere.example", "", "", "", "", "", ""});
  ASSERT_TRUE(retrieve_config().has_value());
  EXPECT_EQ(svc->requests().back().path, "/v1/config");
}

}  // namespace
}  // namespace vz::api
