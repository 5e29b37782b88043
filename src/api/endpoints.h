// Resolution of the service's named endpoints and the authorisation headers of a request.
#pragma once

#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "api/error.h"
#include "api/http_client.h"
#include "api/state.h"

namespace vz::api {

// What endpoint resolution reads of the configuration's `api` section.
struct EndpointConfig {
  std::optional<std::string> base_url;
  std::optional<std::string> deployment_id;
  ApiEndpoints endpoints;
};

// The endpoint names, in the field order of ApiEndpoints.
inline constexpr std::string_view kEndpointNames[] = {"config",  "graph_query", "s3_event_queue", "api_event_queue",
                                                      "storage", "logs",        "opensearch"};

// Resolves one name from the configuration; the error is a plain text.
tl::expected<std::string, std::string> build_endpoint_url(const EndpointConfig& api, std::string_view name);
// Resolves one name from the stored endpoints, else from the base URL and the default paths.
tl::expected<std::string, ApiError> get_endpoint_url(std::string_view name);
// {"Authorization": "Bearer <key>"} when a key is stored; empty in internal deployments.
tl::expected<HeaderList, ApiError> build_auth_headers();

}  // namespace vz::api
