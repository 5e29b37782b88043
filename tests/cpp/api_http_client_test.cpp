// The HTTP client's own clock of idle connections, against fake services on 127.0.0.1: a request
// that is sent at most once rides no connection idle for more than kIdleLimitForOnce.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "api/http_client.h"
#include "api_test_support.h"

namespace vz::api {
namespace {

using testing::FakeService;
using testing::RecordedRequest;

std::shared_ptr<HttpClient> client() { return *HttpClient::build(ClientOptions{10, 10, std::nullopt}); }

HttpRequest request(std::string method, std::string url, bool repeatable) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.repeatable = repeatable;
  if (r.method != "GET") r.body = "{}";
  return r;
}

// Where each request arrived: its connection and its place there, counted from 1.
std::vector<std::pair<int, int>> arrivals(const std::vector<RecordedRequest>& requests) {
  std::map<int, int> served;
  std::vector<std::pair<int, int>> out;
  for (const auto& r : requests) out.emplace_back(r.connection, ++served[r.connection]);
  return out;
}

TEST(HttpClientIdleClock, OnlyRequestsSentOnceLeaveAConnectionIdleTooLong) {
  FakeService svc;
  struct Case {
    const char* method;
    bool repeatable;
    int pause_ms;
    bool new_connection;
  };
  const Case cases[] = {
      {"POST", false, 0, false},   {"POST", false, 100, false}, {"POST", false, 350, true},
      {"PUT", false, 350, true},   {"PUT", true, 350, false},   {"GET", true, 350, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.method << (c.repeatable ? " repeatable" : " once") << " after "
                                      << c.pause_ms << " ms");
    svc.reset();
    auto http = client();
    ASSERT_EQ(http->send(request("GET", svc.url() + "/warm", true))->status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
    ASSERT_EQ(http->send(request(c.method, svc.url() + "/next", c.repeatable))->status, 200);
    const auto seen = arrivals(svc.requests());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].first != seen[0].first, c.new_connection);
    EXPECT_EQ(seen[1].second, c.new_connection ? 1 : 2);
  }
}

// A redirect may lead a request to any connection its handle keeps: none of them idle too long
// is taken, however recent the connection of the request's first leg.
TEST(HttpClientIdleClock, ARedirectedPostTakesNoConnectionIdleTooLong) {
  FakeService origin, target;
  target.answer("/events", 200, "{\"ok\":true}");
  origin.answer("/queue", 307, "", 0, std::nullopt, "POST", {{"Location", target.url() + "/events"}});
  auto http = client();
  ASSERT_EQ(http->send(request("GET", target.url() + "/warm", true))->status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  ASSERT_EQ(http->send(request("PUT", origin.url() + "/object", true))->status, 200);
  auto reply = http->send(request("POST", origin.url() + "/queue", false));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"ok\":true}");
  const auto seen = arrivals(target.requests());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].first, seen[0].first);
  EXPECT_EQ(seen[1].second, 1);
  ASSERT_EQ(origin.requests().size(), 2u);  // the PUT, then the POST once
}

}  // namespace
}  // namespace vz::api
