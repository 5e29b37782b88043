#include "common/utf8.h"

// The AVX2 parts pass vectors only between functions built for AVX2.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <immintrin.h>

#include <atomic>

namespace vz {
namespace {

// 32 bytes at a time with AVX2 (where the processor has it): every byte pair is classified by
// three table look-ups (the high nibble of the first byte, its low nibble, the high nibble of the
// second) whose common bits name an error of that pair (too short, too long, overlong, surrogate,
// past U+10FFFF, two continuation bytes), and the continuation bytes that the lead bytes two and
// three places back require are checked against what the pair classification allowed.

constexpr uint8_t kTooShort = 1 << 0;
constexpr uint8_t kTooLong = 1 << 1;
constexpr uint8_t kOverlong3 = 1 << 2;
constexpr uint8_t kTooLarge = 1 << 3;
constexpr uint8_t kSurrogate = 1 << 4;
constexpr uint8_t kOverlong2 = 1 << 5;
constexpr uint8_t kTooLarge1000 = 1 << 6;
constexpr uint8_t kOverlong4 = 1 << 6;
constexpr uint8_t kTwoConts = 1 << 7;
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;


#define VZ_AVX2 __attribute__((target("avx2")))

VZ_AVX2 inline __m256i table16(const uint8_t (&t)[16]) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
}

// The input shifted by n bytes towards the end, the last n bytes of `prev` coming in front.
template <int N>
VZ_AVX2 inline __m256i prev_bytes(__m256i input, __m256i prev) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - N);
}

struct Avx2Validator {
  __m256i error;
  __m256i prev_input;
  __m256i prev_incomplete;

  VZ_AVX2 Avx2Validator()
      : error(_mm256_setzero_si256()), prev_input(_mm256_setzero_si256()), prev_incomplete(_mm256_setzero_si256()) {}

  VZ_AVX2 void block(__m256i input) {
    if (_mm256_movemask_epi8(input) == 0) {  // ASCII: only a sequence cut by the block's start is wrong
      error = _mm256_or_si256(error, prev_incomplete);
      prev_incomplete = _mm256_setzero_si256();
      prev_input = input;
      return;
    }
    static constexpr uint8_t k1High[16] = {
        kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
        kTwoConts, kTwoConts, kTwoConts, kTwoConts,
        kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
        kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
    static constexpr uint8_t k1Low[16] = {
        kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
        kCarry | kTooLarge, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
        kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
        kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
        kCarry | kTooLarge | kTooLarge1000 | kSurrogate, kCarry | kTooLarge | kTooLarge1000,
        kCarry | kTooLarge | kTooLarge1000};
    static constexpr uint8_t k2High[16] = {
        kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
        kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
        kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
        kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
        kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
        kTooShort, kTooShort, kTooShort, kTooShort};
    const __m256i low_nibble = _mm256_set1_epi8(0x0F);
    const __m256i prev1 = prev_bytes<1>(input, prev_input);
    const __m256i b1_high = _mm256_shuffle_epi8(table16(k1High), _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_nibble));
    const __m256i b1_low = _mm256_shuffle_epi8(table16(k1Low), _mm256_and_si256(prev1, low_nibble));
    const __m256i b2_high = _mm256_shuffle_epi8(table16(k2High), _mm256_and_si256(_mm256_srli_epi16(input, 4), low_nibble));
    const __m256i special = _mm256_and_si256(_mm256_and_si256(b1_high, b1_low), b2_high);
    const __m256i prev2 = prev_bytes<2>(input, prev_input);
    const __m256i prev3 = prev_bytes<3>(input, prev_input);
    const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m256i must23 = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    error = _mm256_or_si256(error, _mm256_xor_si256(must23, special));
    // A lead byte in the last three places whose sequence runs past the block.
    const __m256i max_value = _mm256_setr_epi8(
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
        -1, -1, static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
    prev_incomplete = _mm256_subs_epu8(input, max_value);
    prev_input = input;
  }

  VZ_AVX2 bool finish() {
    error = _mm256_or_si256(error, prev_incomplete);
    return _mm256_testz_si256(error, error) != 0;
  }
};

VZ_AVX2 bool is_valid_utf8_avx2(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  Avx2Validator v;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    v.block(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    // An error found early ends the scan (checked now and then: the test costs a little).
    if ((i & 0xFFFF) == 0 && !_mm256_testz_si256(v.error, v.error)) return false;
  }
  if (i < n) {
    unsigned char tail[32] = {};  // padded with ASCII
    std::memcpy(tail, p + i, n - i);
    v.block(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(tail)));
  }
  return v.finish();
}

std::atomic<bool> g_avx2_off{false};

}  // namespace

namespace utf8 {

bool avx2_scans() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes && !g_avx2_off.load(std::memory_order_relaxed);
}

void set_avx2_scans(bool on) { g_avx2_off.store(!on, std::memory_order_relaxed); }

}  // namespace utf8

bool is_valid_utf8(std::string_view bytes) {
  if (bytes.size() >= 64 && utf8::avx2_scans()) return is_valid_utf8_avx2(bytes);
  return utf8::is_valid(bytes);
}

std::string lossy_each_byte(std::string_view bytes) {
  const std::size_t first_bad = utf8::valid_prefix(bytes);
  if (first_bad == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  out.append(bytes.substr(0, first_bad));
  for (std::size_t i = first_bad; i < bytes.size();) {
    // No well-formed sequence starts at i: one U+FFFD for this byte alone, then the valid run after it.
    out.append(utf8::kReplacement);
    ++i;
    const std::size_t good = utf8::valid_prefix(bytes.substr(i));
    out.append(bytes.substr(i, good));
    i += good;
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  for (std::size_t count = 0; i < size && count < n; ++count) {
    char32_t cp;
    const int len = utf8::decode(p + i, p + size, cp);
    i += len > 0 ? static_cast<std::size_t>(len) : 1;
  }
  return text.substr(0, i);
}

}  // namespace vz
