// Chunk redaction: the markers, the three strategies, and the ByNmers replacement checked
// against one plain replace pass per needle on random and adversarial inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "obo/redaction.h"

namespace vz::obo {
namespace {

using config::RedactionStrategy;

ChunkTexts map_of(std::initializer_list<std::pair<std::uint64_t, std::string_view>> entries) {
  ChunkTexts m;
  for (const auto& [k, v] : entries) m.insert_or_assign(k, v);
  return m;
}

TEST(OboRedaction, MarkersCountBytesInPlainDecimal) {
  EXPECT_EQ(redaction_marker(0), " !-REDACTED 0B VEVORAV-! ");
  EXPECT_EQ(redaction_marker(1), " !-REDACTED 1B VEVORAV-! ");
  EXPECT_EQ(redaction_marker(10), " !-REDACTED 10B VEVORAV-! ");
  EXPECT_EQ(json_value_marker(300), "!-REDACTED 300B VEVORAV-!");
  EXPECT_EQ(redaction_marker(18446744073709551615ull), " !-REDACTED 18446744073709551615B VEVORAV-! ");
}

TEST(OboRedaction, ReplaceAllBytesIsLeftmostWithoutOverlap) {
  EXPECT_EQ(replace_all_bytes("aaaa", "aa", "b"), "bb");
  EXPECT_EQ(replace_all_bytes("aaa", "aa", "x"), "xa");
  EXPECT_EQ(replace_all_bytes("abc", "", "x"), "abc");
  EXPECT_EQ(replace_all_bytes("abab", "ab", "ab!"), "ab!ab!");  // the inserted text is not searched again
  EXPECT_EQ(replace_all_bytes("ab", "abc", "x"), "ab");
}

TEST(OboRedaction, StrategiesOverAChunk) {
  const std::string chunk = "head SECRET mid SECRET tail";
  const ChunkTexts chunks = map_of({{1, "SECRET"}, {2, "tail"}, {3, "absent"}});
  struct Case {
    const char* name;
    RedactionStrategy strategy;
    std::vector<std::uint64_t> redact;
    std::string chunk;
    std::string expected;
  };
  const std::string m6 = redaction_marker(6);
  const Case cases[] = {
      {"empty list, by values", RedactionStrategy::by_values(), {}, chunk, chunk},
      {"empty list, by nmers", RedactionStrategy::by_nmers(), {}, chunk, chunk},
      {"by values", RedactionStrategy::by_values(), {3}, chunk, redaction_marker(chunk.size())},
      {"by keys", RedactionStrategy::by_keys({}), {1}, chunk, redaction_marker(chunk.size())},
      {"by values, empty chunk", RedactionStrategy::by_values(), {1}, "", redaction_marker(0)},
      {"by nmers, twice", RedactionStrategy::by_nmers(), {1}, chunk, "head " + m6 + " mid " + m6 + " tail"},
      {"by nmers, listed twice", RedactionStrategy::by_nmers(), {1, 1}, chunk, "head " + m6 + " mid " + m6 + " tail"},
      {"by nmers, absent text", RedactionStrategy::by_nmers(), {3}, chunk, chunk},
      {"by nmers, unknown n-mer", RedactionStrategy::by_nmers(), {99}, chunk, chunk},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_chunk(c.chunk, chunks, c.redact, c.strategy, "request_obo"), c.expected) << c.name;
  }
}

TEST(OboRedaction, LongerChunkFirstAndUtf8CountsBytes) {
  // The shorter chunk lies inside the longer one: the longer is replaced first and wins.
  const ChunkTexts chunks = map_of({{1, "cret"}, {2, "secret"}, {3, "\xE2\x82\xAC"}, {4, ""}});
  EXPECT_EQ(redact_chunk("a secret", chunks, {1, 2, 4}, RedactionStrategy::by_nmers(), "request_obo"),
            "a " + redaction_marker(6));
  EXPECT_EQ(redact_chunk("5\xE2\x82\xAC", chunks, {3}, RedactionStrategy::by_nmers(), "response_obo"),
            "5" + redaction_marker(3));
  // A later, shorter needle is also found inside the markers written before it.
  const ChunkTexts inside = map_of({{1, "secret"}, {2, "D 6"}});
  EXPECT_EQ(redact_chunk("secret", inside, {1, 2}, RedactionStrategy::by_nmers(), "request_obo"),
            " !-REDACTE" + redaction_marker(3) + "B VEVORAV-! ");
}

// Needles drawn from the text itself, from marker pieces and from both across their borders.
std::vector<std::string> random_needles(std::mt19937_64& rng, const std::string& text, int count) {
  const std::string marker_bits[] = {" !-REDACTED ", "B VEVORAV-! ", " ", "!", "D 1", "-! ", " !-R", "ED 2B V", "1", "2B"};
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    switch (rng() % 8) {
      case 0:
      case 1: {
        if (text.empty()) break;
        const std::size_t at = rng() % text.size();
        const std::size_t len = 1 + rng() % 24;
        out.push_back(text.substr(at, len));
        break;
      }
      case 2:
        out.push_back(marker_bits[rng() % std::size(marker_bits)]);
        break;
      case 3: {  // the end of a text piece running into a marker's start, or out of its end
        if (text.empty()) break;
        const std::size_t at = rng() % text.size();
        std::string piece = text.substr(at, 1 + rng() % 6);
        out.push_back(rng() % 2 ? piece + " !-" : "-! " + piece);
        break;
      }
      case 4: {
        std::string s;
        for (std::size_t k = 0, n = 1 + rng() % 10; k < n; ++k) s += "ab !-D1"[rng() % 7];
        out.push_back(s);
        break;
      }
      case 5: {  // long enough for the wide keys
        if (text.empty()) break;
        const std::size_t at = rng() % text.size();
        out.push_back(text.substr(at, 30 + rng() % 90));
        break;
      }
      case 6:
        out.push_back("");
        break;
      default: {  // a prefix or a suffix of a needle drawn before
        if (out.empty()) break;
        const std::string& n = out[rng() % out.size()];
        const std::size_t len = n.empty() ? 0 : 1 + rng() % n.size();
        out.push_back(rng() % 2 ? n.substr(0, len) : n.substr(n.size() - len));
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

TEST(OboRedaction, FastReplacementEqualsSequentialPasses) {
  std::mt19937_64 rng(20261212);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t len = rng() % 300;
    const char* alphabet = round % 3 == 0 ? "ab" : round % 3 == 1 ? "ab !-REDACTED1B VO" : "abcdefghij \n";
    const std::size_t a = std::strlen(alphabet);
    for (std::size_t i = 0; i < len; ++i) text += alphabet[rng() % a];
    if (round % 7 == 0) text += redaction_marker(rng() % 40);  // markers already in the input
    const auto owned = random_needles(rng, text, 1 + static_cast<int>(rng() % 12));
    std::vector<std::string_view> needles(owned.begin(), owned.end());
    ASSERT_EQ(redact_nmers(text, needles), redact_nmers_sequential(text, needles)) << "round " << round;
  }
}

TEST(OboRedaction, LargeChunkWithItsOwnChunksAsNeedles) {
  std::mt19937_64 rng(7);
  std::string text;
  const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon, ", "zeta. "};
  while (text.size() < (1 << 18)) text += words[rng() % 6];
  std::vector<std::string> owned;
  for (std::size_t at = 0; at + 300 < text.size(); at += 200 + rng() % 400) owned.push_back(text.substr(at, 20 + rng() % 280));
  std::stable_sort(owned.begin(), owned.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::vector<std::string_view> needles(owned.begin(), owned.end());
  EXPECT_EQ(redact_nmers(text, needles), redact_nmers_sequential(text, needles));
}

// Shapes where later needles meet the markers of earlier ones; each result worked out by hand.
TEST(OboRedaction, NeedlesMeetingEarlierMarkers) {
  const std::string m6 = redaction_marker(6), m5 = redaction_marker(5);
  const std::string whole = "x " + m6 + " y";
  struct Case {
    const char* name;
    std::string chunk;
    std::vector<std::string_view> needles;
    std::string expected;
  };
  const Case cases[] = {
      {"prefixes of each other, longest first", "a secret; secre; sec", {"secret", "secre", "sec"},
       "a " + m6 + "; " + m5 + "; " + redaction_marker(3)},
      {"found only across a marker's start", "ab secret", {"secret", "b  !-"}, "a" + m5 + "REDACTED 6B VEVORAV-! "},
      {"found only across a marker's end", "secret tail", {"secret", "-!  t"}, " !-REDACTED 6B VEVORAV" + m5 + "ail"},
      {"starting inside one marker, ending in the next", "secret.secret",
       {"secret", "-! . "}, " !-REDACTED 6B VEVORAV" + m5 + "!-REDACTED 6B VEVORAV-! "},
      {"a whole marker with text on both sides", "x secret y", {"secret", whole}, redaction_marker(whole.size())},
      {"inside a marker only", "secret", {"secret", "TED"}, " !-REDAC" + redaction_marker(3) + " 6B VEVORAV-! "},
      {"a marker already in the chunk", "keep" + m6 + "secret", {"secret", "6B VEVORAV-!  !"},
       "keep !-REDACTED " + redaction_marker(15) + "-REDACTED 6B VEVORAV-! "},
      {"empty needles change nothing", "a secret", {"", "secret", ""}, "a " + m6},
      {"adjacent matches", "secretsecret", {"secret", "! "}, (" !-REDACTED 6B VEVORAV-" + redaction_marker(2)) + (" !-REDACTED 6B VEVORAV-" + redaction_marker(2))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_nmers(c.chunk, c.needles), c.expected) << c.name;
    EXPECT_EQ(redact_nmers_sequential(c.chunk, c.needles), c.expected) << c.name;
  }
}

// Large chunks: 1,000-odd pieces of 8 to 300 bytes cut anywhere in the text (overlapping, some
// of them prefixes of others), over prose-like and very repetitive text, with some of the
// chunk's own cuts and marker pieces among them.
TEST(OboRedaction, ScatteredPiecesOverLargeChunks) {
  std::mt19937_64 rng(108);
  const std::vector<std::string> repetitive = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon, ", "zeta. ", "eta "};
  std::vector<std::string> prose;
  for (int i = 0; i < 2000; ++i) {
    std::string w;
    for (std::size_t k = 0, n = 2 + rng() % 9; k < n; ++k) w += static_cast<char>('a' + rng() % 26);
    prose.push_back(w + (i % 17 == 0 ? ", " : " "));
  }
  for (int shape = 0; shape < 4; ++shape) {
    const auto& words = shape % 2 == 0 ? prose : repetitive;
    std::string text;
    while (text.size() < (1u << 18)) {
      text += words[rng() % words.size()];
      if (shape >= 2 && rng() % 500 == 0) text += redaction_marker(rng() % 300);
    }
    std::vector<std::string> owned;
    for (int i = 0; i < 1000; ++i) {
      const std::size_t len = 8 + rng() % 293;
      owned.push_back(text.substr(rng() % (text.size() - len), len));
      if (i % 50 == 0) owned.push_back(owned.back().substr(0, 1 + rng() % owned.back().size()));
      if (i % 200 == 0) owned.push_back(redaction_marker(len).substr(rng() % 10, 4 + rng() % 10));
    }
    for (std::size_t at = 0; at < text.size(); at += 4096) owned.push_back(text.substr(at, 128));
    std::stable_sort(owned.begin(), owned.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    const std::vector<std::string_view> needles(owned.begin(), owned.end());
    EXPECT_EQ(redact_nmers(text, needles), redact_nmers_sequential(text, needles)) << "shape " << shape;
  }
}

}  // namespace
}  // namespace vz::obo
