// Storage uploads, queue posts and the object event against the fake service: what goes on the
// wire and what comes back.
#include <gtest/gtest.h>

#include "api/posting.h"
#include "api/queue.h"
#include "api/state.h"
#include "api/storage.h"
#include "api_test_support.h"

namespace vz::api {
namespace {

using nlohmann::json;
using testing::CaptureSink;
using testing::FakeService;

// Drives storage uploads, queue posts and object events against one fake HTTP service, then
// compares the recorded requests and the returned results with what is expected. The suite sets
// key, retry settings and endpoints once; before each test the service is reset and gzip goes back
// to a threshold of 1024, so a test may change either. A test sets up its answers first, makes the
// calls, and reads the recorded requests by index in sending order. Input that is refused locally
// is checked by finding no recorded request at all.
const std::string kGzipHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);

class PostingWireTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    unsetenv("QUORL_DISABLE_GZIP");
    svc = new FakeService();
    ASSERT_TRUE(configure_api("wire-test-key", {svc->url()}).has_value());
    ASSERT_TRUE(update_api_settings(20, 1, 0.01, 1.5).has_value());
    // Trailing slashes on purpose: exactly one "/" joins them to what follows.
    ApiEndpoints endpoints;
    endpoints.storage = svc->url() + "/v1/storage//";
    endpoints.api_event_queue = svc->url() + "/v1/queue/";
    endpoints.s3_event_queue = svc->url() + "/v1/queue";
    endpoints.graph_query = svc->url() + "/v1/graph/query";
    endpoints.config = svc->url() + "/v1/config";
    store_endpoints(endpoints);
  }
  static void TearDownTestSuite() {
    delete svc;
    svc = nullptr;
  }
  void SetUp() override {
    svc->reset();
    // UploadGzipAboveTheThreshold switches gzip off and sets the variable; a failed ASSERT there
    // returns before its unsetenv, so both are put back here and not at the end of a test.
    enable_gzip_compression(1024);
    unsetenv("QUORL_DISABLE_GZIP");
  }

  static FakeService* svc;
  CaptureSink logs;
};
FakeService* PostingWireTest::svc = nullptr;

TEST_F(PostingWireTest, UploadPathsAreEncodedSegmentBySegment) {
  svc->answer(std::nullopt, 200, R"({"stored": true})", 0, std::nullopt, "PUT");
  auto r = upload_storage_object("vod⋊⋉vyr_shared_bucket/ATAP/ab12.cbdy", "body", std::string("text/plain"), std::nullopt);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (json{{"stored", true}}));
  // A raw ? or # would start a query or fragment and cut the object path short, so they have to
  // arrive as %3F and %23.
  ASSERT_TRUE(upload_storage_object("/lead/a b?c#d", "x", std::string("text/plain"), std::nullopt));
  auto reqs = svc->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].path, "/v1/storage/vod%E2%8B%8A%E2%8B%89vyr_shared_bucket/ATAP/ab12.cbdy");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer wire-test-key");
  EXPECT_EQ(reqs[0].header("content-type"), "text/plain");
  EXPECT_EQ(reqs[0].body, "body");
  EXPECT_EQ(reqs[1].path, "/v1/storage//lead/a%20b%3Fc%23d");  // a leading "/" keeps its double slash
}

TEST_F(PostingWireTest, UploadRefusalsSendNothing) {
  // A dot segment could be resolved to a different object path, and a line break in the type would
  // start a new header line, so both are refused before sending.
  const std::tuple<std::string, std::optional<std::string>, std::string> cases[] = {
      {"", std::string("text/plain"), "Missing or invalid parameter: Object path cannot be empty"},
      {"a/../b", std::string("text/plain"), "Missing or invalid parameter: Object path cannot hold '.' or '..' segments"},
      {"./b", std::string("text/plain"), "Missing or invalid parameter: Object path cannot hold '.' or '..' segments"},
      {"ok", std::string("text/plain\nX-Injected: 1"), "Invalid content type header value"},
  };
  for (const auto& [path, type, message] : cases) {
    auto r = upload_storage_object(path, "data", type, std::nullopt);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().display(), message);
  }
  EXPECT_TRUE(svc->requests().empty());
  EXPECT_TRUE(logs.contains("Empty object path provided"));
}

TEST_F(PostingWireTest, UploadContentTypes) {
  ASSERT_TRUE(upload_storage_object("a", "{}", std::nullopt, std::string("x/report.json")));
  // With no explicit type, the %PDF content decides over the .bin name.
  ASSERT_TRUE(upload_storage_object("b", "%PDF-1.4", std::nullopt, std::string("blob.bin")));
  ASSERT_TRUE(upload_storage_object("c", "", std::nullopt, std::nullopt));
  // An explicit type is sent unchanged, even though both the content and the name point elsewhere.
  ASSERT_TRUE(upload_storage_object("d", "%PDF-1.4", std::string("image/weird; q=1"), std::string("x.json")));
  auto reqs = svc->requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].header("content-type"), "application/pdf");
  EXPECT_EQ(reqs[2].header("content-type"), "application/x-empty");
  EXPECT_EQ(reqs[3].header("content-type"), "image/weird; q=1");
}

TEST_F(PostingWireTest, UploadGzipAboveTheThreshold) {
  // One byte apart on purpose: compression starts strictly above the threshold, so 1024 bytes go
  // out plain and 1025 are packed.
  std::string at(1024, 'a'), above(1025, 'b');
  ASSERT_TRUE(upload_storage_object("at", at, std::string("text/plain"), std::nullopt));
  ASSERT_TRUE(upload_storage_object("above", above, std::string("text/plain"), std::nullopt));
  setenv("QUORL_DISABLE_GZIP", "", 1);
  ASSERT_TRUE(upload_storage_object("env-off", above, std::string("text/plain"), std::nullopt));
  // Has to be cleared before the next upload, or that one could stay plain because of the variable
  // and prove nothing about the switch.
  unsetenv("QUORL_DISABLE_GZIP");
  disable_gzip_compression();
  ASSERT_TRUE(upload_storage_object("switched-off", above, std::string("text/plain"), std::nullopt));
  auto reqs = svc->requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_FALSE(reqs[0].header("content-encoding"));
  EXPECT_EQ(reqs[0].raw_body, at);
  EXPECT_EQ(reqs[1].header("content-encoding"), "gzip");
  EXPECT_EQ(reqs[1].header("content-type"), "text/plain");
  EXPECT_EQ(reqs[1].raw_body.substr(0, 10), kGzipHeader);
  // raw_body holds the bytes as sent and body the unpacked text, so the size check uses one and
  // the round trip uses the other.
  EXPECT_LT(reqs[1].raw_body.size(), above.size());
  EXPECT_EQ(reqs[1].body, above);
  for (size_t i : {2u, 3u}) {
    EXPECT_FALSE(reqs[i].header("content-encoding")) << i;
    EXPECT_EQ(reqs[i].raw_body, above) << i;
  }
}

TEST_F(PostingWireTest, UploadReplies) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> error;  // none: success
    // Read only when error is set; the success branch continues before the kind is compared.
    ApiError::Kind kind = ApiError::Kind::Other;
  };
  // An upload takes 201 as success, but a 2xx status still needs a JSON body: 204 and 200 with
  // nothing to parse end as RequestError.
  const Case cases[] = {
      {201, R"({"id": 1})", std::nullopt},
      {204, "", "HTTP request error: ", ApiError::Kind::RequestError},
      {200, "", "HTTP request error: ", ApiError::Kind::RequestError},
      {200, "not json", "HTTP request error: ", ApiError::Kind::RequestError},
      {500, "disk full", "Server returned error 500: disk full", ApiError::Kind::ServerError},
      {403, "bad encoding", "Server returned error 403: bad encoding", ApiError::Kind::ServerError},
  };
  for (const auto& c : cases) {
    svc->reset();
    logs.clear();
    svc->answer(std::nullopt, c.status, c.body, 0, 1, "PUT");
    auto r = upload_storage_object("obj", "data", std::string("text/plain"), std::nullopt);
    EXPECT_EQ(svc->requests().size(), 1u) << c.status;  // one attempt, never retried
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, (json{{"id", 1}}));
      continue;
    }
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_TRUE(r.error().display().starts_with(*c.error)) << r.error().display();
  }
  // The log is cleared at the start of each pass, so only the last case, the 403 with "bad
  // encoding", can supply this record.
  EXPECT_TRUE(logs.contains("Server error might be related to content encoding."));
}

TEST_F(PostingWireTest, QueuePostsAreCompactWithSortedKeys) {
  svc->answer(std::nullopt, 200, R"({"status": "success"})", 0, std::nullopt, "POST");
  // The text is parsed and written out again, not passed through: keys are sorted at each level
  // and whitespace goes, while the array keeps its order.
  auto r = sqs_post("{\n  \"z\": 1,\n  \"a\": {\n    \"y\": [1, 2],\n    \"b\": null\n  }\n}");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (json{{"status", "success"}}));
  ASSERT_TRUE(post_object_queue(R"({"k": "v"})"));
  auto reqs = svc->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/queue/APIshdwQueue");
  EXPECT_EQ(reqs[0].raw_body, R"({"a":{"b":null,"y":[1,2]},"z":1})");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].path, "/v1/queue/S3eventQueue");

  svc->reset();
  // Text after a complete value, no text, and an unclosed object all fail in parsing, which comes
  // before sending.
  for (const char* bad : {R"({"a": 1} trailing)", "", "{"}) {
    auto refused = sqs_post(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind(), ApiError::Kind::SerializationError);
  }
  EXPECT_TRUE(svc->requests().empty());
}

TEST_F(PostingWireTest, ObjectEventPostOutcomes) {
  ObjectEventInput in{"alice", "/alice/a.txt", "h", "", "alice/a.txt", "text/plain", "", 3};
  svc->answer("/v1/queue/S3eventQueue", 200, R"({"status": "success", "response": {"MessageId": "m-1"}})", 0, 1);
  ASSERT_TRUE(post_object_event(in));
  EXPECT_TRUE(logs.contains("Message sent to SQS queue: MessageId: \"m-1\""));
  auto sent = json::parse(svc->requests().at(0).body);
  EXPECT_EQ(sent["object.id"], "/alice/a.txt");
  EXPECT_EQ(sent["api.path"], "/alice/a.txt");
  EXPECT_EQ(sent["bucket.name"], "");

  svc->answer("/v1/queue/S3eventQueue", 200, R"({"status": "success"})", 0, 1);
  ASSERT_TRUE(post_object_event(in));
  EXPECT_TRUE(logs.contains("Message sent to SQS queue: MessageId: Unknown"));

  // HTTP 200 is not enough: the reply's status has to read success, and otherwise the whole reply
  // is quoted in the error.
  svc->answer("/v1/queue/S3eventQueue", 200, R"({"status": "ok"})", 0, 1);
  auto failed = post_object_event(in);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), R"(SQS post failed: Object {"status": String("ok")})");

  svc->answer("/v1/queue/S3eventQueue", 200, R"("just text")", 0, 1);
  failed = post_object_event(in);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), R"(SQS post failed: String("just text"))");

  // An HTTP failure takes a different route from a refused reply: the API error's own text is kept
  // behind the prefix "API error: ".
  svc->answer("/v1/queue/S3eventQueue", 503, "busy", 0, 1);
  failed = post_object_event(in);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "API error: Server returned error 503: busy");
}

}  // namespace
}  // namespace vz::api
