// MIME types from magic bytes and file-name extensions (the one signature table and the one
// extension table of the module, also used by the storage upload), and the choice among bytes,
// extension and declared type by specificity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "content_typer/config.h"

namespace vz::content_typer {

// Matchers that look into the body of a container (ZIP entries) read no further than this.
inline constexpr size_t kMagicReadLimit = 1u << 20;

// The type of the first matching signature of the ordered table; "application/x-empty" for no
// bytes and "application/octet-stream" when nothing matches. Always a lower-case type/subtype.
std::string sniff_mime_from_magic(std::string_view data);

// The type of the extension of the path's last component (ASCII case ignored): none without an
// extension (no ".", only a leading ".", or "..") or for an unknown one.
std::optional<std::string> mime_from_extension(std::string_view path);
inline std::optional<std::string> guess_mime_from_filename(std::string_view filename) {
  return mime_from_extension(filename);
}

// 0 for the octet-stream placeholders, 1 for "text/plain", 2 for other types that a list of
// `always_check_types` or `compressed_types` matches, 3 for every other (specific) type.
uint8_t mime_specificity(std::string_view mime, const ContentTyperConfig& config);
bool is_specific_mime(std::string_view mime, const ContentTyperConfig& config);

// The MIME type chosen among the bytes, the file name's extension and the declared (lower-cased)
// hint; a container (`skip_unwrap`) prefers the declaration, then the extension.
std::string resolve_mime(std::string_view data, const std::optional<std::string>& filename,
                         const std::optional<std::string>& hint, bool skip_unwrap, const ContentTyperConfig& config);

}  // namespace vz::content_typer
