/*
 * Posts a JSON message to a named queue below a configured endpoint; the two wrappers only choose
 * the endpoint and queue names.
 */
#include "api/queue.h"

#include "api/endpoints.h"
#include "api/request.h"
#include "api/util.h"

namespace vz::api {

tl::expected<nlohmann::json, ApiError> post_to_queue(std::string_view message, std::string_view endpoint_name,
                                                     std::string_view queue) {
  // Parsing comes before the endpoint lookup, so a malformed message is reported even when the
  // endpoint is unavailable too.
  auto value = parse_json(message);
  if (!value) return tl::unexpected(ApiError::serialization(JsonError{value.error()}));
  auto endpoint = get_endpoint_url(endpoint_name);
  if (!endpoint) return tl::unexpected(endpoint.error());
  // Trimming avoids a doubled slash: "/events//" becomes "/events" before "/S3eventQueue" is
  // appended.
  std::string_view base = *endpoint;
  while (base.ends_with('/')) base.remove_suffix(1);
  return post_json(append_path(base, "/" + std::string(queue)), *value);
}

tl::expected<nlohmann::json, ApiError> sqs_post(std::string_view message) {
  return post_to_queue(message, "api_event_queue", "APIshdwQueue");
}

tl::expected<nlohmann::json, ApiError> post_object_queue(std::string_view message) {
  return post_to_queue(message, "s3_event_queue", "S3eventQueue");
}

}  // namespace vz::api
