// Passes of the content typer over a whole body, which may be hundreds of MiB: each goes through it
// a block (runtime::kStopStep bytes) at a time and reaches an interruption point between blocks
// (runtime::stop_point, which throws runtime::Stopped when the call's work is to stop).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "common/runtime.h"
#include "common/utf8.h"

namespace vz::content_typer {

// The end of the block of `text` that begins at `from`: at most runtime::kStopStep bytes on, moved
// back to the first byte of a UTF-8 sequence when it would fall inside one. No sequence, well-formed
// or not, runs across such a cut (after three continuation bytes in a row none can), so a text read
// a block at a time reads as it does whole.
inline std::size_t block_end(std::string_view text, std::size_t from) {
  const std::size_t end = std::min(text.size(), from + runtime::kStopStep);
  if (end == text.size()) return end;
  for (std::size_t k = 0; k < 4 && end - k > from; ++k) {
    if ((static_cast<unsigned char>(text[end - k]) & 0xC0) != 0x80) return end - k;
  }
  return end;
}

// Calls `piece(from, to)` for the blocks of `text` from `from` on (cut by block_end), with an
// interruption point between them, while it returns true; returns whether it did for every block.
template <class Piece>
bool for_each_block(std::string_view text, std::size_t from, Piece piece) {
  while (from < text.size()) {
    const std::size_t to = block_end(text, from);
    if (!piece(from, to)) return false;
    from = to;
    if (from < text.size()) runtime::stop_point();
  }
  return true;
}

// Finds bytes in a long text again and again, each search at or after where the last one began:
// it searches a block at a time and reaches an interruption point each time it has gone
// runtime::kStopStep bytes on, however close together the hits are.
class ByteFinder {
 public:
  explicit ByteFinder(std::string_view text, std::size_t from = 0) : text_(text), stops_(from) {}

  // The offset of the first byte `c` at or after `from`, or npos.
  std::size_t find(char c, std::size_t from) {
    while (from < text_.size()) {
      stops_.at(from);
      const std::size_t to = std::min(text_.size(), from + runtime::kStopStep);
      if (const void* hit = std::memchr(text_.data() + from, c, to - from)) {
        return static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
      }
      from = to;
    }
    return std::string_view::npos;
  }

 private:
  std::string_view text_;
  runtime::StopPoints stops_;
};

// The offset of the first byte `c` at or after `from`, or npos.
inline std::size_t find_byte(std::string_view text, char c, std::size_t from = 0) {
  return ByteFinder(text, from).find(c, from);
}

// The offset of the last byte `c` before `end`, or npos.
inline std::size_t rfind_byte(std::string_view text, char c, std::size_t end) {
  while (end > 0) {
    const std::size_t from = end > runtime::kStopStep ? end - runtime::kStopStep : 0;
    const std::size_t hit = text.substr(from, end - from).rfind(c);
    if (hit != std::string_view::npos) return from + hit;
    end = from;
    if (end > 0) runtime::stop_point();
  }
  return std::string_view::npos;
}

// Whether the text is well-formed UTF-8 (is_valid_utf8, a block at a time).
inline bool valid_utf8(std::string_view text) {
  return for_each_block(text, 0, [&](std::size_t a, std::size_t b) { return is_valid_utf8(text.substr(a, b - a)); });
}

}  // namespace vz::content_typer
