// Layer decoders of the unwrap loop: strict base64, the digest of a layer, and decompression in
// 8192-byte steps under the output-size and expansion-ratio limits.
#pragma once

#include <tl/expected.hpp>

#include <string>
#include <string_view>

#include "content_typer/config.h"
#include "content_typer/error.h"

namespace vz::content_typer {

// Size of one decompression step: the limits are checked after every step.
inline constexpr size_t kDecompressStep = 8192;

// Removes space, tab, LF and CR, then decodes the standard alphabet with required, canonical "="
// padding and zero unused bits. Fails with a Base64 error naming the fault.
tl::expected<std::string, ContentTyperError> decode_base64_layer(std::string_view data);

// The strict decode of an already white-space-free text.
tl::expected<std::string, ContentTyperError> decode_base64_strict(std::string_view text);

// 64 lower-case hex digits of the SHA-256 digest. A long buffer is hashed in steps with an
// interruption point between them (runtime::stop_point).
std::string sha256_hex(std::string_view data);

// "{ratio}:1 > {limit}:1" for a ratio above the limit: both with one decimal, or with as many
// more as it takes for the two to differ.
std::string ratio_over_limit(double ratio, double limit);

// Decodes one compression layer. Gzip members, and bzip2 and xz streams, that follow one another
// are decoded whole (each next one while it begins with the codec's magic; other trailing bytes
// are ignored); zstd frames that follow one another are all decoded. The output size and the
// ratio of output to `data`'s size are checked after every step: exceeding either is a DosLimit
// error; a malformed stream is a Decompression error, and so is an xz stream or zstd frame whose
// window is larger than the output limit (refused before the window is allocated; the error
// carries the window). The output buffer never has room for more than the output limit plus one
// step. Every step ends at an interruption point (runtime::stop_point).
tl::expected<std::string, ContentTyperError> decompress(std::string_view data, CompressionType codec,
                                                        const ContentTyperConfig& config);

}  // namespace vz::content_typer
