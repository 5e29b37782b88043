// The content typer's error values and codec codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vz::content_typer {

// The codec of a compression layer; `None` (4) when no compression layer was removed.
enum class CompressionType : uint8_t { Gzip = 0, Bzip2 = 1, Xz = 2, Zstd = 3, None = 4 };

// "gzip", "bzip2", "xz" or "zstd"; none for `None`.
std::optional<std::string_view> compression_name(CompressionType type);

struct ContentTyperError {
  enum class Kind : uint8_t { Decompression = 0, Base64 = 1, Charset = 2, StructuredParse = 3, DosLimit = 4, Config = 5, Io = 6 };
  Kind kind;
  std::string message;
  std::string format;  // StructuredParse only: the reader's format name
  // Decompression only: an xz or zstd stream refused, before its window was allocated, because
  // the window is larger than the output limit (both in bytes; 0 otherwise).
  uint64_t window = 0;
  uint64_t window_limit = 0;

  static ContentTyperError decompression(std::string m) { return {Kind::Decompression, std::move(m), {}}; }
  static ContentTyperError window_too_large(uint64_t window, uint64_t limit);
  static ContentTyperError base64(std::string m) { return {Kind::Base64, std::move(m), {}}; }
  static ContentTyperError dos_limit(std::string m) { return {Kind::DosLimit, std::move(m), {}}; }
  static ContentTyperError structured(std::string f, std::string m) {
    return {Kind::StructuredParse, std::move(m), std::move(f)};
  }

  // The fixed display text of the variant, e.g. "DoS limit exceeded: {}".
  std::string display() const;
};

}  // namespace vz::content_typer
