// Content types of uploaded objects: the content typer's signature and extension tables, and the
// check that a chosen type is well-formed.
#pragma once

#include <string_view>

#include "content_typer/mime.h"

namespace vz::api {

using content_typer::mime_from_extension;
using content_typer::sniff_mime_from_magic;

// Whether `text` is a well-formed MIME type: type "/" subtype (tokens), optional "; name=value"
// parameters.
bool parse_mime_type(std::string_view text);

}  // namespace vz::api
