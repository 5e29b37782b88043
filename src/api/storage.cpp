/*
 * Turns an object path and its bytes into one authenticated PUT and turns the reply into JSON or
 * an ApiError. The path is encoded first, then the endpoint, headers, content type and body are
 * settled in that order, and each step that fails returns before anything is sent. Headers gather
 * in one local list that moves into the request only once the body is decided, because compression
 * may add to it. Failed replies are logged and returned as an excerpt rather than whole.
 */
#include "api/storage.h"

#include "api/content_type.h"
#include "content_typer/mime.h"
#include "api/endpoints.h"
#include "api/request.h"
#include "api/reply_excerpt.h"
#include "api/state.h"
#include "api/util.h"
#include "common/debug_form.h"
#include "common/text.h"

namespace vz::api {
namespace {

// Guards work done only for a log line, such as dumping the parsed reply back to text.
bool debug_on() { return log::enabled(log::Level::Debug, kLogTarget); }

}  // namespace

// Splits on "/" so that separators survive the encoding: "a b/c" gives "a%20b/c". Empty segments
// are kept, so "a//b" and a trailing "/" come out unchanged, and an empty path gives an empty
// text.
std::optional<std::string> encode_object_path(std::string_view object_path) {
  std::string out;
  out.reserve(object_path.size());
  size_t start = 0;
  while (true) {
    size_t end = object_path.find('/', start);
    std::string_view segment = object_path.substr(start, end == std::string_view::npos ? end : end - start);
    // Checked on the raw segment, because percent-encoding leaves dots alone and a URL parser
    // could then resolve ".." to a different path. A literal "%2e%2e" passes, but goes out as
    // "%252e%252e".
    if (segment == "." || segment == "..") return std::nullopt;
    out += percent_encode(segment);
    if (end == std::string_view::npos) break;
    out += '/';
    start = end + 1;
  }
  return out;
}

std::string detect_content_type(std::string_view data, const std::optional<std::string>& file_name) {
  std::optional<std::string> chosen;
  if (file_name) {
    auto guess = content_typer::mime_from_extension(*file_name);
    if (guess && *guess != "application/octet-stream") chosen = std::move(guess);
  }
  if (!chosen) chosen = content_typer::sniff_mime_from_magic(data);
  VZ_DEBUG(kLogTarget, "Detected MIME type: {} (filename: {})", *chosen, debug_form(file_name));
  if (!parse_mime_type(*chosen)) return "application/octet-stream";
  // The move is spelled out because *chosen is not a plain local variable, so returning it would
  // copy.
  return std::move(*chosen);
}

tl::expected<nlohmann::json, ApiError> upload_storage_object(std::string_view object_path, std::string_view data,
                                                             const std::optional<std::string>& content_type,
                                                             const std::optional<std::string>& file_name) {
  VZ_DEBUG(kLogTarget, "Starting upload to path '{}' with {} bytes", object_path, data.size());
  if (object_path.empty()) {
    VZ_ERROR(kLogTarget, "Empty object path provided");
    return tl::unexpected(ApiError::invalid_parameter("Object path cannot be empty"));
  }
  std::optional<std::string> encoded = encode_object_path(object_path);
  if (!encoded) {
    VZ_ERROR(kLogTarget, "Object path with a '.' or '..' segment refused: '{}'", object_path);
    return tl::unexpected(ApiError::invalid_parameter("Object path cannot hold '.' or '..' segments"));
  }
  std::shared_ptr<HttpClient> client = api_client();
  auto storage = get_endpoint_url("storage");
  if (!storage) return tl::unexpected(storage.error());
  // A view into *storage, which must stay alive until append_path has built its own string.
  std::string_view base = *storage;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url = append_path(base, "/" + *encoded);
  VZ_DEBUG(kLogTarget, "Target URL: {}", mask_url(url));

  auto headers = build_auth_headers();
  if (!headers) return tl::unexpected(headers.error());
  VZ_DEBUG(kLogTarget, "Authentication headers created successfully");

  std::string type;
  if (content_type) {
    VZ_DEBUG(kLogTarget, "Using explicit MIME type: {}", *content_type);
    type = *content_type;
  } else {
    VZ_DEBUG(kLogTarget, "No explicit MIME type provided, using auto-detection");
    type = detect_content_type(data, file_name);
    VZ_DEBUG(kLogTarget, "Auto-detected MIME type: {}", type);
  }
  // The only check an explicit type gets: it need not parse as a MIME type, but a control
  // character such as a line break, which could split the header, is refused.
  if (!valid_header_value(type)) return tl::unexpected(ApiError::other("Invalid content type header value"));
  headers->emplace_back("Content-Type", type);

  HttpRequest request;
  request.method = "PUT";
  request.url = std::move(url);
  // The same bytes to the same path: received twice, the stored object is the same.
  request.repeatable = true;
  if (is_gzip_enabled(data.size())) {
    auto compressed = gzip_body(data);
    if (compressed) {
      // Added only once compression has succeeded, so the uncompressed fallback never claims to be
      // gzip. Content-Type still names the type of the original bytes.
      headers->emplace_back("Content-Encoding", "gzip");
      VZ_DEBUG(kLogTarget, "Compressed data from {} to {} bytes with Content-Type: {} for {}", data.size(),
               compressed->size(), type, object_path);
      request.body = std::move(*compressed);
    } else {
      VZ_WARN(kLogTarget, "Gzip compression failed for storage object {}: {}. Falling back to uncompressed data.",
              object_path, compressed.error().display());
      request.body = std::string(data);
    }
  } else {
    if (debug_on()) {
      VZ_DEBUG(kLogTarget, "Sending uncompressed data ({} bytes, below {} byte threshold) with Content-Type: {} for {}",
               data.size(), api_connection_settings().gzip_threshold, type, object_path);
    }
    request.body = std::string(data);
  }
  request.headers = std::move(*headers);

  auto sent = client->send(request);
  if (!sent) return tl::unexpected(ApiError::request(sent.error()));
  HttpResponse& response = *sent;
  if (debug_on()) {
    std::string_view reason = reason_phrase(response.status);
    VZ_DEBUG(kLogTarget, "Received response with status: {} {}", response.status,
             reason.empty() ? std::string_view("<unknown status code>") : reason);
  }
  if (response.status >= 200 && response.status <= 299) {
    // The status can arrive while reading the body fails; this comes before parsing so that the
    // read error is reported, not a JSON error about a partial body.
    if (response.body_error) return tl::unexpected(ApiError::request(*response.body_error));
    auto parsed = parse_json(response.body);
    if (!parsed) {
      return tl::unexpected(
          ApiError::request(HttpError{HttpError::Kind::Other,
                                      "error decoding response body: " + masked_reply_text(parsed.error())}));
    }
    if (debug_on()) VZ_DEBUG(kLogTarget, "Successfully uploaded object, response: {}", reply_text_excerpt(parsed->dump()));
    return std::move(*parsed);
  }
  const std::string text = response.failure_text();
  std::string shown = reply_text_excerpt(text);
  VZ_ERROR(kLogTarget, "Server error for storage object {} (status {}): {}", object_path, response.status, shown);
  // Searches the full text, since the excerpt may lack the words. A match only adds a log hint;
  // the returned error is the same.
  if (text.find("JSON serializable") != std::string::npos || text.find("encoding") != std::string::npos) {
    VZ_WARN(kLogTarget,
            "Server error might be related to content encoding. Consider disabling compression for this endpoint.");
  }
  return tl::unexpected(ApiError::server(response.status, std::move(shown)));
}

}  // namespace vz::api
