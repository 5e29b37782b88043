// The HTTP client every request to the service goes through: libcurl easy handles kept in a
// pool so that sequential requests reuse their connection, a whole-request time limit, the
// user agent, proxies from the environment and the system trust store.
//
// A request goes out at most once per send: libcurl would send it again on a fresh connection
// when a reused one closes before any reply, which for a POST can queue it twice; that is the
// send's transport error instead. A request marked repeatable (a read, an upload by PUT) goes
// once more in that case, on a new connection. A request that is not never rides a connection
// left idle for more than kIdleLimitForOnce, which a server closing idle connections may be
// closing just then: the client keeps its own clock of when each connection was last used, to
// the millisecond (libcurl counts idleness in whole seconds). A redirect that leads it to such a
// connection is followed on a new one, as libcurl would have followed it.
// Redirects are followed, but a request with a body (any method but GET) follows only 307 and
// 308, which keep its method and body: libcurl would send it on after a 301, 302 or 303 without
// the body, so any other redirect ends the send unfollowed.
#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/error.h"

namespace vz::api {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", "PUT", ...
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;  // none: no body is sent
  // A request the service may receive twice, as HTTP lets reads and PUTs be (the configuration,
  // a graph query, an upload): when a reused connection closes before any reply, it goes once
  // more on a new one. Any other request goes out at most once per send.
  bool repeatable = false;
};

// A connection idle longer than this carries no request that is sent at most once: that request
// goes on a new connection. Servers commonly close idle connections after half a second or more.
inline constexpr std::chrono::milliseconds kIdleLimitForOnce{250};

// Replies with a longer body are refused: the transfer ends there and the send fails.
inline constexpr size_t kMaxReplyBytes = size_t{64} << 20;

struct HttpResponse {
  uint16_t status = 0;
  std::string body;
  // Set when the status arrived but reading the body failed.
  std::optional<HttpError> body_error;
  // Set when the status is a redirect that was not followed (see above): where it pointed.
  std::optional<std::string> unfollowed_redirect;

  // What a reply that is no success is reported with: its body as text, "Unknown error" when
  // the body could not be read, or the redirect that was not followed (credentials masked).
  std::string failure_text() const;
};

struct ClientOptions {
  std::optional<uint64_t> timeout_secs;  // none: no time limit
  uint64_t max_pool_size = 10;           // idle handles (each with its live connections) kept
  std::optional<std::string> user_agent; // none: no User-Agent header
};

struct TransferHandle;  // a libcurl handle of the pool with the clock of its connections

class HttpClient {
 public:
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Fails with a text when the options cannot be used (an invalid user agent) or libcurl
  // cannot set itself up.
  static tl::expected<std::shared_ptr<HttpClient>, std::string> build(ClientOptions options);

  // Sends one request and reads the whole response. A transport failure before the status
  // line arrives is an HttpError; a stop request of the running body (runtime::stop_requested)
  // aborts the transfer (kind Cancelled).
  tl::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;

  const ClientOptions& options() const { return options_; }

 private:
  struct Shared;
  explicit HttpClient(ClientOptions options, std::unique_ptr<Shared> shared);
  TransferHandle* acquire_handle() const;
  void release_handle(TransferHandle* handle) const;

  ClientOptions options_;
  std::unique_ptr<Shared> shared_;
  mutable std::mutex idle_mutex_;
  mutable std::vector<TransferHandle*> idle_;
};

// "VYR.voroved/0.1.0 ({host name}; {architecture})".
std::string api_user_agent();

// The service client: `timeout_secs` whole seconds, `max_pool_size` idle connections, the user agent.
tl::expected<std::shared_ptr<HttpClient>, std::string> build_api_client(uint64_t timeout_secs, uint64_t max_pool_size);

// The client used when build_api_client fails at start: no user agent, but still the 20 s limit.
std::shared_ptr<HttpClient> build_fallback_client();

// The standard reason phrase of a status code ("OK", "Not Found"), empty when unknown.
std::string_view reason_phrase(uint16_t status);

}  // namespace vz::api
