/*
 * Turns endpoint names into addresses and makes the authorization header. build_endpoint_url works
 * from the configuration it is given and the environment; configure runs it for each name and
 * stores the results once the required ones resolve, and get_endpoint_url then hands them out.
 * While nothing is stored, get_endpoint_url joins a built-in path to the base URL.
 * build_auth_headers also looks at whether endpoints are stored, to tell a missing key from a
 * deployment that needs none.
 */
#include "api/endpoints.h"

#include <fmt/format.h>

#include "api/util.h"

namespace vz::api {
namespace {

// The pointer leads into `e` and must not outlive it. nullptr marks an unknown name; a known
// endpoint without a value gives an empty string instead.
const std::string* endpoint_field(const ApiEndpoints& e, std::string_view name) {
  if (name == "config") return &e.config;
  if (name == "graph_query") return &e.graph_query;
  if (name == "s3_event_queue") return &e.s3_event_queue;
  if (name == "api_event_queue") return &e.api_event_queue;
  if (name == "storage") return &e.storage;
  if (name == "logs") return &e.logs;
  if (name == "opensearch") return &e.opensearch;
  return nullptr;
}

std::optional<std::string_view> default_path(std::string_view name) {
  if (name == "config") return "/v1/config";
  if (name == "graph_query") return "/v1/graph/query";
  if (name == "s3_event_queue" || name == "api_event_queue") return "/v1/queue";
  if (name == "storage") return "/v1/storage";
  if (name == "opensearch") return "/v1/opensearch";
  return std::nullopt;
}

bool is_absolute(std::string_view v) { return v.starts_with("http://") || v.starts_with("https://"); }

std::string not_in_internal_mode(std::string_view name) {
  return fmt::format("Endpoint '{}' is not available in Internal Deployment Mode", name);
}

}  // namespace

tl::expected<std::string, std::string> build_endpoint_url(const EndpointConfig& api, std::string_view name) {
  const std::string& config_path = api.endpoints.config;
  // Here the config endpoint is a file path, returned as it is. The test comes before the base URL
  // is looked at, or "/etc/c.json" would be joined to the host.
  if (api.deployment_id && !config_path.empty() && config_path.front() == '/') {
    if (name == "config") return config_path;
    return tl::unexpected(not_in_internal_mode(name));
  }
  const std::string* value = endpoint_field(api.endpoints, name);
  if (value == nullptr) return tl::unexpected(fmt::format("Unknown endpoint type: {}", name));
  if (is_absolute(*value)) return *value;
  if (api.base_url && !api.base_url->empty()) {
    std::string_view base = *api.base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string_view rel = *value;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    return append_path(base, "/" + std::string(rel));
  }
  if (env_var("VYR_CONFIG_FILE") && env_var("VYR_DEPLOYMENT_ID")) {
    if (name != "config") return tl::unexpected(not_in_internal_mode(name));
    auto file = env_var("VYR_CONFIG_FILE");
    if (!file) return tl::unexpected(std::string("Internal mode detected but VYR_CONFIG_FILE not accessible"));
    return *file;
  }
  return tl::unexpected(fmt::format(
      "API base_url is {} and endpoint '{}' must be absolute URL. Set VYR_QUORL_HOST environment variable or provide "
      "quorl_host parameter.",
      api.base_url ? "empty" : "not set", *value));
}

tl::expected<std::string, ApiError> get_endpoint_url(std::string_view name) {
  if (auto stored = stored_endpoints()) {
    // "logs" is refused even when stored, and default_path has no path for it, so both ways end in
    // the same error. "opensearch" can come back empty, since configure stores "" when it does not
    // resolve.
    if (name != "logs") {
      if (const std::string* value = endpoint_field(*stored, name)) return *value;
    }
    return tl::unexpected(ApiError::other(fmt::format("Unknown endpoint type: {}", name)));
  }
  auto base = get_base_url();
  if (!base) return tl::unexpected(base.error());
  auto path = default_path(name);
  if (!path) return tl::unexpected(ApiError::other(fmt::format("Unknown endpoint type: {}", name)));
  return append_path(*base, *path);
}

tl::expected<HeaderList, ApiError> build_auth_headers() {
  ApiSnapshot snap = api_snapshot();
  if (!snap.api_key) {
    // Without a key, stored endpoints make an empty header list a success; with neither, the call
    // fails.
    if (snap.endpoints_stored) {
      VZ_DEBUG(kLogTarget, "Internal Deployment Mode - no authentication headers");
      return HeaderList{};
    }
    return tl::unexpected(ApiError::missing_api_key());
  }
  const std::string& key = *snap.api_key;
  VZ_DEBUG(kLogTarget, "External Deployment Mode - API key present, length: {} chars", key.size());
  std::string value = "Bearer " + key;
  VZ_DEBUG(kLogTarget, "Authorization header created: Bearer {}...", mask_secret(key));
  if (!valid_header_value(value)) {
    VZ_ERROR(kLogTarget, "Failed to create authorization header value: {}", "failed to parse header value");
    return tl::unexpected(ApiError::other("Invalid authorization header value"));
  }
  VZ_DEBUG(kLogTarget, "Successfully created auth headers");
  return HeaderList{{"Authorization", std::move(value)}};
}

}  // namespace vz::api
