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
using testing::IdleClosingServer;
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

// One leg of a chain of redirects: the service, the URL it is reached by, how long it waits
// before it answers.
struct Hop {
  FakeService* svc;
  std::string url;
  double delay = 0;
};

std::string path_of(const std::string& url) { return url.substr(url.find('/', url.find("//") + 2)); }

// Each hop but the last answers a POST with `status` pointing at the next; the last with 200 and
// "{\"last\":true}".
void script_chain(const std::vector<Hop>& hops, int status) {
  for (size_t i = 0; i < hops.size(); ++i) {
    const bool last = i + 1 == hops.size();
    hops[i].svc->answer(path_of(hops[i].url), last ? 200 : status, last ? "{\"last\":true}" : "", hops[i].delay,
                        std::nullopt, "POST",
                        last ? nlohmann::json::object() : nlohmann::json{{"Location", hops[i + 1].url}});
  }
}

// The POST of a queue event with the service's key.
HttpRequest event_post(const std::string& url) {
  HttpRequest r = request("POST", url, false);
  r.body = "{\"R.ID\":\"event-1\"}";
  r.headers = {{"Authorization", "Bearer sk-idle-redirect"}};
  return r;
}

// The connection each of `services` holds to the client after a GET, then a pause well below the
// idle limit.
std::map<FakeService*, int> warm(HttpClient& http, const std::vector<FakeService*>& services) {
  std::map<FakeService*, int> connection;
  for (auto* svc : services) {
    EXPECT_EQ(http.send(request("GET", svc->url() + "/warm", true))->status, 200);
    connection[svc] = svc->requests().back().connection;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return connection;
}

std::vector<RecordedRequest> posts_to(FakeService& svc, const std::string& url) {
  std::vector<RecordedRequest> out;
  for (auto& r : svc.requests()) {
    if (r.method == "POST" && r.path == path_of(url)) out.push_back(std::move(r));
  }
  return out;
}

// A redirect of a request sent at most once that leads to a connection idle too long is followed
// on a new connection: the redirect's request had not gone out, so it still goes once. It keeps
// method, body and, to the origin of the first leg only, the key.
TEST(HttpClientIdleClock, ARedirectToAConnectionIdleTooLongIsFollowedOnANewOne) {
  FakeService a, b;
  const std::string a_by_name = "http://localhost:" + std::to_string(a.port());
  struct Case {
    const char* name;
    std::vector<Hop> hops;
    bool new_connection;  // the last hop's request came on a connection other than the warm one
    bool keyed;           // ... with the key
  };
  const Case cases[] = {
      {"to another server after the first reply waited", {{&a, a.url() + "/queue", 0.3}, {&b, b.url() + "/events"}},
       true, false},
      {"to the same server named otherwise",
       {{&a, a_by_name + "/queue", 0.3}, {&a, a.url() + "/events"}}, true, false},
      {"back to the first server after a wait elsewhere",
       {{&a, a.url() + "/queue"}, {&b, b.url() + "/moved", 0.3}, {&a, a.url() + "/events"}}, true, true},
      {"to another server and back, each after a wait",
       {{&a, a.url() + "/queue", 0.3}, {&b, b.url() + "/moved", 0.3}, {&a, a.url() + "/events"}}, true, true},
      {"to another server with no wait", {{&a, a.url() + "/queue"}, {&b, b.url() + "/events"}}, false, false},
  };
  for (int status : {307, 308}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << status << " " << c.name);
      a.reset();
      b.reset();
      script_chain(c.hops, status);
      auto http = client();
      auto warm_connection = warm(*http, {&a, &b});
      auto reply = http->send(event_post(c.hops.front().url));
      ASSERT_TRUE(reply.has_value()) << reply.error().message;
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, "{\"last\":true}");
      for (const auto& hop : c.hops) {
        const auto arrived = posts_to(*hop.svc, hop.url);
        ASSERT_EQ(arrived.size(), 1u) << hop.url;  // every leg once, the last one's included
        EXPECT_EQ(arrived[0].body, "{\"R.ID\":\"event-1\"}");
      }
      const Hop& last = c.hops.back();
      const auto final_leg = posts_to(*last.svc, last.url)[0];
      EXPECT_EQ(final_leg.connection != warm_connection[last.svc], c.new_connection);
      EXPECT_EQ(final_leg.header("Authorization").has_value(), c.keyed);
    }
  }
}

// Redirects followed on new connections count against the same limit of 10 as the others.
TEST(HttpClientIdleClock, RedirectsFollowedOnNewConnectionsShareTheLimit) {
  FakeService a, b, c;
  for (int redirects : {10, 11}) {
    SCOPED_TRACE(::testing::Message() << redirects << " redirects");
    for (auto* svc : {&a, &b, &c}) svc->reset();
    // Two legs lead to a connection idle too long: to b after a's wait, to c after b's.
    std::vector<Hop> hops{{&a, a.url() + "/s0"}, {&a, a.url() + "/s1", 0.3}, {&b, b.url() + "/h1"},
                          {&b, b.url() + "/h2"},  {&b, b.url() + "/h3", 0.3}};
    for (int i = 1; hops.size() < static_cast<size_t>(redirects) + 1; ++i) {
      hops.push_back({&c, c.url() + "/c" + std::to_string(i)});
    }
    script_chain(hops, 307);
    auto http = client();
    warm(*http, {&a, &b, &c});
    auto reply = http->send(event_post(hops.front().url));
    const size_t sent = std::min<size_t>(hops.size(), 11);
    for (size_t i = 0; i < hops.size(); ++i) {
      EXPECT_EQ(posts_to(*hops[i].svc, hops[i].url).size(), i < sent ? 1u : 0u) << hops[i].url;
    }
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    if (redirects <= 10) {
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, "{\"last\":true}");
      EXPECT_FALSE(reply->body_error.has_value());
    } else {
      // The eleventh redirect is not followed: its reply, with the transfer's error.
      EXPECT_EQ(reply->status, 307);
      ASSERT_TRUE(reply->body_error.has_value());
      EXPECT_NE(reply->body_error->message.find("Maximum (10) redirects followed"), std::string::npos)
          << reply->body_error->message;
    }
  }
}

// The time limit covers the whole send, legs on new connections included.
TEST(HttpClientIdleClock, ARedirectFollowedOnANewConnectionKeepsTheTimeLimit) {
  FakeService a, b;
  script_chain({{&a, a.url() + "/queue", 0.6}, {&b, b.url() + "/events", 0.6}}, 307);
  auto http = *HttpClient::build(ClientOptions{1, 10, std::nullopt});
  warm(*http, {&b});
  auto reply = http->send(event_post(a.url() + "/queue"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, HttpError::Kind::Timeout) << reply.error().message;
  EXPECT_EQ(posts_to(b, b.url() + "/events").size(), 1u);
}

// Against a service that closes connections idle for half a second, behind a network delay: the
// redirected event would have gone out on its connection as the service closed it, and been lost.
TEST(HttpClientIdleClock, ARedirectedEventReachesAServiceClosingIdleConnections) {
  FakeService a;
  IdleClosingServer b(0.5, 0.05);
  a.answer("/queue", 307, "", 0.35, std::nullopt, "POST", {{"Location", b.url() + "/events"}});
  auto http = client();
  ASSERT_EQ(http->send(request("GET", b.url() + "/warm", true))->status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto reply = http->send(event_post(a.url() + "/queue"));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  const auto seen = b.finish();
  EXPECT_EQ(seen["resets"], 0);
  const auto expected = nlohmann::json::parse(R"([["GET", "/warm", null, 1, 1], ["POST", "/events", "event-1", 2, 1]])");
  EXPECT_EQ(seen["processed"], expected);
}

}  // namespace
}  // namespace vz::api
