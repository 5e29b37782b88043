// The process-wide state of the service API client: credential, base URL, the shared HTTP
// client with its connection settings, and the slot of the resolved endpoints. Each has its
// own reader-writer lock; whoever takes both takes the state lock first.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "api/http_client.h"

namespace vz::api {

struct ApiConnectionSettings {
  uint64_t timeout_secs = 20;
  uint64_t max_retries = 10;
  double initial_backoff = 1.0;
  double backoff_factor = 1.5;
  uint64_t max_pool_size = 10;
  uint64_t gzip_threshold = 1024;  // kGzipOff: compression off
};

inline constexpr uint64_t kGzipOff = UINT64_MAX;
inline constexpr uint64_t kMinGzipThreshold = 256;

// One text per service endpoint: absolute URLs in external deployments, the configured
// paths in internal ones.
struct ApiEndpoints {
  std::string config;
  std::string graph_query;
  std::string s3_event_queue;
  std::string api_event_queue;
  std::string storage;
  std::string logs;
  std::string opensearch;
};

struct RetrySettings {
  uint64_t max_retries;
  double initial_backoff;
  double backoff_factor;
};

// What a request reads of the state, copied at once under the read locks.
struct ApiSnapshot {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  bool endpoints_stored = false;
  std::shared_ptr<HttpClient> client;
  ApiConnectionSettings settings;
};

tl::expected<void, ApiError> configure_api(std::string_view api_key, const std::vector<std::string>& hosts);
tl::expected<std::string, ApiError> validate_host_url(std::string_view host);
tl::expected<std::string, ApiError> get_base_url();
// True when a key and a base URL are stored, or endpoints are stored (internal deployment).
bool is_api_available();
// Whether `configure` has set up the client, so that graph queries can be sent.
inline bool api_state() { return is_api_available(); }
RetrySettings read_retry_settings();
tl::expected<void, ApiError> update_api_settings(std::optional<uint64_t> timeout_secs,
                                                 std::optional<uint64_t> max_retries,
                                                 std::optional<double> initial_backoff,
                                                 std::optional<double> backoff_factor);
tl::expected<void, ApiError> apply_pool_and_gzip_settings(std::optional<uint64_t> max_pool_size,
                                                          std::optional<uint64_t> gzip_threshold);

ApiSnapshot api_snapshot();
std::shared_ptr<HttpClient> api_client();
ApiConnectionSettings api_connection_settings();

std::optional<ApiEndpoints> stored_endpoints();
void store_endpoints(ApiEndpoints endpoints);

// Gzip switch (the threshold of the state).
bool is_gzip_enabled(uint64_t body_length);
void enable_gzip_compression(uint64_t threshold);
void disable_gzip_compression();

}  // namespace vz::api
