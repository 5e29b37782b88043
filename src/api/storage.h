// Upload of bodies and objects to the service's storage: one PUT of the bytes under an object
// path below the storage endpoint, with a content type, gzip above the threshold.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "api/error.h"

namespace vz::api {

// PUTs `data` to "{storage endpoint}/{object path}" and returns the JSON reply of a 2xx status.
// The path's segments are percent-encoded in the URL; an empty path and "." or ".." segments
// are refused (InvalidParameter). Without `content_type` the type is detected from `file_name`
// and the bytes. Exactly one attempt.
tl::expected<nlohmann::json, ApiError> upload_storage_object(std::string_view object_path, std::string_view data,
                                                             const std::optional<std::string>& content_type,
                                                             const std::optional<std::string>& file_name);

// The type of `file_name`'s extension unless it is unknown or "application/octet-stream", else
// the type of the magic bytes; "application/octet-stream" when the chosen text is not a MIME type.
std::string detect_content_type(std::string_view data, const std::optional<std::string>& file_name);

// Each "/"-separated segment percent-encoded (all but A-Z a-z 0-9 - . _ ~); none when a segment
// is "." or "..".
std::optional<std::string> encode_object_path(std::string_view object_path);

}  // namespace vz::api
