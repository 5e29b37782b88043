// Chunk redaction: the markers, the three strategies, and the ByNmers replacement: no byte of an
// occurrence in the chunk as given stays in clear, nothing is searched for inside markers, and
// wherever one plain replace pass per needle hid everything without meeting a marker, the result
// is exactly that of those passes.
#include <gtest/gtest.h>

#include <algorithm>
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
  // A later, shorter needle is not looked for inside the markers written before it.
  const ChunkTexts inside = map_of({{1, "secret"}, {2, "D 6"}});
  EXPECT_EQ(redact_chunk("secret", inside, {1, 2}, RedactionStrategy::by_nmers(), "request_obo"), redaction_marker(6));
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

// The replacement as one plain pass per needle over the text so far did it, markers included,
// kept here to compare against: `clear` tells which chunk bytes it left in the output,
// `in_marker` whether some pass matched bytes of a marker.
struct Passes {
  std::string out;
  std::vector<bool> clear;
  bool in_marker = false;
};
Passes plain_passes(std::string_view chunk, const std::vector<std::string_view>& needles) {
  constexpr std::size_t kMarkerByte = SIZE_MAX;
  std::string text(chunk);
  std::vector<std::size_t> from(chunk.size());
  for (std::size_t i = 0; i < from.size(); ++i) from[i] = i;
  Passes p;
  for (std::string_view n : needles) {
    if (n.empty()) continue;
    std::string next;
    std::vector<std::size_t> next_from;
    std::size_t pos = 0;
    while (pos + n.size() <= text.size()) {
      const void* hit = ::memmem(text.data() + pos, text.size() - pos, n.data(), n.size());
      if (hit == nullptr) break;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
      next.append(text, pos, at - pos);
      next_from.insert(next_from.end(), from.begin() + pos, from.begin() + at);
      if (std::find(from.begin() + at, from.begin() + at + n.size(), kMarkerByte) != from.begin() + at + n.size()) {
        p.in_marker = true;
      }
      const std::string m = redaction_marker(n.size());
      next += m;
      next_from.insert(next_from.end(), m.size(), kMarkerByte);
      pos = at + n.size();
    }
    next.append(text, pos);
    next_from.insert(next_from.end(), from.begin() + pos, from.end());
    text = std::move(next);
    from = std::move(next_from);
  }
  p.out = std::move(text);
  p.clear.assign(chunk.size(), false);
  for (std::size_t f : from) {
    if (f != kMarkerByte) p.clear[f] = true;
  }
  return p;
}

// The chunk bytes that lie in some occurrence of some needle, overlapping ones included.
std::vector<bool> denied_bytes(std::string_view chunk, const std::vector<std::string_view>& needles) {
  std::vector<bool> denied(chunk.size(), false);
  for (std::string_view n : needles) {
    if (n.empty()) continue;
    for (std::size_t at = chunk.find(n); at != std::string_view::npos; at = chunk.find(n, at + 1)) {
      std::fill(denied.begin() + at, denied.begin() + at + n.size(), true);
    }
  }
  return denied;
}

// Checks a redaction of a chunk that holds no "!" (so every marker in the output is one that
// redaction wrote): the output is the chunk with ranges of it replaced by markers counting their
// bytes; every denied byte lies in such a range and every hidden byte is denied; the output is at
// most the chunk plus one marker per range; and where the plain passes hid every denied byte
// without meeting a marker, the output is theirs.
void check_redaction(std::string_view chunk, const std::vector<std::string_view>& needles, const std::string& out,
                     const std::string& label, int* compared = nullptr) {
  ASSERT_EQ(chunk.find('!'), std::string_view::npos) << label;
  const std::vector<bool> denied = denied_bytes(chunk, needles);
  std::vector<bool> hidden(chunk.size(), false);
  std::size_t ranges = 0, p = 0, pos = 0;
  const std::string_view head = " !-REDACTED ", tail = "B VEVORAV-! ";
  const std::string_view o(out);
  for (;;) {
    const std::size_t hit = o.find(head, pos);
    const std::size_t lit = (hit == std::string_view::npos ? o.size() : hit) - pos;
    ASSERT_EQ(o.substr(pos, lit), chunk.substr(p, lit)) << label << ": text kept in place at output byte " << pos;
    p += lit;
    if (hit == std::string_view::npos) break;
    pos = hit + head.size();
    std::size_t n = 0, digits = 0;
    while (pos < o.size() && o[pos] >= '0' && o[pos] <= '9') n = n * 10 + static_cast<std::size_t>(o[pos++] - '0'), ++digits;
    ASSERT_GT(digits, 0u) << label;
    ASSERT_EQ(o.substr(pos, tail.size()), tail) << label;
    pos += tail.size();
    ASSERT_GT(n, 0u) << label;
    ASSERT_LE(p + n, chunk.size()) << label;
    for (std::size_t b = p; b < p + n; ++b) {
      ASSERT_TRUE(denied[b]) << label << ": byte " << b << " hidden without being denied";
      hidden[b] = true;
    }
    p += n;
    ++ranges;
  }
  ASSERT_EQ(p, chunk.size()) << label;
  for (std::size_t b = 0; b < chunk.size(); ++b) {
    ASSERT_TRUE(!denied[b] || hidden[b]) << label << ": denied byte " << b << " left in clear";
  }
  EXPECT_LE(out.size(), chunk.size() + ranges * redaction_marker(chunk.size()).size()) << label;
  const Passes plain = plain_passes(chunk, needles);
  bool hid_all = !plain.in_marker;
  for (std::size_t b = 0; b < chunk.size() && hid_all; ++b) hid_all = !(denied[b] && plain.clear[b]);
  if (hid_all) {
    EXPECT_EQ(out, plain.out) << label << ": the plain passes hid everything";
  }
  if (compared != nullptr) *compared += hid_all;
}

TEST(OboRedaction, RandomChunksHideEveryDeniedByteAndNeverGrow) {
  std::mt19937_64 rng(20261212);
  const char* const alphabets[] = {"ab", "ab -REDACTED1B VO", "abcdefghij \n", "RED ", "ED"};
  const std::string_view short_ones[] = {"E", "D", "RED", "ED", " ", "B", "A", "V", "1", "-", "DE", "EDA"};
  int compared = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const std::size_t len = rng() % 300;
    const std::string_view alphabet = alphabets[round % std::size(alphabets)];
    for (std::size_t i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    std::vector<std::string> owned = random_needles(rng, text, 1 + static_cast<int>(rng() % 12));
    for (std::size_t k = 0, n = rng() % 4; k < n; ++k) owned.emplace_back(short_ones[rng() % std::size(short_ones)]);
    std::stable_sort(owned.begin(), owned.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    const std::vector<std::string_view> needles(owned.begin(), owned.end());
    const std::string out = redact_nmers(text, needles);
    check_redaction(text, needles, out, "round " + std::to_string(round), &compared);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(compared, 500);  // the comparison with the plain passes was made often
}

// Texts made ready once find in every text what hidden_ranges finds there with them given anew.
TEST(OboRedaction, TextsMadeReadyOnceSearchManyTextsAlike) {
  std::mt19937_64 rng(48);
  const std::string_view alphabets[] = {"ab", "abcdefghij \n", "RED "};
  for (int round = 0; round < 200; ++round) {
    const std::string_view alphabet = alphabets[round % std::size(alphabets)];
    std::string source;
    for (std::size_t i = 0, n = 50 + rng() % 400; i < n; ++i) source += alphabet[rng() % alphabet.size()];
    std::vector<std::string> owned = random_needles(rng, source, 1 + static_cast<int>(rng() % 12));
    std::stable_sort(owned.begin(), owned.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    const std::vector<std::string_view> needles(owned.begin(), owned.end());
    const vz::obo::HiddenTexts texts(needles);
    for (int k = 0; k < 10; ++k) {
      const std::size_t at = rng() % source.size();
      const std::string text = source.substr(at, rng() % (source.size() - at + 1));
      const std::vector<vz::obo::HiddenRange> expected = vz::obo::hidden_ranges(text, needles);
      EXPECT_EQ(texts.ranges(text), expected) << round << ": " << text;
      EXPECT_EQ(texts.occur_in(text), !expected.empty()) << round << ": " << text;
    }
  }
}

// One n-mer of a single byte that occurs in the marker's own text, and the same with nine more
// such n-mers: each pass of the plain replacement found its needle in the markers of the passes
// before, and the output grew with every needle.
TEST(OboRedaction, ShortChunksFoundInMarkerTextDoNotAmplify) {
  const ChunkTexts chunks = map_of({{1, "E"}, {2, "D"}, {3, "RE"}, {4, "ED"}, {5, "RED"}, {6, "AC"}, {7, "T"},
                                    {8, "B"}, {9, "V"}, {10, " "}});
  const std::vector<std::uint64_t> all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(redact_chunk("E", chunks, all, RedactionStrategy::by_nmers(), "request_obo"), redaction_marker(1));
  EXPECT_EQ(redact_chunk("E", chunks, {1, 2}, RedactionStrategy::by_nmers(), "request_obo"), redaction_marker(1));
  const std::string chunk = "RED E D x";
  const std::string out = redact_chunk(chunk, chunks, all, RedactionStrategy::by_nmers(), "request_obo");
  const std::string m1 = redaction_marker(1);
  EXPECT_EQ(out, redaction_marker(3) + m1 + m1 + m1 + m1 + m1 + "x");
  // A marker that stands in the chunk is text like any other: found where a needle occurs in it,
  // never where a needle would only run from it into a marker written here.
  const std::string m6 = redaction_marker(6);
  EXPECT_EQ(redact_nmers("keep" + m6 + "secret", {"secret", "6B VEVORAV-!  !"}), "keep" + m6 + m6);
  EXPECT_EQ(redact_nmers("x" + m6, {" !-REDACTED 6B VEVORAV-! "}), "x" + redaction_marker(m6.size()));
}

// Shapes where occurrences of needles overlap in the chunk; each result worked out by hand.
TEST(OboRedaction, OverlappingOccurrences) {
  const std::string m = redaction_marker(6), m2 = redaction_marker(2), m1 = redaction_marker(1);
  struct Case {
    const char* name;
    std::string chunk;
    std::vector<std::string_view> needles;
    std::string expected;
  };
  const Case cases[] = {
      {"two needles overlapping", "xx abcdef yy", {"abcd", "cdef"}, "xx " + m + " yy"},
      {"a needle overlapping itself", "aaa", {"aa"}, redaction_marker(3)},
      {"a needle overlapping itself, longer run", "baaaaab", {"aa"}, "b" + redaction_marker(5) + "b"},
      {"one occurrence across two touching ones that hide it", "abcdef", {"abc", "def", "cd"},
       redaction_marker(3) + redaction_marker(3)},
      {"one occurrence across two touching ones, one left partly in clear", "abcdefg", {"abc", "def", "cd", "efg"},
       redaction_marker(7)},
      {"touching occurrences keep a marker each", "secretsecret", {"secret"}, m + m},
      {"the shorter one inside the longer", "a secret", {"secret", "cret"}, "a " + m},
      {"overlaps already hidden by the passes", "abc", {"ab", "bc", "c"}, m2 + m1},
      {"a chain of overlaps", "abcdefgh!", {"abc", "cde", "efg", "gh"}, redaction_marker(8) + "!"},
      {"prefixes of each other", "a secret; secre; sec", {"secret", "secre", "sec"},
       "a " + m + "; " + redaction_marker(5) + "; " + redaction_marker(3)},
      {"empty needles change nothing", "a secret", {"", "secret", ""}, "a " + m},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_nmers(c.chunk, c.needles), c.expected) << c.name;
}

// Ranges hidden beforehand: joining ones take in the occurrences they leave partly in clear;
// ones kept apart stand for bytes that are gone, so occurrences that overlap them are passed over.
TEST(OboRedaction, EarlierRangesJoinOrStayApart) {
  using R = std::vector<HiddenRange>;
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string_view> needles;
    R earlier;
    EarlierRanges mode;
    R expected;
  };
  const Case cases[] = {
      {"nothing new: as given", "xxabcdyy", {"abcd", "cd"}, {{2, 6}}, EarlierRanges::Join, {{2, 6}}},
      {"partly in clear: joined", "xxabcdyy", {"abcd"}, {{2, 4}}, EarlierRanges::Join, {{2, 6}}},
      {"joined across two earlier ranges", "abcdefgh", {"cdef"}, {{0, 3}, {5, 8}}, EarlierRanges::Join, {{0, 8}}},
      {"wholly in clear: a range of its own", "abcdXabcd", {"abcd"}, {{0, 4}}, EarlierRanges::Join, {{0, 4}, {5, 9}}},
      {"touching earlier ranges stay apart", "abcdef", {"abc", "def"}, {{0, 3}}, EarlierRanges::Join, {{0, 3}, {3, 6}}},
      {"apart: an overlapping occurrence is passed over", "abcdef", {"bcd"}, {{2, 4}}, EarlierRanges::Apart, {{2, 4}}},
      {"apart: the others are found", "AVEZz AV", {"AV", "VE"}, {{2, 4}}, EarlierRanges::Apart,
       {{0, 2}, {2, 4}, {6, 8}}},
      {"apart: joins among the new ones", "aaaXaa", {"aa"}, {{3, 4}}, EarlierRanges::Apart, {{0, 3}, {3, 4}, {4, 6}}},
  };
  for (const Case& c : cases) EXPECT_EQ(hidden_ranges(c.text, c.needles, c.earlier, c.mode), c.expected) << c.name;
  // What redact_chunk writes is its ranges rendered.
  const ChunkTexts chunks = map_of({{1, "secret"}, {2, "cre"}});
  for (const auto& strategy : {RedactionStrategy::by_nmers(), RedactionStrategy::by_values()}) {
    const RedactedChunk r = redact_chunk_ranges("a secret, or two secrets", chunks, {1, 2}, strategy, "request_obo");
    EXPECT_EQ(r.text, render_hidden("a secret, or two secrets", r.hidden));
    EXPECT_EQ(r.text, redact_chunk("a secret, or two secrets", chunks, {1, 2}, strategy, "request_obo"));
  }
}

// A sentence repeated, cut into chunks that all are denied: every chunk's text recurs at places
// where the cuts of the others overlap it; not one byte of the sentence may stay.
TEST(OboRedaction, RepeatedSentenceWithEveryChunkDenied) {
  std::string text;
  for (int i = 0; i < 20; ++i) text += "Please file the signed copy in the blue folder. ";
  std::vector<std::string> owned;
  for (std::size_t at = 0; at < text.size(); at += 77) owned.push_back(text.substr(at, 77));
  std::stable_sort(owned.begin(), owned.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  const std::vector<std::string_view> needles(owned.begin(), owned.end());
  const std::string out = redact_nmers(text, needles);
  EXPECT_EQ(out.find("blue"), std::string::npos);
  EXPECT_EQ(out.find("folder"), std::string::npos);
  check_redaction(text, needles, out, "sentence");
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
  check_redaction(text, needles, redact_nmers(text, needles), "own chunks");
}

// Large chunks: 1,000-odd pieces of 8 to 300 bytes cut anywhere in the text (overlapping, some
// of them prefixes of others), over prose-like and very repetitive text, with some of the
// chunk's own cuts and short pieces among them; and a text of one byte repeated, whose needles
// occur at almost every position.
TEST(OboRedaction, ScatteredPiecesOverLargeChunks) {
  std::mt19937_64 rng(108);
  const std::vector<std::string> repetitive = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon, ", "zeta. ", "eta "};
  std::vector<std::string> prose;
  for (int i = 0; i < 2000; ++i) {
    std::string w;
    for (std::size_t k = 0, n = 2 + rng() % 9; k < n; ++k) w += static_cast<char>('a' + rng() % 26);
    prose.push_back(w + (i % 17 == 0 ? ", " : " "));
  }
  for (int shape = 0; shape < 3; ++shape) {
    std::string text;
    if (shape == 2) {
      text.assign(1u << 16, 'a');
    } else {
      const auto& words = shape == 0 ? prose : repetitive;
      while (text.size() < (1u << 18)) text += words[rng() % words.size()];
    }
    std::vector<std::string> owned;
    for (int i = 0; i < 1000; ++i) {
      const std::size_t len = 8 + rng() % 293;
      owned.push_back(text.substr(rng() % (text.size() - len), len));
      if (i % 50 == 0) owned.push_back(owned.back().substr(0, 1 + rng() % owned.back().size()));
    }
    for (std::size_t at = 0; at < text.size(); at += 4096) owned.push_back(text.substr(at, 128));
    std::stable_sort(owned.begin(), owned.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    const std::vector<std::string_view> needles(owned.begin(), owned.end());
    check_redaction(text, needles, redact_nmers(text, needles), "shape " + std::to_string(shape));
  }
}

}  // namespace
}  // namespace vz::obo
