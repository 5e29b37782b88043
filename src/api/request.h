// The one request routine of every JSON exchange with the service, gzip bodies, and the
// retrieval of the configuration document.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>
#include <string_view>

#include "api/error.h"
#include "api/http_client.h"

namespace vz::api {

// One gzip member: header 1F 8B 08 00 00000000 00 FF, deflate level 6, CRC-32 and length.
tl::expected<std::string, ApiError> gzip_body(std::string_view data);

// The request URL of an endpoint: an absolute URL unchanged, else the base URL followed by it.
tl::expected<std::string, ApiError> resolve_request_url(std::string_view endpoint);

// Adds Content-Type (and Content-Encoding when the body is compressed) for a JSON or other
// body and returns the bytes to send: compressed when is_gzip_enabled says so.
std::string prepare_body(std::string body, std::string_view content_type, std::string_view url, HeaderList& headers);

// Replaces ": NaN," and ": NaN}" by null outside string literals.
std::string repair_nan(std::string_view text);

enum class Method { Get, Post };
// Whether the service may receive a request twice in one attempt (HttpRequest::repeatable): a
// read may; a queue or event POST never.
enum class Repeat { Never, Allowed };

tl::expected<nlohmann::json, ApiError> send_json_request(Method method, std::string_view endpoint,
                                                         const nlohmann::json* body, Repeat repeat);
// Both stop early (RequestError of kind Cancelled) when the running body is asked to stop. A GET
// is a read (Repeat::Allowed); a POST is a write unless `repeat` says otherwise.
tl::expected<nlohmann::json, ApiError> post_json(std::string_view endpoint, const nlohmann::json& body,
                                                 Repeat repeat = Repeat::Never);
tl::expected<nlohmann::json, ApiError> get_json(std::string_view endpoint);

// Reads a local configuration file (UTF-8 JSON).
tl::expected<nlohmann::json, ApiError> read_config_file(const std::string& path);
// The configuration document: GET of the config endpoint, or the local file in internal deployments.
tl::expected<nlohmann::json, ApiError> retrieve_config();

}  // namespace vz::api
