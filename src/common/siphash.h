// SipHash with C compression rounds and D finalisation rounds over little-endian 64-bit words
// (SipHash-1-3 and SipHash-2-4 are the variants in use). Header-only so that hot callers inline it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vz {

template <int C, int D>
struct SipHashState {
  std::uint64_t v0, v1, v2, v3;

  SipHashState(std::uint64_t k0, std::uint64_t k1)
      : v0(k0 ^ 0x736f6d6570736575ULL), v1(k1 ^ 0x646f72616e646f6dULL), v2(k0 ^ 0x6c7967656e657261ULL),
        v3(k1 ^ 0x7465646279746573ULL) {}

  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    for (int r = 0; r < C; ++r) round();
    v0 ^= m;
  }
  // `last`: the message's final 0..7 bytes in its low bytes; `total`: the message length.
  std::uint64_t finish(std::uint64_t last, std::size_t total) {
    compress(last | (static_cast<std::uint64_t>(total & 0xFF) << 56));
    v2 ^= 0xFF;
    for (int r = 0; r < D; ++r) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

template <int C, int D>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t len) {
  SipHashState<C, D> s(k0, k1);
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, p + i, 8);
    s.compress(m);
  }
  std::uint64_t last = 0;
  for (std::size_t k = 0; i < len; ++i, ++k) last |= static_cast<std::uint64_t>(p[i]) << (8 * k);
  return s.finish(last, len);
}

inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  return siphash<1, 3>(k0, k1, bytes.data(), bytes.size());
}

}  // namespace vz
