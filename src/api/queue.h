// Posting events to the service's queues: the API event queue (HTTP API and WebSocket events)
// and the object event queue.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string_view>

#include "api/error.h"

namespace vz::api {

// Parses `message` as one JSON value and POSTs it (compact, keys sorted; retries and gzip apply)
// to the endpoint named `endpoint_name` with every trailing "/" removed and "/{queue}" appended.
// A message that is not JSON is a SerializationError and nothing is sent.
tl::expected<nlohmann::json, ApiError> post_to_queue(std::string_view message, std::string_view endpoint_name,
                                                     std::string_view queue);

// The API event queue: "api_event_queue" + "/APIshdwQueue".
tl::expected<nlohmann::json, ApiError> sqs_post(std::string_view message);

// The object event queue: "s3_event_queue" + "/S3eventQueue".
tl::expected<nlohmann::json, ApiError> post_object_queue(std::string_view message);

}  // namespace vz::api
