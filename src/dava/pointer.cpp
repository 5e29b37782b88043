/*
 * Cuts a path into steps, one per call: the splitter hands out a piece, next_pointer_segment makes
 * it an index or a key, and pointer_segments repeats that until the pieces end.
 */
#include "dava/pointer.h"

#include "common/text.h"

namespace vz::dava {

std::optional<std::string_view> PointerSplit::next() {
  if (done_) return std::nullopt;
  const size_t slash = rest_.find('/');
  // No slash left means the last piece, perhaps empty; done_ makes the following call end the
  // sequence.
  if (slash == std::string_view::npos) {
    done_ = true;
    return rest_;
  }
  std::string_view piece = rest_.substr(0, slash);
  rest_.remove_prefix(slash + 1);
  return piece;
}

namespace {
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}
}  // namespace

std::optional<PointerSegment> next_pointer_segment(PointerSplit& pieces) {
  const auto piece = pieces.next();
  if (!piece) return std::nullopt;
  if (const auto index = parse_u64_decimal(*piece)) return PointerSegment::make_index(*index);
  // Two passes in this order: "~01" is "~1", not a slash.
  return PointerSegment::make_key(replace_all(replace_all(*piece, "~1", "/"), "~0", "~"));
}

std::vector<PointerSegment> pointer_segments(std::string_view path) {
  const size_t first = path.find_first_not_of('/');
  // Inner empty pieces survive the trimming: "//a//b/" becomes "a//b", giving keys "a", "" and
  // "b". A path of slashes alone becomes empty and gives one empty key.
  path = first == std::string_view::npos ? std::string_view() : path.substr(first, path.find_last_not_of('/') - first + 1);
  std::vector<PointerSegment> out;
  PointerSplit pieces(path);
  while (auto seg = next_pointer_segment(pieces)) out.push_back(std::move(*seg));
  return out;
}

}  // namespace vz::dava
