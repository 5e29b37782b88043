#include "api/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "api/util.h"
#include "common/debug_form.h"
#include "common/text.h"
#include "common/runtime.h"

extern char** environ;

namespace vz::api {

using SteadyClock = std::chrono::steady_clock;

// One end of a TCP connection.
struct Endpoint {
  int family = AF_UNSPEC;
  std::array<unsigned char, 16> address{};
  unsigned port = 0;
  bool operator==(const Endpoint&) const = default;
};

// A transfer handle of the pool. libcurl keeps the connections a handle opened in that handle
// (handles do not share them), so the handle also keeps the module's clock of them: an entry for
// each socket libcurl opens through it, removed when libcurl closes the socket, with the last
// time its connection carried a request or a reply. A use is stamped as libcurl sends a request
// or hands over a reply's bytes (or earlier: when it opens the socket, or when a reply's body is
// skipped), so an idle time read from this clock is never shorter than the connection's own.
struct TransferHandle {
  struct Connection {
    curl_socket_t socket;
    SteadyClock::time_point last_used;
    std::optional<std::pair<Endpoint, Endpoint>> ends;  // local, remote: read once connected
  };

  CURL* curl = nullptr;
  std::vector<Connection> connections;

  TransferHandle() = default;
  TransferHandle(const TransferHandle&) = delete;
  TransferHandle& operator=(const TransferHandle&) = delete;
  ~TransferHandle() { close(); }

  // Closes every connection of the handle, and the handle.
  void close() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl = nullptr;
    connections.clear();
  }

  Connection* find(curl_socket_t socket) {
    for (auto& c : connections) {
      if (c.socket == socket) return &c;
    }
    return nullptr;
  }

  // The connection with these two ends; none when the handle holds no such connection.
  Connection* find(const Endpoint& local, const Endpoint& remote);

  bool any_idle_longer(SteadyClock::duration limit, SteadyClock::time_point now) const {
    return std::any_of(connections.begin(), connections.end(),
                       [&](const Connection& c) { return now - c.last_used > limit; });
  }
};

namespace {

// An end as libcurl names it ("127.0.0.1", "::1" and a port); none when the text is no address.
std::optional<Endpoint> endpoint_named(const char* ip, int port) {
  Endpoint e;
  if (ip == nullptr || port < 0) return std::nullopt;
  if (inet_pton(AF_INET, ip, e.address.data()) == 1) {
    e.family = AF_INET;
  } else if (inet_pton(AF_INET6, ip, e.address.data()) == 1) {
    e.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  e.port = static_cast<unsigned>(port);
  return e;
}

// An end of a socket as getsockname or getpeername gives it.
std::optional<Endpoint> endpoint_of(const sockaddr_storage& address) {
  Endpoint e;
  e.family = address.ss_family;
  if (address.ss_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, &address, sizeof in);
    std::memcpy(e.address.data(), &in.sin_addr, sizeof in.sin_addr);
    e.port = ntohs(in.sin_port);
  } else if (address.ss_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, &address, sizeof in6);
    std::memcpy(e.address.data(), &in6.sin6_addr, sizeof in6.sin6_addr);
    e.port = ntohs(in6.sin6_port);
  } else {
    return std::nullopt;
  }
  return e;
}

std::optional<std::pair<Endpoint, Endpoint>> ends_of(curl_socket_t socket) {
  sockaddr_storage local{}, remote{};
  socklen_t local_size = sizeof local, remote_size = sizeof remote;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0) {
    return std::nullopt;
  }
  auto l = endpoint_of(local), r = endpoint_of(remote);
  if (!l || !r) return std::nullopt;
  return std::pair{*l, *r};
}

}  // namespace

TransferHandle::Connection* TransferHandle::find(const Endpoint& local, const Endpoint& remote) {
  for (auto& c : connections) {
    if (!c.ends) c.ends = ends_of(c.socket);  // none yet while it connects
    if (c.ends && c.ends->first == local && c.ends->second == remote) return &c;
  }
  return nullptr;
}

namespace {

void ensure_curl_global() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

#if defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#elif defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__arm__)
constexpr const char* kArch = "arm";
#else
constexpr const char* kArch = "unknown";
#endif

// Output of the `hostname` command, none when it cannot be started or its output is not UTF-8.
std::optional<std::string> hostname_command() {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  char arg0[] = "hostname";
  char* argv[] = {arg0, nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "hostname", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fds[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!valid_utf8(out)) return std::nullopt;
  return std::string(vz::trim(out));
}

// Runs on the thread of the transfer, so it sees the stop flag of the body that sends, and is one
// of its interruption points. libcurl calls it at least once a second while a reply is awaited, and
// at once when a signal interrupts its wait (the caller's handler then runs here).
int check_stop(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return runtime::interruption_point() ? 1 : 0; }

// What one send learns from libcurl's callbacks while its request and any redirects run.
struct Exchange {
  TransferHandle* handle = nullptr;
  bool once = false;           // a request sent at most once: it rides no connection idle too long
  bool keeps_body = false;     // a request with a body: only 307 and 308 are followed
  bool request_out = false;    // a request went out and no line of its reply has arrived yet
  bool on_reused = false;      // ... on a connection that an earlier request had used
  bool resend_refused = false; // libcurl was about to send it again: refused
  bool idle_refused = false;   // a request was about to go on a connection idle too long: refused
  int requests_sent = 0;       // requests that went out, a redirect's included
  int sockets_opened = 0;
  int sockets_at_request = 0;  // sockets_opened when the latest request went out
  curl_socket_t connection = CURL_SOCKET_BAD;  // the socket of the latest request, when known
  long status = 0;             // the status of the reply whose header lines are arriving
  std::string location;        // its Location value
  std::optional<std::string> unfollowed_location;

  // The same send starting over: what the callbacks learnt is forgotten.
  Exchange restarted() const {
    Exchange fresh;
    fresh.handle = handle;
    fresh.once = once;
    fresh.keeps_body = keeps_body;
    return fresh;
  }

  // The connection of the latest request is in use now.
  void in_use() const {
    if (connection == CURL_SOCKET_BAD) return;
    if (auto* c = handle->find(connection)) c->last_used = SteadyClock::now();
  }
};

// Where a reply's body goes; a body past kMaxReplyBytes ends the transfer.
struct BodySink {
  std::string* body;
  const Exchange* exchange;
  bool too_large = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  sink->exchange->in_use();
  if (n > kMaxReplyBytes - sink->body->size()) {
    sink->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  sink->body->append(data, n);
  return n;
}

bool is_status_line(std::string_view line) { return line.starts_with("HTTP/"); }

// "HTTP/1.1 301 Moved Permanently" and "HTTP/2 301" give 301; 0 when there is no code.
long status_of(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long code = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

// The redirects a request with a body follows: the two that are defined to keep method and body.
bool unfollowed_with_a_body(long status) {
  return status >= 300 && status <= 399 && status != 307 && status != 308;
}

// Each header line of each reply, redirects and interim replies included.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  exchange->request_out = false;
  exchange->in_use();
  if (is_status_line(line)) {
    exchange->status = status_of(line);
    exchange->location.clear();
  } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    // libcurl follows the first Location of a reply.
    if (exchange->location.empty()) exchange->location = std::string(vz::trim(line.substr(9)));
  } else if (vz::trim(line).empty() && exchange->keeps_body && unfollowed_with_a_body(exchange->status) &&
             !exchange->location.empty()) {
    // The end of a redirect libcurl would follow, for a 301, 302 or 303 without the body.
    exchange->unfollowed_location = exchange->location;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Called before every request libcurl sends, on the connection chosen for it: the first, each
// redirect's, and the resend of a request whose reused connection closed before any reply. The
// resend is refused: whether the request goes again is HttpClient::send's to decide. So is a
// request sent at most once that would ride a connection idle for more than kIdleLimitForOnce,
// or one the clock does not know: it has not gone out.
int before_request(void* user, char* primary_ip, char* local_ip, int primary_port, int local_port) {
  auto* exchange = static_cast<Exchange*>(user);
  if (exchange->request_out) {
    exchange->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  exchange->on_reused = exchange->sockets_opened == exchange->sockets_at_request;
  const auto now = SteadyClock::now();
  const auto local = endpoint_named(local_ip, local_port);
  const auto remote = endpoint_named(primary_ip, primary_port);
  TransferHandle::Connection* connection = local && remote ? exchange->handle->find(*local, *remote) : nullptr;
  if (exchange->once && exchange->on_reused &&
      (connection == nullptr || now - connection->last_used > kIdleLimitForOnce)) {
    exchange->idle_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  exchange->connection = connection != nullptr ? connection->socket : CURL_SOCKET_BAD;
  if (connection != nullptr) connection->last_used = now;
  exchange->sockets_at_request = exchange->sockets_opened;
  exchange->request_out = true;
  ++exchange->requests_sent;
  return CURL_PREREQFUNC_OK;
}

// Called for each connection libcurl opens. One opened while a request that went out is still
// unanswered could only carry that request again: refused as well, before it connects.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* exchange = static_cast<Exchange*>(user);
  if (exchange->request_out) {
    exchange->resend_refused = true;
    return CURL_SOCKET_BAD;
  }
  ++exchange->sockets_opened;
  const curl_socket_t s = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (s != CURL_SOCKET_BAD) {
    auto& connections = exchange->handle->connections;
    std::erase_if(connections, [&](const auto& c) { return c.socket == s; });
    connections.push_back({s, SteadyClock::now(), std::nullopt});
  }
  return s;
}

// Called for each socket libcurl closes, opened by open_socket through the handle `user`.
int close_socket(void* user, curl_socket_t socket) {
  std::erase_if(static_cast<TransferHandle*>(user)->connections,
                [&](const auto& c) { return c.socket == socket; });
  return ::close(socket);
}

// Whether the latest request went out on a kept-alive connection that then closed before any
// line of a reply: the server has not answered it and, closing an idle connection, most likely
// never read it. libcurl notices most of these and would resend; a body that fails to go out
// after its first bytes it does not.
bool lost_on_reused_connection(const Exchange& exchange, CURLcode rc) {
  return exchange.request_out && exchange.on_reused && (exchange.resend_refused || rc == CURLE_SEND_ERROR);
}

constexpr long kMaxRedirects = 10;

HttpError connection_lost() {
  return HttpError{HttpError::Kind::Other,
                   "connection lost after the request was sent, before any reply (it is not sent again)"};
}

// Where a redirect pointed: its Location resolved against the URL that answered with it.
std::string redirect_target(CURL* curl, const std::string& location) {
  std::string target = location;
  char* answered = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &answered);
  CURLU* url = curl_url();
  char* full = nullptr;
  if (url != nullptr && answered != nullptr && curl_url_set(url, CURLUPART_URL, answered, 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_URL, &full, 0) == CURLUE_OK) {
    target = full;
  }
  curl_free(full);
  curl_url_cleanup(url);
  return target;
}

// Whether two URLs name the same scheme, host and port (a URL without a scheme takes the one
// libcurl would guess): libcurl sends the credentials of a request's header list on a redirect
// only to the origin of the request's first leg.
bool same_origin(const std::string& a, const std::string& b) {
  const auto origin = [](const std::string& url) {
    std::array<std::string, 3> parts;
    CURLU* u = curl_url();
    if (u == nullptr || curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK) {
      curl_url_cleanup(u);
      return std::optional<std::array<std::string, 3>>();
    }
    const CURLUPart names[] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
    for (size_t i = 0; i < parts.size(); ++i) {
      char* part = nullptr;
      if (curl_url_get(u, names[i], &part, CURLU_DEFAULT_PORT) == CURLUE_OK) parts[i] = vz::ascii_lower(part);
      curl_free(part);
    }
    curl_url_cleanup(u);
    return std::optional(parts);
  };
  const auto first = origin(a), second = origin(b);
  return first && second && *first == *second;
}

// The request's header lines; without Authorization and Cookie when they stay behind.
curl_slist* header_lines(const HeaderList& headers, bool with_credentials) {
  curl_slist* lines = nullptr;
  for (const auto& [name, value] : headers) {
    if (!with_credentials && (strcasecmp(name.c_str(), "Authorization") == 0 || strcasecmp(name.c_str(), "Cookie") == 0)) {
      continue;
    }
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    lines = curl_slist_append(lines, line.c_str());
  }
  // No "Expect: 100-continue" round trip for large bodies.
  return curl_slist_append(lines, "Expect:");
}

HttpError transport_error(CURLcode code, const char* detail) {
  HttpError e;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: e.kind = HttpError::Kind::Timeout; break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR: e.kind = HttpError::Kind::Connect; break;
    case CURLE_ABORTED_BY_CALLBACK: e.kind = HttpError::Kind::Cancelled; break;
    default: e.kind = HttpError::Kind::Other;
  }
  e.message = curl_easy_strerror(code);
  // libcurl's detail may quote what the server sent.
  if (detail != nullptr && *detail != '\0') e.message += fmt::format(": {}", escape_controls(detail));
  return e;
}

}  // namespace

// Name-resolution results and TLS sessions are shared by all handles of one client.
// Connections themselves stay with their handle (libcurl does not support sharing them
// between concurrent threads); the idle-handle pool gives the reuse.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }
};

HttpClient::HttpClient(ClientOptions options, std::unique_ptr<Shared> shared)
    : options_(std::move(options)), shared_(std::move(shared)) {}

HttpClient::~HttpClient() {
  for (TransferHandle* h : idle_) delete h;
}

tl::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::build(ClientOptions options) {
  if (options.user_agent && !valid_header_value(*options.user_agent)) {
    return tl::unexpected(std::string("builder error: invalid user agent header value"));
  }
  ensure_curl_global();
  auto shared = std::make_unique<Shared>();
  shared->share = curl_share_init();
  if (shared->share == nullptr) return tl::unexpected(std::string("builder error: cannot create a connection share"));
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options), std::move(shared)));
}

TransferHandle* HttpClient::acquire_handle() const {
  {
    std::lock_guard lock(idle_mutex_);
    if (!idle_.empty()) {
      TransferHandle* h = idle_.back();
      idle_.pop_back();
      curl_easy_reset(h->curl);
      return h;
    }
  }
  auto h = std::make_unique<TransferHandle>();
  h->curl = curl_easy_init();
  return h->curl != nullptr ? h.release() : nullptr;
}

void HttpClient::release_handle(TransferHandle* handle) const {
  if (handle->curl != nullptr) {
    std::lock_guard lock(idle_mutex_);
    if (idle_.size() < options_.max_pool_size) {
      idle_.push_back(handle);
      return;
    }
  }
  delete handle;
}

tl::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  const auto no_handle = [] { return tl::unexpected(HttpError{HttpError::Kind::Other, "cannot create a transfer handle"}); };
  TransferHandle* handle = acquire_handle();
  if (handle == nullptr) return no_handle();
  struct Release {
    const HttpClient* client;
    TransferHandle* handle;
    curl_slist* headers = nullptr;
    ~Release() {
      curl_slist_free_all(headers);
      client->release_handle(handle);
    }
  } release{this, handle};
  // A request sent at most once rides no connection idle too long. A handle that holds one is
  // closed with all its connections and opened anew: a redirect may lead to any of them.
  if (!request.repeatable && handle->any_idle_longer(kIdleLimitForOnce, SteadyClock::now())) {
    handle->close();
    handle->curl = curl_easy_init();
    if (handle->curl == nullptr) return no_handle();
  }
  CURL* curl = handle->curl;

  char errbuf[CURL_ERROR_SIZE] = {0};
  HttpResponse response;
  Exchange exchange;
  exchange.handle = handle;
  exchange.once = !request.repeatable;
  exchange.keeps_body = !(request.method == "GET" && !request.body);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_body);
  BodySink sink{&response.body, &exchange};
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &check_stop);
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 5L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &before_request);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, handle);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (options_.max_pool_size == 0) curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  // libcurl takes at most INT_MAX milliseconds; a zero limit expires at once. The limit is the
  // whole send's: a transfer that starts later gets what is left of it.
  const auto started = SteadyClock::now();
  const auto limit_time = [&] {
    if (!options_.timeout_secs) return;
    const int64_t ms = static_cast<int64_t>(std::min<uint64_t>(*options_.timeout_secs, INT_MAX / 1000) * 1000) -
                       std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started).count();
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  };
  limit_time();
  if (options_.user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent->c_str());

  release.headers = header_lines(request.headers, true);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, release.headers);

  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    } else {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    }
  }

  CURLcode rc = curl_easy_perform(curl);
  // The same send once more, from its latest request, on a new connection.
  const auto again_on_a_new_connection = [&] {
    exchange = exchange.restarted();
    response.body.clear();
    errbuf[0] = '\0';
    limit_time();
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    return curl_easy_perform(curl);
  };
  // A repeatable request lost on a reused connection goes once more (libcurl's own resend stays
  // refused, so it goes at most twice in all).
  if (request.repeatable && lost_on_reused_connection(exchange, rc)) rc = again_on_a_new_connection();
  // A request refused before it went out because its connection had been idle too long goes on
  // a new one: the first, or a redirect's (every earlier leg was answered, so each still goes
  // once). It goes where libcurl was sending it, as libcurl would follow: method and body kept,
  // the credentials only to the first leg's origin, with the redirects left of the 10. (Legs
  // that libcurl follows from there send the credentials only to where that round began, so a
  // round begun elsewhere sends them nowhere.)
  // Each round sends at least the request refused before (its connection is new), so the rounds
  // end within the redirect limit; the bound only guards that.
  long followed = 0;
  bool with_credentials = true;
  for (long round = 0; exchange.idle_refused && round <= kMaxRedirects; ++round) {
    followed += exchange.requests_sent;
    char* refused_url = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &refused_url);
    const std::string url = refused_url != nullptr ? refused_url : request.url;
    if (same_origin(url, request.url) != with_credentials) {
      with_credentials = !with_credentials;
      curl_slist* lines = header_lines(request.headers, with_credentials);
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines);
      curl_slist_free_all(std::exchange(release.headers, lines));
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects - followed);
    rc = again_on_a_new_connection();
  }
  if (rc == CURLE_TOO_MANY_REDIRECTS && followed > 0) {
    // libcurl names the limit it was given; the send's is the whole 10.
    *fmt::format_to_n(errbuf, CURL_ERROR_SIZE - 1, "Maximum ({}) redirects followed", kMaxRedirects).out = '\0';
  }
  if (sink.too_large) {
    return tl::unexpected(HttpError{HttpError::Kind::Other,
                                    fmt::format("reply body larger than {} bytes refused", kMaxReplyBytes)});
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (exchange.unfollowed_location) {
    response.status = static_cast<uint16_t>(exchange.status);
    response.body.clear();
    response.unfollowed_redirect = redirect_target(curl, *exchange.unfollowed_location);
    return response;
  }
  if (rc != CURLE_OK) {
    HttpError error = transport_error(rc, errbuf);
    if (exchange.resend_refused) return tl::unexpected(connection_lost());
    if (status <= 0 || error.kind == HttpError::Kind::Cancelled) return tl::unexpected(std::move(error));
    response.body_error = std::move(error);
  }
  response.status = static_cast<uint16_t>(status);
  return response;
}

std::string HttpResponse::failure_text() const {
  if (unfollowed_redirect) {
    return fmt::format("redirect to {} not followed: only a 307 or 308 redirect keeps the request's method and body",
                       mask_url(*unfollowed_redirect));
  }
  return body_error ? std::string("Unknown error") : utf8_lossy(body);
}

std::string api_user_agent() {
  std::string host;
  if (auto v = env_var("HOSTNAME")) {
    host = *v;
  } else if (auto c = env_var("COMPUTERNAME")) {
    host = *c;
  } else {
    host = hostname_command().value_or("unknown");
  }
  return fmt::format("VYR.voroved/0.1.0 ({}; {})", host, kArch);
}

tl::expected<std::shared_ptr<HttpClient>, std::string> build_api_client(uint64_t timeout_secs, uint64_t max_pool_size) {
  return HttpClient::build(ClientOptions{timeout_secs, max_pool_size, api_user_agent()});
}

std::shared_ptr<HttpClient> build_fallback_client() {
  auto client = HttpClient::build(ClientOptions{20, 10, std::nullopt});
  return client ? *client : nullptr;
}

std::string_view reason_phrase(uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace vz::api
