/*
 * Maps codec codes to their names and error values to display text, and builds the error for a
 * compression window above the output limit.
 */
#include "content_typer/error.h"

#include <fmt/format.h>

namespace vz::content_typer {

std::optional<std::string_view> compression_name(CompressionType type) {
  switch (type) {
    case CompressionType::Gzip: return "gzip";
    case CompressionType::Bzip2: return "bzip2";
    case CompressionType::Xz: return "xz";
    case CompressionType::Zstd: return "zstd";
    case CompressionType::None: break;
  }
  // Reached for `None`, and also for a value outside the enumerators, which an enum based on
  // uint8_t can hold.
  return std::nullopt;
}

ContentTyperError ContentTyperError::window_too_large(uint64_t window, uint64_t limit) {
  ContentTyperError e = decompression(
      fmt::format("window of {} bytes exceeds the output limit of {} bytes", window, limit));
  // The sizes are kept as numbers beside the text, so that code can read them without parsing the
  // message.
  e.window = window;
  e.window_limit = limit;
  return e;
}

std::string ContentTyperError::display() const {
  switch (kind) {
    case Kind::Decompression: return fmt::format("Decompression failed: {}", message);
    case Kind::Base64: return fmt::format("Base64 decode failed: {}", message);
    case Kind::Charset: return fmt::format("Charset transcoding failed: {}", message);
    case Kind::StructuredParse: return fmt::format("Structured data parsing failed ({}): {}", format, message);
    case Kind::DosLimit: return fmt::format("DoS limit exceeded: {}", message);
    case Kind::Config: return fmt::format("Configuration error: {}", message);
    // An Io message is shown as it stands, with no prefix.
    case Kind::Io: return message;
  }
  return message;
}

}  // namespace vz::content_typer
