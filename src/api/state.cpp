/*
 * Holds the API state of the process and guards it for use from several threads. Readers take a
 * shared lock and return copies, so no reference to guarded data leaves this code; writers take
 * the exclusive lock, and those that change the timeout or pool size also swap in a new client.
 * configure_api checks hosts with validate_host_url and stores key and base URL together.
 * Endpoints have a lock of their own, and api_snapshot, which needs both locks, takes the state
 * lock first.
 */
#include "api/state.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "api/util.h"
#include "common/text.h"

namespace vz::api {
namespace {

// configure_api is the one place that sets api_key and base_url, and it sets both, so either both
// are present or neither.
struct State {
  std::shared_mutex mutex;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::shared_ptr<HttpClient> client;
  ApiConnectionSettings settings;
};

struct EndpointsSlot {
  std::shared_mutex mutex;
  std::optional<ApiEndpoints> endpoints;
};

// Built on first use, once even when threads race, and never deleted: threads still running while
// the process exits can go on using it.
State& state() {
  static State* s = [] {
    auto* st = new State();
    auto client = build_api_client(st->settings.timeout_secs, st->settings.max_pool_size);
    st->client = client ? *client : build_fallback_client();
    return st;
  }();
  return *s;
}

EndpointsSlot& endpoints_slot() {
  static EndpointsSlot* slot = new EndpointsSlot();
  return *slot;
}

// Whether the host of a text without scheme is exactly a loopback name: the authority ends at
// the first "/", "?", "#" or "\", user information ends at its last "@", the port starts at ":".
bool is_loopback_host_part(std::string_view text) {
  // For user@localhost:8080/x the authority is user@localhost:8080 and the host localhost. The
  // whole name is compared, so localhost.example does not count.
  std::string_view authority = text.substr(0, text.find_first_of("/?#\\"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority.substr(0, authority.find(':'));
  return host == "localhost" || host == "127.0.0.1";
}

// Owns a libcurl URL handle and frees it when it goes out of scope; a copy would free it twice.
// The handle is null when curl_url fails, so it is checked before use.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string value(out);
    curl_free(out);
    return value;
  }
};

}  // namespace

// Takes the host apart with libcurl and puts it together again with scheme and name in lower case.
// A missing scheme becomes http for loopback names and https for others: localhost:8080/ gets http
// and loses its final slash.
tl::expected<std::string, ApiError> validate_host_url(std::string_view host) {
  std::string_view text = vz::trim(host);
  std::string url;
  if (text.starts_with("http://") || text.starts_with("https://")) {
    url = text;
  } else if (is_loopback_host_part(text)) {
    url = "http://" + std::string(text);
  } else {
    url = "https://" + std::string(text);
  }
  UrlHandle u;
  if (u.h == nullptr) return tl::unexpected(ApiError::invalid_host_url("Invalid URL: out of memory"));
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_URLENCODE);
  if (rc != CURLUE_OK) {
    return tl::unexpected(ApiError::invalid_host_url(std::string("Invalid URL: ") + curl_url_strerror(rc)));
  }
  auto scheme = u.get(CURLUPART_SCHEME);
  // Asks for an international name in its ASCII form; where libcurl cannot convert it, the name is
  // taken as it stands.
  auto hostname = u.get(CURLUPART_HOST, CURLU_PUNYCODE);
  if (!hostname) hostname = u.get(CURLUPART_HOST);
  if (!scheme || scheme->empty() || !hostname || hostname->empty()) {
    return tl::unexpected(ApiError::invalid_host_url("URL must include scheme (http:// or https://) and hostname"));
  }
  std::string out = vz::ascii_lower(*scheme) + "://";
  // Parts come back still percent-encoded, so a %40 in the password stays as it is and is not read
  // as the @ before the host.
  if (auto user = u.get(CURLUPART_USER)) {
    out += *user;
    if (auto password = u.get(CURLUPART_PASSWORD)) out += ":" + *password;
    out += "@";
  }
  out += vz::ascii_lower(*hostname);
  // A port that is the scheme's default is left out: https with 443 gives no port.
  if (auto port = u.get(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) out += ":" + *port;
  std::string path = u.get(CURLUPART_PATH).value_or("/");
  out += path.empty() ? "/" : path;
  if (auto query = u.get(CURLUPART_QUERY)) out += "?" + *query;
  if (auto fragment = u.get(CURLUPART_FRAGMENT)) out += "#" + *fragment;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Picks the key in this order: the parameter, the key already stored, VYR_API_KEY. With none of
// them it succeeds and stores nothing.
tl::expected<void, ApiError> configure_api(std::string_view api_key, const std::vector<std::string>& hosts) {
  // The key and the hosts' credentials are masked wherever they stand in a record or an error
  // text from now on: under any parameter name, in a fragment, a path, a reply that echoes them.
  remember_secret(api_key);
  for (const auto& h : hosts) remember_url_secrets(h);
  std::vector<std::string> shown_hosts;
  if (log::enabled(log::Level::Debug, kLogTarget)) {
    for (const auto& h : hosts) shown_hosts.push_back(mask_url(h));
  }
  VZ_DEBUG(kLogTarget, "Called with api_key='{}...', hosts={}", mask_secret(api_key), quoted_list(shown_hosts));

  // Declared before the lock, so it is destroyed after the lock is released. Under the lock,
  // messages are only added to it.
  DeferredLog deferred;
  State& st = state();
  std::unique_lock lock(st.mutex);
  // Returns before the hosts are looked at: an empty key on a configured API keeps the old base
  // URL too.
  if (api_key.empty() && st.api_key) {
    deferred.add(log::Level::Debug, "API already configured and parameter is empty, keeping existing configuration");
    deferred.add(log::Level::Debug, "Existing API key: {}...", mask_secret(*st.api_key));
    return {};
  }
  std::string key;
  if (!api_key.empty()) {
    deferred.add(log::Level::Debug, "Using API key from parameter: {}...", mask_secret(api_key));
    key = api_key;
  } else {
    deferred.add(log::Level::Debug, "API key parameter is empty, checking environment variable VYR_API_KEY");
    auto env_key = env_var("VYR_API_KEY");
    if (!env_key) {
      deferred.add(log::Level::Info,
                   "No API key provided via parameter or VYR_API_KEY environment variable. API functionality will be "
                   "disabled.");
      return {};
    }
    remember_secret(*env_key);
    deferred.add(log::Level::Debug, "Using VYR_API_KEY from environment: {}...", mask_secret(*env_key));
    key = std::move(*env_key);
  }

  // A single host that is invalid returns its own error. Of several, the first valid one wins and
  // those before it are skipped with a warning; an empty list ends as no valid hosts.
  std::string base_url;
  if (hosts.size() == 1) {
    auto url = validate_host_url(hosts[0]);
    if (!url) return tl::unexpected(url.error());
    base_url = std::move(*url);
  } else {
    for (const auto& h : hosts) {
      auto url = validate_host_url(h);
      if (url) {
        base_url = std::move(*url);
        break;
      }
      deferred.add(log::Level::Warn, "Skipping invalid host '{}': {}", mask_url(h), url.error().display());
    }
    if (base_url.empty()) return tl::unexpected(ApiError::invalid_host_url("No valid hosts provided"));
  }
  // Stored only now that a URL is valid: a failed call leaves the earlier key and base URL in
  // place.
  st.api_key = key;
  st.base_url = std::move(base_url);
  deferred.add(log::Level::Debug, "Final resolved API key: {}...", mask_secret(key));
  deferred.add(log::Level::Info, "Quorl API configuration initialized successfully.");
  return {};
}

// An empty string is a success: with endpoints stored and no base URL, there is nothing to put in
// front of a path.
tl::expected<std::string, ApiError> get_base_url() {
  ApiSnapshot snap = api_snapshot();
  if (snap.base_url) return *snap.base_url;
  if (snap.endpoints_stored) {
    VZ_DEBUG(kLogTarget, "Internal Deployment Mode - returning empty base URL");
    return std::string();
  }
  return tl::unexpected(ApiError::other("Quorl host URL not initialized"));
}

bool is_api_available() {
  ApiSnapshot snap = api_snapshot();
  return (snap.api_key && snap.base_url) || snap.endpoints_stored;
}

RetrySettings read_retry_settings() {
  State& st = state();
  std::shared_lock lock(st.mutex);
  return {st.settings.max_retries, st.settings.initial_backoff, st.settings.backoff_factor};
}

tl::expected<void, ApiError> update_api_settings(std::optional<uint64_t> timeout_secs,
                                                 std::optional<uint64_t> max_retries,
                                                 std::optional<double> initial_backoff,
                                                 std::optional<double> backoff_factor) {
  {
    State& st = state();
    std::unique_lock lock(st.mutex);
    if (timeout_secs) {
      st.settings.timeout_secs = *timeout_secs;
      auto client = build_api_client(*timeout_secs, st.settings.max_pool_size);
      if (!client) return tl::unexpected(ApiError::other("Failed to create HTTP client: " + client.error()));
      // Requests already running hold the old client through their own shared_ptr, so it lives
      // until the last of them ends.
      st.client = std::move(*client);
    }
    if (max_retries) st.settings.max_retries = *max_retries;
    if (initial_backoff) st.settings.initial_backoff = *initial_backoff;
    if (backoff_factor) st.settings.backoff_factor = *backoff_factor;
  }
  VZ_DEBUG(kLogTarget, "API configuration parameters updated.");
  return {};
}

tl::expected<void, ApiError> apply_pool_and_gzip_settings(std::optional<uint64_t> max_pool_size,
                                                          std::optional<uint64_t> gzip_threshold) {
  DeferredLog deferred;
  State& st = state();
  std::unique_lock lock(st.mutex);
  if (max_pool_size) {
    st.settings.max_pool_size = *max_pool_size;
    auto client = build_api_client(st.settings.timeout_secs, *max_pool_size);
    if (!client) {
      return tl::unexpected(ApiError::other(
          fmt::format("Failed to create HTTP client with max_pool_size {}: {}", *max_pool_size, client.error())));
    }
    st.client = std::move(*client);
    deferred.add(log::Level::Debug, "Rebuilt HTTP client with pool_max_idle_per_host={}", *max_pool_size);
  }
  if (gzip_threshold) {
    // A threshold of 100 is raised to 256, while kGzipOff passes unchanged and keeps compression
    // off.
    st.settings.gzip_threshold = std::max(*gzip_threshold, kMinGzipThreshold);
    deferred.add(log::Level::Debug, "Set gzip_threshold to {}", st.settings.gzip_threshold);
  }
  deferred.add(log::Level::Debug, "Configuration updated successfully");
  return {};
}

// Both locks are held while copying, so the key, URL and endpoint flag belong to one moment;
// separate getters could mix two states.
ApiSnapshot api_snapshot() {
  ApiSnapshot snap;
  State& st = state();
  std::shared_lock lock(st.mutex);
  EndpointsSlot& slot = endpoints_slot();
  std::shared_lock endpoints_lock(slot.mutex);
  snap.api_key = st.api_key;
  snap.base_url = st.base_url;
  snap.endpoints_stored = slot.endpoints.has_value();
  snap.client = st.client;
  snap.settings = st.settings;
  return snap;
}

std::shared_ptr<HttpClient> api_client() {
  State& st = state();
  std::shared_lock lock(st.mutex);
  return st.client;
}

ApiConnectionSettings api_connection_settings() {
  State& st = state();
  std::shared_lock lock(st.mutex);
  return st.settings;
}

std::optional<ApiEndpoints> stored_endpoints() {
  EndpointsSlot& slot = endpoints_slot();
  std::shared_lock lock(slot.mutex);
  return slot.endpoints;
}

void store_endpoints(ApiEndpoints endpoints) {
  EndpointsSlot& slot = endpoints_slot();
  std::unique_lock lock(slot.mutex);
  slot.endpoints = std::move(endpoints);
}

bool is_gzip_enabled(uint64_t body_length) {
  uint64_t threshold;
  {
    State& st = state();
    std::shared_lock lock(st.mutex);
    threshold = st.settings.gzip_threshold;
  }
  if (env_var("QUORL_DISABLE_GZIP")) return false;
  // Strictly greater: with the default of 1024, 1024 bytes go plain and 1025 compressed. No length
  // exceeds kGzipOff, so that value switches compression off without a separate flag.
  return body_length > threshold;
}

void enable_gzip_compression(uint64_t threshold) {
  uint64_t stored = std::max(threshold, kMinGzipThreshold);
  {
    State& st = state();
    std::unique_lock lock(st.mutex);
    st.settings.gzip_threshold = stored;
  }
  VZ_INFO(kLogTarget, "Gzip compression re-enabled with threshold: {}", stored);
}

void disable_gzip_compression() {
  {
    State& st = state();
    std::unique_lock lock(st.mutex);
    // The former threshold is overwritten, so enable_gzip_compression has to be given one.
    st.settings.gzip_threshold = kGzipOff;
  }
  VZ_INFO(kLogTarget, "Gzip compression disabled for all API requests");
}

}  // namespace vz::api
