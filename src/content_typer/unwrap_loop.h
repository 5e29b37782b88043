// The content typer's driver: peels base64 and compression layers off a body under the
// configured limits, settles its MIME type, charset, category and text, flattens structured
// text, and reports how the layers came off.
#pragma once

#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "content_typer/config.h"
#include "content_typer/error.h"
#include "content_typer/structured.h"

namespace vz::content_typer {

struct ContentTyperInput {
  std::string_view data;  // borrowed for the call
  std::optional<std::string> content_type;
  std::optional<std::string> content_encoding;
  std::optional<std::string> filename;
  bool is_base64 = false;
};

struct ContentTyperOutput {
  // The bytes with every removed layer peeled off; absent when no layer was removed, the data
  // then being the input's own (no copy is made of it).
  std::optional<std::string> peeled_data;
  std::string mime_type;
  std::string charset;
  ContentCategory category = ContentCategory::Binary;
  // The decoded text, absent for binary content. With `text_is_data` the text is the data itself
  // (valid UTF-8), or the part of it that `text_begin` and `text_size` give when normalising only
  // trimmed its ends, and `text` holds nothing: no copy is made.
  std::optional<std::string> text;
  bool text_is_data = false;
  size_t text_begin = 0;
  size_t text_size = std::string_view::npos;
  std::optional<StructuredData> structured_data;
  CompressionType compression_type = CompressionType::None;
  bool was_base64 = false;
  std::optional<std::string> original_mime;
  std::optional<std::string> pre_decode_sha256;
  uint32_t unwrap_iterations = 0;
  double expansion_ratio = 1.0;

  std::string_view data(const ContentTyperInput& input) const { return peeled_data ? *peeled_data : input.data; }
  bool has_text() const { return text || text_is_data; }
  std::string_view text_view(const ContentTyperInput& input) const {
    return text_is_data ? data(input).substr(text_begin, text_size) : std::string_view(*text);
  }
};

// Fails only with a DosLimit error (a decompression past a limit); every other failure inside
// is absorbed and the layer kept as it was.
tl::expected<ContentTyperOutput, ContentTyperError> run_unwrap_loop(const ContentTyperInput& input,
                                                                    const ContentTyperConfig& config);

struct ContentTypeHint {
  std::string media_type;  // trimmed, lower-cased; "application/octet-stream" for a blank value
  std::vector<std::pair<std::string, std::string>> parameters;
  std::optional<std::string> charset;   // lower-cased
  std::optional<std::string> boundary;  // as given
  bool is_multipart = false;
};

ContentTypeHint parse_content_type(std::string_view value);

// The codec announced by the first bytes (gzip, bzip2, zstd or xz magic), or none.
std::optional<CompressionType> sniff_compression_magic(std::string_view data);

// Whether the bytes are taken for base64 text: padded base64, or unpadded base64 that decodes to
// a compressed stream; words of letters only are not.
bool looks_like_base64(std::string_view data);

// Whether the (lower-cased) media type names a ZIP-based document or package format.
bool is_container_mime(std::string_view media_type);

// Whether the bytes are a ZIP archive whose first 1024 bytes name a document container's entries.
bool looks_like_zip_container(std::string_view data);

}  // namespace vz::content_typer
