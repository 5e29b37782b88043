// Content types of uploaded objects: the magic bytes of common formats and the types of common
// file-name extensions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vz::api {

// The type of the first matching signature; "application/x-empty" for no bytes and
// "application/octet-stream" when nothing matches. Never fails.
std::string sniff_mime_from_magic(std::string_view data);

// The type of the extension of the path's last component (ASCII case ignored); none without an
// extension (no ".", only a leading ".", or "..") or for an unknown one.
std::optional<std::string> mime_from_extension(std::string_view path);

// Whether `text` is a well-formed MIME type: type "/" subtype (tokens), optional "; name=value"
// parameters.
bool parse_mime_type(std::string_view text);

}  // namespace vz::api
