// SipHash against outside references: the published SipHash-2-4 vectors (key 00..0f, message
// 00..n-1) and SipHash-1-3 values of OpenSSL's SIPHASH MAC with one compression and three
// finalisation rounds, which are also CPython's str/bytes hashes under PYTHONHASHSEED=0 for the
// zero key.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/siphash.h"

namespace {

std::string message(std::size_t n) {
  std::string m;
  for (std::size_t i = 0; i < n; ++i) m += static_cast<char>(i);
  return m;
}

constexpr std::uint64_t kK0 = 0x0706050403020100ULL, kK1 = 0x0f0e0d0c0b0a0908ULL;

TEST(SipHash, KnownValuesForBothVariantsAndKeys) {
  struct Case {
    std::size_t len;
    std::uint64_t v24, v13, v13_zero;
  };
  const Case cases[] = {
      {0, 0x726fdb47dd0e0e31ULL, 0xabac0158050fc4dcULL, 0xd1fba762150c532cULL},
      {1, 0x74f839c593dc67fdULL, 0xc9f49bf37d57ca93ULL, 0x68a914128e01e473ULL},
      {7, 0xab0200f58b01d137ULL, 0xd3927d989bb11140ULL, 0x2f098ab0c751325aULL},
      {8, 0x93f5f5799a932462ULL, 0x369095118d299a8eULL, 0xead411e67ebe2eeaULL},
      {15, 0xa129ca6149be45e5ULL, 0xd320d86d2a519956ULL, 0xf30eb725bb91c9eaULL},
      {20, 0xbed65cf21aa2ee98ULL, 0xc0dc2f46a6cce040ULL, 0x639e355ae68c0100ULL},
  };
  for (const auto& c : cases) {
    const std::string m = message(c.len);
    EXPECT_EQ((vz::siphash<2, 4>(kK0, kK1, m.data(), m.size())), c.v24) << c.len;
    EXPECT_EQ(vz::siphash13(kK0, kK1, m), c.v13) << c.len;
    EXPECT_EQ(vz::siphash13(0, 0, m), c.v13_zero) << c.len;
  }
}

}  // namespace
