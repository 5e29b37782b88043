// Steps of a '/'-separated JSON-pointer path: array indexes and object keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::dava {

struct PointerSegment {
  enum class Kind { Index, Key };
  Kind kind;
  uint64_t index = 0;  // Index
  std::string key;     // Key, unescaped

  static PointerSegment make_index(uint64_t i) { return {Kind::Index, i, {}}; }
  static PointerSegment make_key(std::string k) { return {Kind::Key, 0, std::move(k)}; }
  bool operator==(const PointerSegment&) const = default;
};

// Splits a text at every '/'; an empty text gives one empty piece.
class PointerSplit {
 public:
  explicit PointerSplit(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};

// The next segment: a piece that reads as an unsigned decimal number (optional "+", digits only,
// fitting in 64 bits) is an Index; any other piece is a Key with "~1" turned into "/" and then
// "~0" into "~". Nothing when the pieces are exhausted.
std::optional<PointerSegment> next_pointer_segment(PointerSplit& pieces);

// All segments of a path, its leading and trailing '/' characters removed first.
std::vector<PointerSegment> pointer_segments(std::string_view path);

}  // namespace vz::dava
