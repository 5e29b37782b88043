/*
 * Turns a raw body into typed text in one pass that mostly works on a view of the current bytes.
 * Layers the caller declares come off first, then layers recognised from the bytes themselves,
 * both counting towards one iteration limit. What remains is given a MIME type and a charset, and
 * these decide whether it is text, whether it is parsed as structured data and whether it is
 * normalised. The order matters: every view taken of the text points into a buffer that the output
 * owns or the input lends, so a buffer is replaced only when older views of it are finished with.
 */
#include "content_typer/unwrap_loop.h"

#include "common/debug_form.h"
#include "common/log.h"
#include "common/text.h"
#include "content_typer/charset.h"
#include "content_typer/decoders.h"
#include "content_typer/long_text.h"
#include "content_typer/mime.h"
#include "content_typer/text_scan.h"
#include "pipeline/text_normalizer.h"

namespace vz::content_typer {
namespace {

bool is_base64_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// The markers match anywhere in the type, so "application/ld+json" and "image/svg+xml" count as
// text.
bool text_like(std::string_view mime) {
  if (mime.size() >= 5 && mime.starts_with("text/")) return true;
  for (std::string_view marker : {"json", "xml", "yaml", "javascript", "html"}) {
    if (mime.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// When a parameter is repeated, `parameters` keeps each occurrence in order, while `charset` and
// `boundary` hold the last one.
ContentTypeHint parse_content_type(std::string_view value) {
  ContentTypeHint hint;
  value = trim(value);
  if (value.empty()) {
    hint.media_type = "application/octet-stream";
    return hint;
  }
  size_t semi = value.find(';');
  hint.media_type = unicode_lower(trim(value.substr(0, semi)));
  while (semi != std::string_view::npos) {
    std::string_view rest = value.substr(semi + 1);
    const size_t next = rest.find(';');
    std::string_view piece = trim(rest.substr(0, next));
    // `next` counts from the start of `rest`, hence the shift: in "a/b; x=1; y=2" the first
    // semicolon is at 3 and `next` is 4, giving 8. This must come before the `continue` below, or
    // a skipped piece would be read forever.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
    const size_t eq = piece.find('=');
    if (piece.empty() || eq == std::string_view::npos) continue;
    std::string name = unicode_lower(trim(piece.substr(0, eq)));
    std::string_view v = trim(piece.substr(eq + 1));
    // The size check keeps a lone quote, which is both front and back, from making `v.size() - 2`
    // wrap around.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (name == "charset") hint.charset = unicode_lower(v);
    if (name == "boundary") hint.boundary = std::string(v);
    hint.parameters.emplace_back(std::move(name), std::string(v));
  }
  hint.is_multipart = hint.media_type.starts_with("multipart/");
  return hint;
}

std::optional<CompressionType> sniff_compression_magic(std::string_view d) {
  if (d.starts_with("\x1F\x8B")) return CompressionType::Gzip;
  if (d.starts_with("BZh")) return CompressionType::Bzip2;
  if (d.starts_with("\x28\xB5\x2F\xFD")) return CompressionType::Zstd;
  // The length is explicit because the magic ends in a NUL, which a plain literal would lose. The
  // literal is split because the 7 would otherwise be read as part of the hex escape.
  if (d.starts_with(std::string_view("\xFD" "7zXZ\0", 6))) return CompressionType::Xz;
  return std::nullopt;
}

bool looks_like_base64(std::string_view data) {
  // The sample (the first 128 bytes that are not white space) is checked first: most text fails
  // there, before the whole body is counted.
  std::string sample;
  size_t i = 0;
  for (; i < data.size() && sample.size() < 128; ++i) {
    if (is_base64_space(data[i])) continue;
    if (!is_base64_symbol(data[i])) return false;
    sample += data[i];
  }
  // Counting goes on from the sample: `i` is the first byte it did not look at, so no byte is
  // counted twice.
  size_t n = sample.size();
  char last = sample.empty() ? '\0' : sample.back();
  // The rest is only counted, a block at a time.
  for_each_block(data, i, [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
      if (!is_base64_space(data[k])) {
        ++n;
        last = data[k];
      }
    }
    return true;
  });
  // White space is left out of `n`, so wrapped lines do not upset the multiple of four. The
  // minimum of 8 also means the sample is not empty when its size divides below.
  if (n < 8 || n % 4 != 0) return false;
  if (last == '=') return true;
  size_t letters = 0;
  size_t others = 0;
  for (char c : sample) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      ++letters;
    } else if ((c >= '0' && c <= '9') || c == '+' || c == '/') {
      ++others;
    }
  }
  const bool letters_only =
      others == 0 && static_cast<double>(letters) / static_cast<double>(sample.size()) > 0.8;
  if (letters_only) return false;
  // The sample is always whole groups of four: either all `n` symbols, or exactly 128 of them,
  // which decode to at most 96 bytes.
  auto decoded = decode_base64_strict(sample);
  return decoded && decoded->size() >= 2 && sniff_compression_magic(*decoded).has_value();
}

bool is_container_mime(std::string_view m) {
  for (std::string_view prefix :
       {"application/vnd.openxmlformats", "application/vnd.ms-", "application/msword",
        "application/vnd.oasis.opendocument", "application/epub", "application/java-archive",
        "application/vnd.android.package-archive"}) {
    if (m.starts_with(prefix)) return true;
  }
  return false;
}

bool looks_like_zip_container(std::string_view data) {
  if (!data.starts_with("PK\x03\x04")) return false;
  const std::string_view window = data.substr(0, 1024);
  for (std::string_view marker : {"[Content_Types].xml", "word/", "xl/", "ppt/", "mimetype"}) {
    if (window.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

tl::expected<ContentTyperOutput, ContentTyperError> run_unwrap_loop(const ContentTyperInput& input,
                                                                    const ContentTyperConfig& config) {
  ContentTyperOutput out;
  std::string_view current = input.data;
  const size_t input_length = input.data.size();
  // Each removed layer's output replaces the buffer before it, which is released at once.
  auto replace = [&](std::string next) {
    // `next` must be complete before this call, since `current` may view the very buffer that is
    // overwritten here; it is pointed at the new one straight after.
    out.peeled_data = std::move(next);
    current = *out.peeled_data;
  };

  std::optional<std::string> hint_type;
  std::optional<std::string> hint_charset;
  if (input.content_type) {
    ContentTypeHint hint = parse_content_type(*input.content_type);
    // Copied, not moved, because `original_mime` takes the string below.
    hint_type = hint.media_type;
    hint_charset = std::move(hint.charset);
    out.original_mime = std::move(hint.media_type);
  }

  if (input.is_base64) {
    if (auto decoded = decode_base64_layer(current)) {
      replace(std::move(*decoded));
      out.unwrap_iterations = 1;
      out.was_base64 = true;
    }
  }

  if (input.content_encoding) {
    // A single coding, compared whole. "br" names no codec: there is no Brotli decoder, and a
    // Brotli body handed to another codec could only fail.
    const std::string coding = unicode_lower(*input.content_encoding);
    std::optional<CompressionType> codec;
    if (coding == "gzip" || coding == "x-gzip") codec = CompressionType::Gzip;
    if (coding == "bzip2") codec = CompressionType::Bzip2;
    if (codec) {
      // Hashed before decoding, while `current` still views the compressed bytes. The loop below
      // keeps a digest that is already set.
      out.pre_decode_sha256 = sha256_hex(current);
      auto decoded = decompress(current, *codec, config);
      if (decoded) {
        replace(std::move(*decoded));
        ++out.unwrap_iterations;
        out.compression_type = *codec;
      } else if (decoded.error().kind == ContentTyperError::Kind::DosLimit) {
        return tl::unexpected(std::move(decoded.error()));
      }
    }
  }

  // Runs after the declared layers are gone, so the ZIP test sees the decoded bytes. A declared
  // container type is enough by itself, whatever the bytes are.
  const bool skip_unwrap = hint_type && is_container_mime(*hint_type) ? true : looks_like_zip_container(current);
  if (!skip_unwrap) {
    const uint32_t limit = config.max_unwrap_iterations.value_or(kDefaultMaxUnwrapIterations);
    // Declared layers have used up part of the limit: with a limit of 3, a base64 body with a gzip
    // coding, both decoded, leaves one more pass.
    while (out.unwrap_iterations < limit && current.size() >= 2) {
      if (auto codec = sniff_compression_magic(current)) {
        if (!out.pre_decode_sha256) out.pre_decode_sha256 = sha256_hex(current);
        auto decoded = decompress(current, *codec, config);
        if (!decoded) {
          const ContentTyperError& e = decoded.error();
          if (e.kind == ContentTyperError::Kind::DosLimit) return tl::unexpected(std::move(decoded.error()));
          if (e.window != 0) {
            VZ_WARN(kLogTarget, "{} layer not decoded: its window of {} bytes is larger than the output limit of {} bytes",
                    compression_name(*codec).value_or(""), e.window, e.window_limit);
          }
          // The bytes are unchanged after a failure, so another pass would only fail the same way.
          break;
        }
        replace(std::move(*decoded));
        ++out.unwrap_iterations;
        // The last layer removed wins: zstd data inside gzip is reported as Zstd.
        out.compression_type = *codec;
        continue;
      }
      // At most one base64 layer per call.
      if (out.was_base64 || current.size() < 8 || !looks_like_base64(current)) break;
      auto decoded = decode_base64_layer(current);
      if (!decoded) break;
      replace(std::move(*decoded));
      ++out.unwrap_iterations;
      out.was_base64 = true;
    }
  }

  std::string final_type = resolve_mime(current, input.filename, hint_type, skip_unwrap, config);

  CharsetDetection detected = detect_charset(current, hint_charset);
  out.charset = std::move(detected.charset);
  // Both signs are needed: a text-like type is kept as text even when the charset comes out as
  // "binary".
  const bool is_binary = !text_like(final_type) && out.charset == "binary";
  if (!is_binary) {
    if (detected.text_is_data) {
      out.text_is_data = true;
    } else {
      out.text = std::move(detected.text);
    }
  }
  const std::string_view text = is_binary ? std::string_view() : out.text_view(input);

  std::optional<StructuredFormat> sniffed_format;
  if (!is_binary && (!is_specific_mime(final_type, config) || final_type == "text/plain")) {
    sniffed_format = detect_structured_format(text);
    if (sniffed_format->kind != StructuredKind::None) {
      const std::string candidate(sniffed_format->mime);
      // Only a strictly higher specificity replaces the type; a tie keeps the resolved one.
      if (mime_specificity(candidate, config) > mime_specificity(final_type, config)) {
        VZ_DEBUG(kLogTarget, "Text sniffing upgraded MIME: {} -> {}", final_type, candidate);
        final_type = candidate;
      }
    }
  }

  out.category = classify_mime(final_type, config);

  // Parsing comes before normalisation, so it reads the text as decoded, with its outer white
  // space.
  if (out.category == ContentCategory::Lightweight && config.parse_structured.value_or(true) && !is_binary) {
    auto parsed = parse_structured_text(text, unicode_lower(final_type),
                                        config.min_value_length.value_or(kDefaultMinValueLength),
                                        config.max_json_reparse_depth.value_or(kDefaultMaxJsonReparseDepth),
                                        sniffed_format ? &*sniffed_format : nullptr);
    if (parsed) out.structured_data = std::move(*parsed);
  }

  if (out.category != ContentCategory::Ignore && config.normalize_decoded_text.value_or(true) && !is_binary &&
      !pipeline::normalizes_to_itself(text)) {
    // The text is valid UTF-8 here (checked, or made by a decoder). Most text needs no more than
    // its ends trimmed, which a scan tells without running the normaliser's steps.
    if (const auto trimmed = normalized_by_trimming(text)) {
      // For "  hi\n" trimmed to "hi", `begin` is 2 and the size 2. `text_begin` is still 0 here,
      // so an offset into `text` is also one into the data.
      const size_t begin = static_cast<size_t>(trimmed->data() - text.data());
      if (out.text_is_data) {
        out.text_begin = begin;
        out.text_size = trimmed->size();
      } else {
        // The tail goes first, while `begin` still counts from the old start; erasing the front
        // first would shift the cut.
        out.text->erase(begin + trimmed->size());
        out.text->erase(0, begin);
      }
    } else {
      // `text` may view `out.text` itself; the new string is built in full before the assignment
      // replaces it, and `text` must not be read afterwards.
      out.text = pipeline::normalize_text_block(text);
      out.text_is_data = false;
    }
  }

  out.mime_type = std::move(final_type);
  // Compares the peeled bytes, not the text, with the input: 8 base64 characters giving 6 bytes
  // make 0.75. An empty input gives 1.0 instead of a division by zero.
  out.expansion_ratio =
      input_length == 0 ? 1.0 : static_cast<double>(current.size()) / static_cast<double>(input_length);
  return out;
}

}  // namespace vz::content_typer
