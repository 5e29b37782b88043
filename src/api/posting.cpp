/*
 * Turns captured API calls, WebSocket messages and objects into stored bodies plus a queue event.
 * Each request is checked for API availability, its content is uploaded, and then an event naming
 * the storage location is built and posted through one shared helper that also judges the queue's
 * reply. Uploads come before the event, so a failed upload ends the call with an error text and no
 * event is sent. Nothing here undoes an upload when a later step fails.
 */
#include "api/posting.h"

#include <cstring>

#include "api/host.h"
#include "api/queue.h"
#include "api/reply_excerpt.h"
#include "api/state.h"
#include "api/storage.h"
#include "api/util.h"
#include "common/hex.h"
#include "config/global_state.h"

namespace vz::api {
namespace {

using nlohmann::json;

constexpr std::string_view kSqsTarget = "voroved::quorl_apis::sqs_post";
constexpr const char* kNotAvailable =
    "API functionality not available. Please ensure quorl_apis is properly initialized.";

bool debug_on() { return log::enabled(log::Level::Debug, kLogTarget); }

// A queue reply counts as success when it is an object whose "status" is "success"; the
// MessageId of its "response" object, as compact JSON, when present.
bool reply_succeeded(const json& reply) {
  // The type checks come first because get_ref throws on a value that is not a string; a reply
  // such as {"status": 200} therefore counts as a failure instead of raising.
  if (!reply.is_object()) return false;
  auto status = reply.find("status");
  return status != reply.end() && status->is_string() && status->get_ref<const std::string&>() == "success";
}

// The id is dumped as JSON, so a string keeps its quotes: {"response": {"MessageId": "ab1"}} gives
// "ab1" with the quote marks included. Invalid UTF-8 is replaced, since the default dump would
// throw on it.
std::optional<std::string> message_id(const json& reply) {
  auto response = reply.find("response");
  if (response == reply.end() || !response->is_object()) return std::nullopt;
  auto id = response->find("MessageId");
  if (id == response->end()) return std::nullopt;
  return id->dump(-1, ' ', false, json::error_handler_t::replace);
}

// With the replace handler, a string holding invalid UTF-8 is sent with replacement characters
// instead of making dump throw.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

using QueuePost = tl::expected<json, ApiError> (*)(std::string_view message);

// Logs the event in full (masked), posts its compact text with `post` and checks the reply, which
// it returns on success.
tl::expected<json, std::string> post_event_record(const json& event, QueuePost post, std::string_view full_log,
                                                  std::string_view reply_log, std::string_view failure) {
  // The level is checked outside the macro so that the masked text of the whole event is built
  // only when this target logs at debug level.
  if (log::enabled(log::Level::Debug, kSqsTarget)) VZ_DEBUG(kSqsTarget, "{}{}", full_log, event_log_text(event));
  // Two failures are told apart: no usable reply from the post gives "API error: ", while a reply
  // that arrived without a success status gives the caller's `failure` prefix and an excerpt of
  // it.
  auto reply = post(compact(event));
  if (!reply) return tl::unexpected("API error: " + reply.error().display());
  if (debug_on()) VZ_DEBUG(kLogTarget, "{}{}", reply_log, reply_excerpt(*reply));
  if (!reply_succeeded(*reply)) return tl::unexpected(std::string(failure) + reply_excerpt(*reply));
  return std::move(*reply);
}

// Uploads a body and logs the reply; the ApiError text on failure.
tl::expected<json, std::string> upload(const std::string& path, const std::string& body,
                                       const std::string& content_type, const std::string& file_name) {
  auto reply = upload_storage_object(path, body, content_type, file_name);
  if (!reply) return tl::unexpected(reply.error().display());
  return std::move(*reply);
}

// Reads the whole file into memory. The `opened` flag picks the error text: a file that could not
// be opened is reported as not found, whatever the system reason, and a failure after opening as
// an IO error.
tl::expected<std::string, std::string> read_file(const std::string& path) {
  auto data = read_whole_file(path);
  if (data) return std::move(*data);
  const char* reason = std::strerror(data.error().error);
  return tl::unexpected(data.error().opened ? fmt::format("IO error: {}", reason)
                                            : fmt::format("Local file not found: {}", reason));
}

}  // namespace

// Slashes inside the text stay: "//a/b/" becomes "a/b", and "///" becomes an empty string.
std::string trim_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

// Runs as two uploads followed by one event, returning at the first failure. If the response
// upload fails, the request body is already stored and stays there.
tl::expected<void, std::string> post_event_async(const ApiEventRequest& req) {
  if (!is_api_available()) return tl::unexpected(std::string(kNotAvailable));
  auto cfg = config::get_global_config();
  if (!cfg) return tl::unexpected("Failed to get configuration: " + cfg.error());
  std::string request_hex = hex_encode_lower(req.request.sha256);
  std::string response_hex = hex_encode_lower(req.response.sha256);
  // Both paths derive from the configuration and the hex digest supplied in the request; the
  // digest is not computed here from the body, so the caller must pass matching pairs.
  std::string request_path = body_storage_path(*cfg, request_hex);
  std::string response_path = body_storage_path(*cfg, response_hex);
  VZ_DEBUG(kLogTarget, "post_event request_storage_path: {}", request_path);
  VZ_DEBUG(kLogTarget, "post_event response_storage_path: {}", response_path);
  // The fallback type is settled once, so the upload and the event state the same content type.
  std::string request_type = req.request_content_type.value_or("application/octet-stream");
  std::string response_type = req.response_content_type.value_or("application/octet-stream");

  VZ_DEBUG(kLogTarget, "Uploading request body: '{}'", request_path);
  auto uploaded = upload(request_path, req.request_body, request_type, req.api_path);
  if (!uploaded) return tl::unexpected("Failed to upload request body to storage: " + uploaded.error());
  VZ_DEBUG(kLogTarget, "Successfully uploaded request body to storage.");
  if (debug_on()) VZ_DEBUG(kLogTarget, "API response: {}", reply_excerpt(*uploaded));

  VZ_DEBUG(kLogTarget, "Uploading response body: '{}'", response_path);
  uploaded = upload(response_path, req.response_body, response_type, req.api_path);
  if (!uploaded) return tl::unexpected("Failed to upload response body to storage: " + uploaded.error());
  VZ_DEBUG(kLogTarget, "Successfully uploaded response body to storage.");
  if (debug_on()) VZ_DEBUG(kLogTarget, "API response: {}", reply_excerpt(*uploaded));

  // Initialized by position: the order must match the fields of HttpEventInput, and two
  // neighbouring strings swapped by mistake, such as the hex digests, would still compile.
  json event = build_http_event(HttpEventInput{
      req.api_id, req.api_path, req.api_host, request_hex, response_hex, req.request.input_bytes,
      req.response.input_bytes, request_path, response_path, req.request.obo, req.response.obo, req.from_host,
      request_type, response_type, req.metadata});
  auto reply = post_event_record(event, sqs_post, ">>>> SQS EVENT POST full JSON: ",
                                 "post_event: API Event Queue Response: ", "API event queue post failed: ");
  if (!reply) return tl::unexpected(reply.error());
  // A success reply without a MessageId is still a success; only the log line shows "Unknown".
  VZ_INFO(kLogTarget, "Message sent to API event queue: MessageId: {}", message_id(*reply).value_or("Unknown"));
  return {};
}

// Follows the same order as post_event_async with a single body: upload first, then the event that
// carries its path, digest and size.
tl::expected<void, std::string> post_ws_message_async(const WsMessageRequest& req) {
  if (!is_api_available()) return tl::unexpected(std::string(kNotAvailable));
  auto cfg = config::get_global_config();
  if (!cfg) return tl::unexpected("Failed to get configuration: " + cfg.error());
  std::string digest = hex_encode_lower(req.message.sha256);
  std::string path = body_storage_path(*cfg, digest);
  VZ_DEBUG(kLogTarget, "post_ws_message storage_path: {} direction: {}", path, req.direction);
  std::string content_type = req.content_type.value_or("application/octet-stream");

  auto uploaded = upload(path, req.body, content_type, req.api_path);
  if (!uploaded) return tl::unexpected("Failed to upload WS message body to storage: " + uploaded.error());
  if (debug_on()) VZ_DEBUG(kLogTarget, "WS message body uploaded: {}", reply_excerpt(*uploaded));

  json event = build_ws_event(WsEventInput{req.api_id, req.api_path, req.api_host, req.direction, req.event_time,
                                           digest, req.message.input_bytes, path, req.message.obo, req.from_host,
                                           content_type, req.metadata});
  auto reply = post_event_record(event, sqs_post, "SQS WS EVENT POSTfull JSON: ",
                                 "post_ws_message: API Event Queue Response: ", "WS event queue post failed: ");
  if (!reply) return tl::unexpected(reply.error());
  if (auto id = message_id(*reply)) VZ_DEBUG(kLogTarget, "WS event posted: MessageId: {}", *id);
  return {};
}

// Makes no availability check of its own; post_object_async does that before calling it.
tl::expected<void, std::string> post_object_event(const ObjectEventInput& in) {
  auto reply = post_event_record(build_object_event(in), post_object_queue, ">>>> SQS OBJECT POST full JSON: ",
                                 "sqs_post: SQS Response: ", "SQS post failed: ");
  if (!reply) return tl::unexpected(reply.error());
  VZ_INFO(kLogTarget, "Message sent to SQS queue: MessageId: {}", message_id(*reply).value_or("Unknown"));
  return {};
}

// Unlike the other two posts, the storage path comes from bucket, owner and output path instead of
// a digest.
tl::expected<void, std::string> post_object_async(const ObjectPostRequest& req) {
  if (!is_api_available()) return tl::unexpected(std::string(kNotAvailable));
  std::string owner = trim_slashes(req.owner);
  std::string path = trim_slashes(req.output_path);
  std::string bucket = req.bucket.value_or("");
  std::string key = fmt::format("{}/{}/{}", bucket, owner, path);
  // Without a bucket, owner "acme" and path "a.txt" give the key "/acme/a.txt", uploaded as
  // "acme/a.txt"; the event gets the key itself. This is a view into `key`, which must stay
  // unchanged while the view is used.
  std::string_view upload_path = key;
  while (upload_path.starts_with('/')) upload_path.remove_prefix(1);
  VZ_DEBUG(kLogTarget, "File '{}/{}/{}'", bucket, owner, path);

  // Unset means there is nothing to upload, which differs from empty content: a Bytes source of
  // zero length is still uploaded.
  std::optional<std::string> content;
  switch (req.source.kind) {
    case ObjectSource::Kind::Bytes:
    case ObjectSource::Kind::ReadResult:
      content = req.source.bytes;
      break;
    case ObjectSource::Kind::File: {
      auto data = read_file(req.source.path);
      if (!data) return tl::unexpected(data.error());
      VZ_DEBUG(kLogTarget, "Local file '{}' read successfully.", req.source.path);
      content = std::move(*data);
      break;
    }
    // Content stays unset, so the upload is skipped and the event goes out alone with size 0 and
    // the default content type.
    case ObjectSource::Kind::Empty:
      break;
  }
  std::string content_type = "application/octet-stream";
  if (content) {
    // Detection replaces the default type, and the event below reports the same result.
    content_type = detect_content_type(*content, path);
    auto reply = upload_storage_object(upload_path, *content, content_type, path);
    if (!reply) return tl::unexpected("Failed to upload to storage: " + reply.error().display());
    VZ_DEBUG(kLogTarget, "Successfully uploaded '{}' to storage using API.", upload_path);
    if (debug_on()) VZ_DEBUG(kLogTarget, "API response: {}", reply_excerpt(*reply));
  }

  // The IP address is looked up only when there is no host name. A `from_host` given by the caller
  // wins over both, even if it is an empty string.
  std::optional<std::string> detected = system_hostname();
  if (!detected) detected = local_ip_address();
  std::string source_host = req.from_host ? *req.from_host : detected.value_or("");
  auto posted = post_object_event(ObjectEventInput{owner, key, source_host, bucket, owner + "/" + path, content_type,
                                                   req.bucket_host.value_or(""), content ? content->size() : 0});
  if (!posted) return posted;
  VZ_INFO(kLogTarget, "SQS message sent for {}/{}", owner, path);
  return {};
}

}  // namespace vz::api
