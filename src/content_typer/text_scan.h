// The content typer's shortcut past the text normaliser for text that it would only trim at both
// ends (UTF-8 validation is vz::is_valid_utf8's, which scans 32 bytes at a time where it can).
#pragma once

#include <optional>
#include <string_view>

namespace vz::content_typer {

// The part of valid UTF-8 `text` that pipeline::normalize_text_block(text) gives when that only
// removes white space at both ends of the text: no character of the rest is mapped, joined,
// changed by NFC, or trimmed at a line end. Nothing when that is not known for sure (the
// normaliser must then run). `text` must be valid UTF-8.
std::optional<std::string_view> normalized_by_trimming(std::string_view text);

}  // namespace vz::content_typer
