// Whole-text scans of the content typer's hot path: UTF-8 validation and the shortcut past the
// text normaliser for text that it would only trim at both ends.
#pragma once

#include <optional>
#include <string_view>

namespace vz::content_typer {

// Whether the bytes are well-formed UTF-8 (as vz::is_valid_utf8), many bytes at a time.
bool is_valid_utf8_fast(std::string_view bytes);

// The part of valid UTF-8 `text` that pipeline::normalize_text_block(text) gives when that only
// removes white space at both ends of the text: no character of the rest is mapped, joined,
// changed by NFC, or trimmed at a line end. Nothing when that is not known for sure (the
// normaliser must then run). `text` must be valid UTF-8.
std::optional<std::string_view> normalized_by_trimming(std::string_view text);

// Whether the AVX2 scans run: where the processor has them, unless turned off.
bool cpu_has_avx2();

// Turns the AVX2 scans off or back on (on only where the processor has them), so that tests run
// the byte-wise scans on this machine too.
void set_avx2_scans(bool on);

}  // namespace vz::content_typer
