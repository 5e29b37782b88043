#include "transformer/lower_case.h"

#include <unicode/ucasemap.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vz::transformer {
namespace {

// Lower-cases ASCII text eight bytes at a time into `out`; false (with `out` partly written) as
// soon as a byte is not ASCII. For bytes below 0x80 the additions below never carry into the
// next byte: a byte's top bit after adding 0x3F says it is at least 'A', after adding 0x25 that
// it is above 'Z'.
bool lower_ascii(std::string_view text, char* out) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const size_t n = text.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if (w & kHigh) return false;
    const uint64_t upper = (w + 0x3F3F3F3F3F3F3F3Full) & ~(w + 0x2525252525252525ull) & kHigh;
    w |= upper >> 2;
    std::memcpy(out + i, &w, 8);
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c & 0x80) return false;
    out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
  }
  return true;
}

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// One root-locale case map per thread: ucasemap_utf8ToLower needs a map, and a map is not to be
// shared between threads that use it at the same time.
UCaseMap* root_case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> m(ucasemap_open("", 0, &status));
    if (U_FAILURE(status)) m.reset();
    return m;
  }();
  if (!map) throw std::runtime_error("lower_case: cannot open the root case map");
  return map.get();
}

}  // namespace

std::string lower_case(std::string_view text) {
  std::string out(text.size(), '\0');
  if (lower_ascii(text, out.data())) return out;
  if (text.size() > static_cast<size_t>(INT32_MAX / 3)) throw std::length_error("lower_case: text too long");
  UCaseMap* map = root_case_map();
  // Lower-casing grows a text by at most half (two bytes become three, as U+0130), so one
  // call with this much room is enough; a second call with the exact size covers the rest.
  out.resize(text.size() + text.size() / 2 + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                           static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) throw std::runtime_error(std::string("lower_case: ") + u_errorName(status));
    out.resize(static_cast<size_t>(n));
    return out;
  }
  throw std::runtime_error("lower_case: output size changed between calls");
}

}  // namespace vz::transformer
