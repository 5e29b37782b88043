// The bodies of post_event, post_ws_message and post_object: upload to storage, build the event,
// post it to its queue. Each returns an error text (the Python layer adds its prefix).
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "api/events.h"

namespace vz::api {

// What the posting bodies take from a fingerprint result.
struct ResultFields {
  std::string sha256;  // raw digest bytes, possibly empty
  uint64_t input_bytes = 0;
  std::optional<OboInfo> obo;
};

struct ApiEventRequest {
  std::string api_id;
  std::string api_path;
  ResultFields request;
  ResultFields response;
  std::string request_body;
  std::string response_body;
  std::optional<std::string> api_host;
  std::optional<std::string> from_host;
  std::optional<std::string> request_content_type;
  std::optional<std::string> response_content_type;
  std::optional<nlohmann::json> metadata;
};
tl::expected<void, std::string> post_event_async(const ApiEventRequest& req);

struct WsMessageRequest {
  std::string api_id;
  std::string api_path;
  std::string direction;
  std::string event_time;
  ResultFields message;
  std::string body;
  std::optional<std::string> api_host;
  std::optional<std::string> from_host;
  std::optional<std::string> content_type;
  std::optional<nlohmann::json> metadata;
};
tl::expected<void, std::string> post_ws_message_async(const WsMessageRequest& req);

// Where an object's content comes from.
struct ObjectSource {
  enum class Kind { Bytes, ReadResult, File, Empty };
  Kind kind = Kind::Empty;
  std::string bytes;  // Bytes, ReadResult
  std::string path;   // File
};

struct ObjectPostRequest {
  ObjectSource source;
  std::string output_path;
  std::string owner;
  std::optional<std::string> from_host;
  std::optional<std::string> bucket;
  std::optional<std::string> bucket_host;
};
tl::expected<void, std::string> post_object_async(const ObjectPostRequest& req);

// Builds the object event and posts it to the object event queue.
tl::expected<void, std::string> post_object_event(const ObjectEventInput& in);

// The text with every leading and trailing "/" removed.
std::string trim_slashes(std::string_view text);

}  // namespace vz::api
