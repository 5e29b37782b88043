#include "pipeline/text_normalizer.h"

#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <atomic>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "both_scans.h"
#include "common/log.h"
#include "common/runtime.h"
#include "pipeline/text_repair.h"

namespace {

using vz::pipeline::decode_all_escapes;
using vz::pipeline::decode_all_escapes_into;
using vz::pipeline::normalize_text_block;

constexpr const char* kFffd = "\xEF\xBF\xBD";

struct Case {
  std::string input;
  std::string expected;
};

// Records every log line of the normaliser's target.
class CaptureSink : public vz::log::Sink {
 public:
  bool enabled(vz::log::Level, std::string_view target) override {
    return target == vz::pipeline::kTextNormalizerTarget;
  }
  void write(const vz::log::Record& r) override { records.push_back({r.level, std::string(r.message)}); }
  struct Line {
    vz::log::Level level;
    std::string message;
  };
  std::vector<Line> records;
};

class WithLog : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(vz::log::set_sink(&sink_)); }
  void TearDown() override { vz::log::set_sink(nullptr); }
  CaptureSink sink_;
};

// First in the file so that the lazily built state is first used from many threads at once.
TEST(TextNormalizer, ConcurrentCallsAgree) {
  const std::string text = "  \\u201cline\\u201d /a_b cafe\xCC\x81 caf\xC3\x83\xC2\xA9\t\r\n\xEF\xAC\x81n  ";
  const std::string expected = "\"line\" ab caf\xC3\xA9 caf\xEF\xBF\xBD\n\nfin";
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 200; ++k) results[t] = normalize_text_block(decode_all_escapes(text));
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

// ------------------------------------------------------------------------------------------
// decode_all_escapes

// Long texts are normalised with stop points, in pieces or whole, line by line or not: the work
// of a call asked to stop ends in Stopped rather than a text worked out in part.
TEST(TextNormalizer, ALongTextStopsWhenItsWorkIsToStop) {
  const std::string line = "Der Fuchs springt \xc3\xbc" "ber den faulen Hund. ";
  std::string one_line;  // no line feed: normalised whole
  while (one_line.size() < (24u << 20)) one_line += line;
  std::string lines;  // lines of plain ASCII between: normalised line-wise, in pieces
  while (lines.size() < (24u << 20)) lines += line + "\nA plain line of ASCII words.\n";
  auto stop = std::make_shared<std::atomic<bool>>(true);
  vz::runtime::Scope scope(stop);
  for (const std::string* text : {&one_line, &lines}) {
    std::size_t size = 0;
    bool valid = false;
    EXPECT_THROW(vz::pipeline::normalize_input_block(*text, &size, &valid), vz::runtime::Stopped);
    EXPECT_THROW(vz::pipeline::decode_escapes_and_normalize(*text), vz::runtime::Stopped);
  }
  EXPECT_THROW(vz::pipeline::normalizes_to_itself(std::string(24 << 20, 'a')), vz::runtime::Stopped);
}

TEST(DecodeAllEscapes, DecodesEachEscapeKind) {
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text, no escapes", "plain text, no escapes"},
      {R"(say \"hi\")", "say \"hi\""},
      {R"(a\/b)", "a/b"},
      {R"(\b\f\n\r\t)", "\b\f\n\r\t"},
      {R"(\u0041\u00410)", "AA0"},
      {R"(\u20ac \u20AC)", "\xE2\x82\xAC \xE2\x82\xAC"},
      {R"(\x41\x7a)", "Az"},
      {R"(a\x00b)", std::string("a\0b", 3)},
      // A leading plus sign reads as a sign; a minus sign does not.
      {R"(\u+041)", "A"},
      {R"(\x+9)", "\t"},
      {R"(\u-041)", R"(\u-041)"},
      {R"(\x-9)", R"(\x-9)"},
      {R"(\u++41)", R"(\u++41)"},
      // Unknown escapes, upper-case N, U and X included, stay as they are.
      {R"(\N \U0041 \X41 \a \0)", R"(\N \U0041 \X41 \a \0)"},
      {R"(trailing\)", R"(trailing\)"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_all_escapes(c.input), c.expected) << c.input;
}

TEST(DecodeAllEscapes, PartialAndMalformedEscapesStay) {
  const std::vector<Case> cases = {
      {R"(\u)", R"(\u)"},
      {R"(\u00)", R"(\u00)"},
      {R"(\u004)", R"(\u004)"},
      {R"(\x)", R"(\x)"},
      {R"(\x4)", R"(\x4)"},
      {R"(\u00g1)", R"(\u00g1)"},
      {R"(\xzz)", R"(\xzz)"},
      // The four characters after u are consumed even when rejected: the \n among them is not
      // decoded in that pass, and the pass changes nothing, so decoding stops.
      {R"(\u00\n1)", R"(\u00\n1)"},
      // Four characters but five bytes: rejected; the U+00E9 taken along is re-read as a byte.
      {"\\u12\xC3\xA9" "4", std::string("\\u12") + kFffd + "4"},
      // Surrogates are not scalar values; pairs are never combined.
      {R"(\ud83d\ude00)", R"(\ud83d\ude00)"},
      {R"(\uDFFF)", R"(\uDFFF)"},
      {R"(\uD7FF)", "\xED\x9F\xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_all_escapes(c.input), c.expected) << c.input;
}

TEST(DecodeAllEscapes, RereadsLatinOneCharactersAsBytes) {
  const std::vector<Case> cases = {
      // U+00C3 U+00A9 are re-read as the bytes C3 A9: one U+00E9, which the next pass
      // re-reads as the lone byte E9 (see the pass records below).
      {R"(\u00c3\u00a9)", kFffd},
      {R"(\xc3\xa9)", kFffd},
      {"\\u00c3\xC2\xA9", kFffd},
      {"caf\xC3\x83\xC2\xA9", std::string("caf") + kFffd},
      // Twice mis-decoded U+20AC: two passes undo it; U+20AC itself is kept.
      {"\xC3\x83\xC2\xA2\xC3\x82\xC2\x82\xC3\x82\xC2\xAC", "\xE2\x82\xAC"},
      // A lone U+0080..U+00FF character becomes one byte that is not UTF-8: U+FFFD.
      {"caf\xC3\xA9", std::string("caf") + kFffd},
      {"a\xC3\xA9z", std::string("a") + kFffd + "z"},
      {R"(\u00e9)", kFffd},
      {R"(\xe9!)", std::string(kFffd) + "!"},
      // One U+FFFD per maximal invalid subpart.
      {R"(\xe2\x82)", kFffd},
      {R"(\xf0\x80)", std::string(kFffd) + kFffd},
      {R"(\xed\xa0\x80)", std::string(kFffd) + kFffd + kFffd},
      // Characters above U+00FF keep their UTF-8 bytes.
      {"\xE2\x82\xAC \xE6\x97\xA5 \xF0\x9F\x98\x80", "\xE2\x82\xAC \xE6\x97\xA5 \xF0\x9F\x98\x80"},
      // Input that is not UTF-8 comes out as U+FFFD.
      {"a\xFF" "b", std::string("a") + kFffd + "b"},
      {"a\xE2\x82", std::string("a") + kFffd},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_all_escapes(c.input), c.expected) << c.input;
}

class DecodeAllEscapesPasses : public WithLog {};

TEST_F(DecodeAllEscapesPasses, RepeatsUntilNothingChanges) {
  EXPECT_EQ(decode_all_escapes(R"(\\n)"), "\n");
  ASSERT_EQ(sink_.records.size(), 2u);
  EXPECT_EQ(sink_.records[0].level, vz::log::Level::Debug);
  EXPECT_EQ(sink_.records[0].message, "decode_all_escapes iteration 0: 3 -> 2 chars");
  EXPECT_EQ(sink_.records[1].message, "decode_all_escapes iteration 1: 2 -> 1 chars");

  sink_.records.clear();
  EXPECT_EQ(decode_all_escapes(R"(\\u0041 and \\\"q\\\")"), R"(A and "q")");
  EXPECT_EQ(sink_.records.size(), 2u);
}

TEST_F(DecodeAllEscapesPasses, EveryPassRereadsTheWholeText) {
  // Pass 0 yields U+00E9 (2 bytes); pass 1 re-reads it as the byte E9, which is U+FFFD.
  EXPECT_EQ(decode_all_escapes(R"(\u00c3\u00a9)"), kFffd);
  ASSERT_EQ(sink_.records.size(), 2u);
  EXPECT_EQ(sink_.records[0].message, "decode_all_escapes iteration 0: 12 -> 2 chars");
  EXPECT_EQ(sink_.records[1].message, "decode_all_escapes iteration 1: 2 -> 3 chars");
}

TEST_F(DecodeAllEscapesPasses, BackslashesThatStayNeedNoFurtherPass) {
  // roff-like text: "\f" is a form feed, "\-", "\(" and "\&" stay, and no pass after the first
  // changes anything; a backslash made by a pass still gets its own.
  EXPECT_EQ(decode_all_escapes(R"(\fB \- x)"), "\x0C" "B \\- x");
  ASSERT_EQ(sink_.records.size(), 1u);
  EXPECT_EQ(decode_all_escapes(R"(\- \\n \q)"), "\\- \n \\q");
  ASSERT_EQ(sink_.records.size(), 3u);
  EXPECT_EQ(sink_.records[2].message, "decode_all_escapes iteration 1: 8 -> 7 chars");
}

TEST_F(DecodeAllEscapesPasses, UnchangedTextLogsNothing) {
  EXPECT_EQ(decode_all_escapes("no backslashes, \xE6\x97\xA5\xE6\x9C\xAC"), "no backslashes, \xE6\x97\xA5\xE6\x9C\xAC");
  EXPECT_EQ(decode_all_escapes(R"(\q stays)"), R"(\q stays)");
  EXPECT_TRUE(sink_.records.empty());
}

TEST_F(DecodeAllEscapesPasses, StopsAfterTenPasses) {
  // Each pass halves the run of backslashes: 1024 needs ten passes to reach one, and an
  // eleventh would have turned the "\n" into a line feed.
  EXPECT_EQ(decode_all_escapes(std::string(1024, '\\') + "n"), "\\n");
  ASSERT_EQ(sink_.records.size(), 10u);
  EXPECT_EQ(sink_.records[9].message, "decode_all_escapes iteration 9: 3 -> 2 chars");

  EXPECT_EQ(decode_all_escapes(std::string(512, '\\') + "n"), "\n");
}

// ------------------------------------------------------------------------------------------
// normalize_text_block

TEST(NormalizeTextBlock, MapsLookAlikeCharacters) {
  const std::vector<Case> cases = {
      {"a\xE2\x80\x90" "b\xE2\x80\x91" "c\xE2\x80\x92" "d\xE2\x80\x93" "e\xE2\x80\x94" "f\xE2\x80\x95" "g",
       "a-b-c-d-e-f-g"},
      {"\xE2\x80\x98it\xE2\x80\x99s\xE2\x80\x99 \xE2\x80\x9Cquoted\xE2\x80\x9D", "'it's' \"quoted\""},
      {"a\tb", "a b"},
      {"a\rb", "a\nb"},
      {"wait\xE2\x80\xA6 more", "wait... more"},
      {"no\xC2\xA0" "break", "no break"},
      {"\xEF\xAC\x80|\xEF\xAC\x81|\xEF\xAC\x82|\xEF\xAC\x83|\xEF\xAC\x84|\xEF\xAC\x86",
       "ff|fi|fl|ffi|ffl|st"},
      // Not in the map: U+FB05, U+201A, U+2016, U+2027, U+FB07 and the other C2 characters.
      {"\xEF\xAC\x85 \xE2\x80\x9A \xE2\x80\x96 \xE2\x80\xA7 \xEF\xAC\x87 \xC2\xA9",
       "\xEF\xAC\x85 \xE2\x80\x9A \xE2\x80\x96 \xE2\x80\xA7 \xEF\xAC\x87 \xC2\xA9"},
      // Carriage return, line feed: the carriage return becomes a line feed first.
      {"a\r\nb", "a\n\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_text_block(c.input), c.expected) << c.input;
}

TEST(NormalizeTextBlock, JoinsSlashLedUnderscorePairs) {
  const std::vector<Case> cases = {
      {"/a_b", "ab"},
      {"a_b", "a_b"},
      {"path /Z_q here", "path Zq here"},
      {"/a_bc", "abc"},
      {"/a_b_c", "ab_c"},   // the scan resumes behind the second letter
      {"/a_/b_c", "/a_bc"},
      {"//a_b", "/ab"},
      {"/a_b/c_d", "abcd"},
      {"/1_b /a_2 /a__b /_a_b", "/1_b /a_2 /a__b /_a_b"},
      {"/\xC3\xA9_b", "/\xC3\xA9_b"},
      {"/a_", "/a_"},
      {"x/", "x/"},
      // The character map runs first: a ligature supplies the second letter.
      {"/a_\xEF\xAC\x81", "afi"},
      // NFC runs after: U+212A KELVIN SIGN becomes K too late to match.
      {"/\xE2\x84\xAA_b", "/K_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_text_block(c.input), c.expected) << c.input;
}

TEST(NormalizeTextBlock, BringsTextToNfc) {
  const std::vector<Case> cases = {
      {"e\xCC\x81", "\xC3\xA9"},
      {"cafe\xCC\x81 ok", "caf\xC3\xA9 ok"},
      {"\xE2\x84\xAB", "\xC3\x85"},                  // ANGSTROM SIGN
      {"\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},  // Hangul jamo compose
      {"a\xE2\x80\x80" "b", "a\xE2\x80\x82" "b"},    // U+2000 is a singleton: U+2002
      {"\xEF\xAC\x85", "\xEF\xAC\x85"},              // compatibility forms stay
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
      // Characters that stand alone beside ones that combine: the whole text is still brought to NFC.
      {"\xEF\xBF\xBD x \xE6\x97\xA5 \xCB\x86" "a\xCC\x8A", "\xEF\xBF\xBD x \xE6\x97\xA5 \xCB\x86\xC3\xA5"},
      {"\xC5\x91\xEF\xBF\xBD\xCC\x81", "\xC5\x91\xEF\xBF\xBD\xCC\x81"},  // a mark after U+FFFD stays
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_text_block(c.input), c.expected) << c.input;
}

TEST(NormalizeTextBlock, TrimsLinesAndEnds) {
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {"\n\n \t\n", ""},
      {"  first  \n  second\t \n\n third  ", "first\n  second\n\n third"},
      {"\n\n  x", "x"},
      {"x\n\n\n", "x"},
      {"a \nb\t\n", "a\nb"},
      {"a\x0B\nb\x0C", "a\nb"},
      // A combining mark after a space ends the line: nothing to trim.
      {"0 \xCC\x81\n1\xC2\xA0\xCC\x81", "0 \xCC\x81\n1 \xCC\x81"},
      // Only line feeds split lines; other separators are white space inside a line.
      {"a\xE2\x80\xA8" "b", "a\xE2\x80\xA8" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_text_block(c.input), c.expected) << c.input;
}

TEST(NormalizeTextBlock, TrimsExactlyTheWhiteSpaceCharacters) {
  // (Line feed and carriage return split lines; they are covered above.)
  const std::vector<std::string> spaces = {
      "\t", "\x0B", "\x0C", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
      "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const auto& s : spaces) {
    EXPECT_EQ(normalize_text_block(s + "a" + s + "\nb" + s + s), "a\nb") << s;
  }
  // Look-alikes that are not White_Space stay.
  const std::vector<std::string> others = {
      "\x1C", "\x1F", "\xC2\x80", "\xE2\x80\x8B", "\xE2\x80\x8C", "\xE1\xA0\x8E", "\xE2\x81\xA0",
      "\xEF\xBB\xBF", "\xE3\x80\x81", "\xE2\x80\x8F", "\xE2\x81\x9E"};
  for (const auto& s : others) {
    EXPECT_EQ(normalize_text_block(s + "a" + s + "\nb" + s), s + "a" + s + "\nb" + s) << s;
  }
}

TEST(NormalizeTextBlock, RepairsMisDecodedText) {
  const std::vector<Case> cases = {
      {"caf\xC3\x83\xC2\xA9", "caf\xC3\xA9"},                                    // cafÃ© -> café
      {"it\xC3\xA2\xE2\x82\xAC\xE2\x84\xA2s", "it's"},                         // â€™ -> U+2019 -> '
      {"\xC3\xA2\xE2\x82\xAC\xC5\x93hi\xC3\xA2\xE2\x82\xAC\xC2\x9D", "\"hi\""},  // â€œhiâ€ + U+009D
      {"\xC3\xB0\xC5\xB8\xCB\x9C\xE2\x82\xAC", "\xF0\x9F\x98\x80"},           // ðŸ˜€ -> U+1F600
      {"a\xC3\x82\xC2\xA0" "b", "a b"},                                         // Â + NBSP -> NBSP -> space
      {"na\xC3\x83\xC2\xAF" "ve\n", "na\xC3\xAFve"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_text_block(c.input), c.expected) << c.input;
}

TEST(NormalizeTextBlock, LeavesTextAloneWhenTheRepairIsNotClear) {
  const std::vector<std::string> texts = {
      "caf\xC3\xA9",                                   // correct text
      "caf\xC3\x83\xC2\xA9 caf\xC3\xA9",               // mojibake beside correct text
      "\xC3\x83\xC2\xA9 \xE6\x97\xA5\xE6\x9C\xAC",     // beside CJK
      "\xC2\xA3" "5",                                  // a lone Latin-1 character
      "\xC3\x83",                                      // a lead without continuation
      "\xC3\x83 x",
  };
  for (const auto& t : texts) EXPECT_EQ(normalize_text_block(t), t) << t;
}

TEST(NormalizeTextBlock, RepairsOnlyUpToOneMebibyte) {
  const std::string mojibake = "\xC3\x83\xC2\xA9";  // 4 bytes for U+00E9
  std::string at_limit = mojibake + std::string(vz::pipeline::kTextRepairLimit - mojibake.size(), 'a');
  ASSERT_EQ(at_limit.size(), 1048576u);
  EXPECT_EQ(normalize_text_block(at_limit), "\xC3\xA9" + at_limit.substr(4));

  const std::string over = at_limit + "a";
  EXPECT_EQ(normalize_text_block(over), over);

  // Above the limit the rest still happens: CR LF leaves an empty line.
  std::string big = "x\r\ny";
  big += std::string(vz::pipeline::kTextRepairLimit, 'z');
  EXPECT_EQ(normalize_text_block(big), "x\n\ny" + std::string(vz::pipeline::kTextRepairLimit, 'z'));
}

TEST(NormalizeTextBlock, ReplacesInvalidInputBytes) {
  EXPECT_EQ(normalize_text_block("a\xFF  b \xE2\x82"), std::string("a") + kFffd + "  b " + kFffd);
}

std::optional<std::string> faulting_repairer(std::string_view) { throw std::runtime_error("boom"); }

class NormalizeRepairGuard : public WithLog {};

TEST_F(NormalizeRepairGuard, FaultKeepsTheUnrepairedText) {
  const std::string text = " caf\xC3\x83\xC2\xA9\t\n";
  EXPECT_EQ(vz::pipeline::detail::normalize_text_block_with(text, &faulting_repairer), "caf\xC3\x83\xC2\xA9");
  ASSERT_EQ(sink_.records.size(), 1u);
  EXPECT_EQ(sink_.records[0].level, vz::log::Level::Warn);
  EXPECT_EQ(sink_.records[0].message, "repair_mojibake panicked on input of 10 bytes, skipping encoding fix");

  sink_.records.clear();
  const std::string over(vz::pipeline::kTextRepairLimit + 1, 'a');
  EXPECT_EQ(vz::pipeline::detail::normalize_text_block_with(over, &faulting_repairer), over);
  EXPECT_TRUE(sink_.records.empty());
}

TEST(TextRepair, AsciiAndUnrepairableTextGiveNothing) {
  EXPECT_EQ(vz::pipeline::repair_mojibake(""), std::nullopt);
  EXPECT_EQ(vz::pipeline::repair_mojibake("plain"), std::nullopt);
  EXPECT_EQ(vz::pipeline::repair_mojibake("caf\xC3\xA9"), std::nullopt);
  EXPECT_EQ(vz::pipeline::repair_mojibake("\xC3\x80\xC2\xAF"), std::nullopt);  // C0 AF: overlong
  EXPECT_EQ(vz::pipeline::repair_mojibake("\xC3\xAD\xC2\xA0\xC2\x80"), std::nullopt);  // ED A0 80: surrogate
  EXPECT_EQ(vz::pipeline::repair_mojibake("\xC3\xB5\xC2\x80\xC2\x80\xC2\x80"), std::nullopt);  // F5
  EXPECT_EQ(vz::pipeline::repair_mojibake("\xC3\xA2\xE2\x82\xAC"), std::nullopt);  // truncated
  EXPECT_EQ(vz::pipeline::repair_mojibake("x\xC3\x83\xC2\xA9y"), "x\xC3\xA9y");
}

// The pipeline's order: escapes first, then normalisation.
TEST(TextNormalizer, EscapesThenNormalisation) {
  EXPECT_EQ(normalize_text_block(decode_all_escapes(R"(  \u201cDon\u2019t\u201d\tstop\r\n\\n)")),
            "\"Don't\" stop");
  EXPECT_EQ(normalize_text_block(decode_all_escapes(R"(see /a_b\u0307)")), "see a\xE1\xB8\x83");
}


// ------------------------------------------------------------------------------------------
// The block-wise implementation against a plain character-by-character reading of the same
// rules, built on ICU (UTF-8 decoding, NFC, White_Space) and std::regex, over random texts made of
// pieces that exercise every rule and cross the 8- and 16-byte scan blocks.

namespace reference {

std::u32string code_points(const std::string& valid_utf8) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(valid_utf8);
  std::u32string out;
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  return out;
}

std::string utf8_of(const std::u32string& cps) {
  icu::UnicodeString u;
  for (char32_t c : cps) u.append(static_cast<UChar32>(c));
  std::string out;
  u.toUTF8String(out);
  return out;
}

// ICU replaces each maximal invalid subpart with U+FFFD.
std::string lossy(const std::string& bytes) {
  std::string out;
  icu::UnicodeString::fromUTF8(bytes).toUTF8String(out);
  return out;
}

long hex(const std::u32string& s) {
  std::size_t k = s[0] == U'+' ? 1 : 0;
  long v = 0;
  for (; k < s.size(); ++k) {
    const char32_t c = s[k];
    int d = c >= U'0' && c <= U'9' ? int(c - U'0') : c >= U'a' && c <= U'f' ? int(c - U'a' + 10)
          : c >= U'A' && c <= U'F' ? int(c - U'A' + 10) : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

std::string escape_pass(const std::string& text) {
  const std::u32string cps = code_points(text);
  std::u32string out;
  for (std::size_t i = 0; i < cps.size();) {
    if (cps[i] != U'\\') {
      out.push_back(cps[i++]);
      continue;
    }
    if (i + 1 == cps.size()) {
      out.push_back(U'\\');
      ++i;
      continue;
    }
    const char32_t d = cps[i + 1];
    const std::u32string simple = U"\"/\\bfnrt";
    const std::u32string value = U"\"/\\\b\f\n\r\t";
    if (simple.find(d) != std::u32string::npos) {
      out.push_back(value[simple.find(d)]);
      i += 2;
    } else if (d == U'u' || d == U'x') {
      const std::size_t k = d == U'u' ? 4 : 2;
      const std::u32string taken = cps.substr(i + 2, k);
      const long v = taken.size() == k && utf8_of(taken).size() == k ? hex(taken) : -1;
      if (v >= 0 && !(v >= 0xD800 && v <= 0xDFFF)) {
        out.push_back(static_cast<char32_t>(v));
      } else {
        out += U'\\';
        out += d;
        out += taken;
      }
      i += 2 + taken.size();
    } else {
      out.push_back(U'\\');
      out.push_back(d);
      i += 2;
    }
  }
  std::string bytes;
  for (char32_t c : out) bytes += c <= 0xFF ? std::string(1, static_cast<char>(c)) : utf8_of(std::u32string(1, c));
  return lossy(bytes);
}

std::string decode_all_escapes(const std::string& text) {
  std::string current = text;
  for (int pass = 0; pass < 10; ++pass) {
    std::string next = escape_pass(current);
    if (next == current) return next;
    current = next;
  }
  return current;
}

std::string normalize(const std::string& text) {
  std::string t = lossy(text);
  if (t.size() <= vz::pipeline::kTextRepairLimit) {
    if (auto fixed = vz::pipeline::repair_mojibake(t)) t = *fixed;
  }
  std::u32string mapped;
  for (char32_t c : code_points(t)) {
    switch (c) {
      case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2014: case 0x2015: mapped += U"-"; break;
      case 0x2018: case 0x2019: mapped += U"'"; break;
      case 0x201C: case 0x201D: mapped += U"\""; break;
      case 0x09: case 0xA0: mapped += U" "; break;
      case 0x0D: mapped += U"\n"; break;
      case 0x2026: mapped += U"..."; break;
      case 0xFB00: mapped += U"ff"; break;
      case 0xFB01: mapped += U"fi"; break;
      case 0xFB02: mapped += U"fl"; break;
      case 0xFB03: mapped += U"ffi"; break;
      case 0xFB04: mapped += U"ffl"; break;
      case 0xFB06: mapped += U"st"; break;
      default: mapped += c;
    }
  }
  t = utf8_of(mapped);
  static const std::regex pattern("/([a-zA-Z])_([a-zA-Z])");
  t = std::regex_replace(t, pattern, "$1$2");
  UErrorCode ec = U_ZERO_ERROR;
  icu::UnicodeString nfc = icu::Normalizer2::getNFCInstance(ec)->normalize(icu::UnicodeString::fromUTF8(t), ec);
  std::string n;
  nfc.toUTF8String(n);
  const std::u32string cps = code_points(n);
  auto space = [](char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; };
  std::vector<std::u32string> lines;
  std::u32string line;
  for (char32_t c : cps) {
    if (c == U'\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  std::u32string joined;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    std::u32string l = lines[k];
    while (!l.empty() && space(l.back())) l.pop_back();
    if (k) joined += U'\n';
    joined += l;
  }
  std::size_t b = 0, e = joined.size();
  while (b < e && space(joined[b])) ++b;
  while (e > b && space(joined[e - 1])) --e;
  return utf8_of(joined.substr(b, e - b));
}

}  // namespace reference

std::string random_text(std::mt19937& rng, bool valid_only) {
  static const std::vector<std::string> pieces = {
      "a", "b", "Z", "q", "0", "4", "1", "e", "c3", "a9", "+", "-", "/", "_", " ", "  ", "\t", "\r", "\n",
      "\\", "\\", "\\u", "\\x", "\\n", "\\\\", "\\\"", "\\u00", "\\ud83d", "\\u2019", "\\x4",
      "\xC3\xA9", "\xC3\x83", "\xC2\xA9", "\xC2\xA0", "\xC2\x85", "\xE2\x80\x99", "\xE2\x80\x94", "\xE2\x80\xA6",
      "\xE2\x82\xAC", "\xE2\x84\xA2", "\xC5\x93", "\xEF\xAC\x81", "\xEF\xAC\x85", "\xCC\x81", "\xE3\x80\x80",
      "\xE2\x80\xA8", "\xE2\x80\x8B", "\xE1\x9A\x80", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\xE2\x84\xAA",
      "\xE1\x84\x80", "\xE1\x85\xA1", "some plain words", "/a_b", "x/y_z/",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88",
      "\xCC\xA3", "\xE0\xA4\xB9\xE0\xA4\xBF", "\xD8\xA7\xD9\x8B\xD9\x93",
      // Latin-1 characters whose bytes, re-read, form characters or broken ones ("\u20ac" as mojibake).
      "\xC3\xA2", "\xC2\x82", "\xC2\xAC", "\xC3\xB0", "\xC2\x9F", "\\xe2", "\\x82", "\\u00ac",
      // Starters that compose with what follows them and what they compose with (see OnePassMatchesTheSteps).
      "\xD0\x98", "\xCC\x86", "\xEA\xB0\x80", "\xE1\x86\xA8", "\xE3\x81\x8B", "\xE3\x82\x99", "\xE2\x84\xAB",
      "\xEF\xA4\x80", "\\u0306", "\\u3099",
      // Backslashes that stay, as in roff and C sources, beside ones that go.
      "\\-", "\\(em", "\\fB", "\\&", "\\0"};
  static const std::vector<std::string> invalid = {"\xFF", "\xE2\x82", "\xC3", "\x80", "\xED\xA0\x80", "\xF0\x9F"};
  std::string out;
  const int count = static_cast<int>(rng() % 40);
  for (int k = 0; k < count; ++k) {
    if (!valid_only && rng() % 25 == 0) {
      out += invalid[rng() % invalid.size()];
    } else {
      out += pieces[rng() % pieces.size()];
    }
  }
  return out;
}

TEST(TextNormalizerReference, DecodeAllEscapesMatchesThePlainReading) {
  std::mt19937 rng(20261212);
  for (int k = 0; k < 20000; ++k) {
    const std::string text = random_text(rng, true);
    ASSERT_EQ(decode_all_escapes(text), reference::decode_all_escapes(text)) << testing::PrintToString(text);
    // The form without a copy says "unchanged" exactly when the result is the text itself.
    std::string out = "stale";
    const std::string expected = reference::decode_all_escapes(text);
    if (decode_all_escapes_into(text, out)) {
      ASSERT_EQ(out, expected) << testing::PrintToString(text);
    } else {
      ASSERT_EQ(text, expected) << testing::PrintToString(text);
    }
  }
}

TEST(TextNormalizerReference, NormalizeTextBlockMatchesThePlainReading) {
  std::mt19937 rng(1105);
  for (int k = 0; k < 20000; ++k) {
    const std::string text = random_text(rng, false);
    ASSERT_EQ(normalize_text_block(text), reference::normalize(text)) << testing::PrintToString(text);
    const std::string decoded = decode_all_escapes(text);
    ASSERT_EQ(normalize_text_block(decoded), reference::normalize(decoded)) << testing::PrintToString(text);
  }
}

TEST(TextNormalizerReference, TrimmedTextMatchesThePlainReading) {
  std::mt19937 rng(412);
  static const std::vector<std::string> ends = {"", " ", "\t", "\n", "\r\n", "  \n\t", "\x0b", "\x0c ",
                                                "\xC2\xA0", "\\t", "\n\n"};
  int trimmed = 0;
  vz::test::with_both_scans([&] {
    for (int k = 0; k < 20000; ++k) {
      const std::string middle = rng() % 2 ? random_text(rng, false) : "plain text/with a_b\nand lines\n\nend";
      const std::string text = ends[rng() % ends.size()] + middle + ends[rng() % ends.size()];
      const auto inner = vz::pipeline::normalizes_to_trimmed(text);
      if (!inner) continue;
      ++trimmed;
      ASSERT_EQ(std::string(*inner), reference::normalize(reference::decode_all_escapes(text)))
          << testing::PrintToString(text);
    }
  });
  EXPECT_GT(trimmed, 10000);
}

// The one-pass form (map and line trimming together, NFC only when a character needs it) against
// the steps one after the other, on texts of many lines: white space of every kind at line ends
// and at both ends, carriage returns, identifiers cut by line ends, characters the map replaces,
// characters NFC changes or composes, and invalid bytes.
TEST(TextNormalizerReference, OnePassMatchesTheSteps) {
  std::mt19937 rng(1212);
  static const std::vector<std::string> lines = {
      "    Indented prose line with words", "\tTab-led line\t", "trailing spaces  ", "", " ", "\r",
      "caf\xC3\xA9 au lait", "\xC3\xA9", "na\xC3\xAFve\xC2\xA0", "e\xCC\x81 composed", "\xCC\x81",
      "x/a_b", "/a_", "b", "/\xEF\xAC\x81_x", "a/b_\xEF\xAC\x81", "\xE2\x80\x94 dash \xE2\x80\x9Cquote\xE2\x80\x9D",
      "end\xE3\x80\x80", "\xE2\x80\x80\xE2\x80\x81", "ws\xE2\x80\xA8", "nel\xC2\x85", "\xE1\x9A\x80x",
      "\xE2\x81\x9F", "\xEF\xBF\xBD", "\xE6\x97\xA5\xE6\x9C\xAC", "\xED\x95\x9C\xEA\xB8\x80",
      "\xE1\x84\x80\xE1\x85\xA1", "\x0b\x0c", "a\\nb", "\xF0\x9F\x98\x80 \xE2\x80\xA6",
      // Starters that compose with what follows them, and what they compose with: Cyrillic I and a
      // breve, a Hangul LV syllable and a trailing jamo, kana and a voicing mark, Bengali vowel signs
      // (two starters that compose); characters NFC replaces (Angstrom sign, a compatibility
      // ideograph); prose of several scripts.
      "\xD0\x98", "\xCC\x86", "\xD0\x98\xCC\x86", "\xEA\xB0\x80", "\xE1\x86\xA8", "\xE3\x81\x8B", "\xE3\x82\x99",
      "\xE0\xA7\x87", "\xE0\xA6\xBE", "\xE2\x84\xAB", "\xEF\xA4\x80", "\xCE\xB1\xCC\x81",
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80", "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85",
      "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1", "\xF0\xA0\x80\x80\xF0\x9D\x85\x9E"};
  static const std::vector<std::string> breaks = {"\n", "\n", "\n\n", "\r\n", "\r", " \n", "\t\n"};
  int one_pass = 0;
  for (int k = 0; k < 20000; ++k) {
    std::string text;
    const int count = static_cast<int>(rng() % 12);
    for (int l = 0; l < count; ++l) {
      text += lines[rng() % lines.size()];
      if (rng() % 4 == 0) text += lines[rng() % lines.size()];
      text += breaks[rng() % breaks.size()];
    }
    if (rng() % 2) text = text.substr(0, rng() % (text.size() + 1));  // may cut a character: U+FFFD
    if (rng() % 20 == 0) text += "\xFF";
    const std::string lossy = reference::lossy(text);
    const std::string steps = vz::pipeline::detail::normalize_in_steps(
        lossy.size() <= vz::pipeline::kTextRepairLimit && vz::pipeline::repair_mojibake(lossy)
            ? *vz::pipeline::repair_mojibake(lossy) : lossy);
    ASSERT_EQ(normalize_text_block(text), steps) << testing::PrintToString(text);
    one_pass += lossy.find("\xCC\x81") == std::string::npos && lossy.find("\xE1\x84") == std::string::npos;
  }
  EXPECT_GT(one_pass, 5000);  // most texts take the one pass
}

// A long text (beyond the repair limit) with a few accented letters, as documents have it: one
// pass gives what the steps give, and a combining mark anywhere sends it through NFC.
TEST(TextNormalizerReference, LongProseMatchesTheSteps) {
  std::mt19937 rng(77);
  std::string text;
  while (text.size() < vz::pipeline::kTextRepairLimit + 4096) {
    text += rng() % 5 == 0 ? "\t" : rng() % 4 == 0 ? "    " : "";
    for (int w = 0; w < 12; ++w) text += rng() % 300 == 0 ? "d\xC3\xA9j\xC3\xA0 " : "word ";
    text += rng() % 3 == 0 ? "  \n" : "\n";
  }
  EXPECT_EQ(normalize_text_block(text), vz::pipeline::detail::normalize_in_steps(text));
  text.insert(text.size() / 2, "e\xCC\x81");
  const std::string nfc = normalize_text_block(text);
  EXPECT_EQ(nfc, vz::pipeline::detail::normalize_in_steps(text));
  EXPECT_EQ(nfc.find("e\xCC\x81"), std::string::npos);
}

// Texts longer than a stop step (runtime::kStopStep), which the steps go through a block at a time:
// the validity check with cuts moved to a character's first byte, the map's search for what it
// replaces, the search for identifiers, NFC in stretches of about a block at most. Words of two- and
// three-byte characters put the map's block ends inside characters; combining marks every few words
// make the whole text one stretch for NFC but for its cuts; invalid bytes, runs of continuation
// bytes and characters the map replaces lie at and just before the validity check's first cut.
TEST(TextNormalizerReference, TextsAcrossStopBlocksMatchThePlainReading) {
  constexpr std::size_t kStep = vz::runtime::kStopStep;
  std::mt19937 rng(20);
  static const std::vector<std::string> words = {
      "word", "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xD0\xBF\xD1\x80\xD0\xB8",
      "e\xCC\x81t\xC3\xA9", "\xCE\xB1\xCC\x81"};
  std::string prose;
  while (prose.size() < kStep + 65536) {
    for (int w = 0; w < 8; ++w) prose += words[rng() % words.size()] + " ";
    prose += rng() % 3 == 0 ? "  \n" : "\n";
  }
  const std::vector<std::string> at_cut = {"",         "\xE2\x80\x9C", "\xE6\x97\xA5", "\xF0\x9F\x98\x80",
                                           "\xE6\x97", "\x80\x80\x80\x80\x80", "\xFF", "/a_b"};
  for (const std::string& piece : at_cut) {
    for (const std::size_t back : {0, 1, 3}) {
      std::string text = prose;
      text.replace(kStep - back, piece.size(), piece);
      ASSERT_EQ(normalize_text_block(text), reference::normalize(text)) << testing::PrintToString(piece) << " " << back;
    }
  }
}

// The quick scan on texts long enough for its 64-byte blocks: one inserted piece anywhere (block
// edges included) decides, and "true" means the two steps give the text back.
TEST(TextNormalizerReference, QuickScanOfLongTextsMatchesTheSteps) {
  std::mt19937 rng(64);
  struct Insert {
    const char* piece;
    bool itself;
  };
  const std::vector<Insert> inserts = {
      {"\t", false}, {"\\", false}, {"\xC3\xA9", false}, {" \n", false}, {"/a_b", false}, {"\r", false},
      {"\x0c\n", false}, {"/ab", true}, {"\n\n", true}, {"\x0b", true}, {"/", true}, {"_", true}, {"", true}};
  std::string base;
  while (base.size() < 700) base += rng() % 7 == 0 ? "line\n" : "words ";
  base += "end";
  vz::test::with_both_scans([&] {
    for (int k = 0; k < 4000; ++k) {
      const Insert& ins = inserts[rng() % inserts.size()];
      std::string text = base;
      text.insert(1 + rng() % (text.size() - 2), std::string("x") + ins.piece + "y");
      EXPECT_EQ(vz::pipeline::normalizes_to_itself(text), ins.itself) << testing::PrintToString(text);
      if (vz::pipeline::normalizes_to_itself(text)) {
        ASSERT_EQ(reference::normalize(reference::decode_all_escapes(text)), text) << testing::PrintToString(text);
      }
    }
  });
}

// The fused call against the two calls in turn, with the length of the decoded text it reports.
void expect_fused_matches(const std::string& text) {
  std::size_t unescaped_size = 12345;
  const std::string fused = vz::pipeline::decode_escapes_and_normalize(text, &unescaped_size);
  const std::string decoded = decode_all_escapes(text);
  ASSERT_EQ(fused, normalize_text_block(decoded)) << testing::PrintToString(text);
  ASSERT_EQ(unescaped_size, decoded.size()) << testing::PrintToString(text);
}

// Texts of many lines that the escape passes change: escaped and plain white space of every kind,
// carriage returns, characters the map replaces (escaped too, so that they appear only once the
// passes ran), combining marks and Hangul jamo that NFC composes, Latin-1 characters the passes
// re-read, identifiers, and invalid bytes.
TEST(TextNormalizerReference, FusedCallMatchesTheTwoCalls) {
  std::mt19937 rng(2012);
  static const std::vector<std::string> pieces = {
      "    Indented prose line", "\\tescaped tab\\t", "trailing  ", " ", "\\u0020", "\\u00a0", "\xC2\xA0",
      "\\r", "\\r\\n", "\r", "\r\n", "\\n", "\n", "\\u2028", "\xE2\x80\xA8", "\\u3000", "\xE3\x80\x80",
      "\\u1680", "\\u205f", "\\u2009", "\xE2\x80\x80", "\\u0085", "\\x0b", "\\f", "\x0c", "\\u000b",
      "caf\xC3\xA9", "\\u00e9", "\\u00c3\\u00a9", "\xC3\x83\xC2\xA9", "e\xCC\x81", "e\\u0301", "\\u0301",
      "\\ufb01", "\xEF\xAC\x81", "\\ufb03", "\\ufb05", "\\u2026", "\\u201c", "\xE2\x80\x94", "\\u2010",
      "\\u1100\\u1161", "\xE1\x84\x80\xE1\x85\xA1", "\xED\x95\x9C", "\\ud55c", "\xE6\x97\xA5", "\\ud83d",
      "x/a_b", "/\\u0061_b", "\\/a_b", "/a\\u005fb", "\\\\", "\\\\u00e9", "\\\\\\\\n", "\\x", "\\u12",
      "\\", "\\\"", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "\\ufffd", "word ", "and ", "\t"};
  static const std::vector<std::string> invalid = {"\xFF", "\xE2\x82", "\xC3", "\x80", "\xED\xA0\x80", "\xF0\x9F"};
  int decoded_and_one_pass = 0;
  for (int k = 0; k < 20000; ++k) {
    std::string text;
    const int count = static_cast<int>(rng() % 30);
    for (int l = 0; l < count; ++l) {
      text += rng() % 40 == 0 ? invalid[rng() % invalid.size()] : pieces[rng() % pieces.size()];
    }
    ASSERT_NO_FATAL_FAILURE(expect_fused_matches(text));
    const std::string decoded = decode_all_escapes(text);
    decoded_and_one_pass += decoded != text && decoded.find("\xCC\x81") == std::string::npos &&
                            decoded.find("\xE1\x84") == std::string::npos;
  }
  // The earlier random texts too, which hold every escape kind and partial escapes.
  for (int k = 0; k < 20000; ++k) ASSERT_NO_FATAL_FAILURE(expect_fused_matches(random_text(rng, false)));
  EXPECT_GT(decoded_and_one_pass, 5000);  // most texts are normalised in the decoded buffer
}

// Texts beyond the repair limit, as documents have them, with the accented letters the passes turn
// into U+FFFD: a mark NFC composes anywhere (at the start, in the middle, last) gives the steps'
// result, and so does one that appears only once its escape is decoded.
TEST(TextNormalizerReference, FusedCallOnLongProseMatchesTheTwoCalls) {
  std::mt19937 rng(404);
  std::string prose;
  while (prose.size() < vz::pipeline::kTextRepairLimit + 4096) {
    prose += rng() % 5 == 0 ? "\\t" : rng() % 4 == 0 ? "    " : rng() % 3 == 0 ? "\t" : "";
    for (int w = 0; w < 12; ++w) {
      const unsigned r = rng() % 400;
      prose += r == 0 ? "d\xC3\xA9j\xC3\xA0 " : r == 1 ? "\xEF\xAC\x81ne " : r == 2 ? "\\u201cq\\u201d " : "word ";
    }
    prose += rng() % 3 == 0 ? "  \r\n" : rng() % 2 == 0 ? " \t\n" : "\n";
  }
  const std::vector<std::string> marks = {"", "e\xCC\x81", "e\\u0301", "\xE1\x84\x80\xE1\x85\xA1"};
  for (const std::string& mark : marks) {
    for (const std::size_t at : {std::size_t{0}, prose.size() / 2, prose.size()}) {
      std::string text = prose;
      text.insert(at, mark);
      ASSERT_NO_FATAL_FAILURE(expect_fused_matches(text));
    }
  }
  // A text the passes leave alone is normalised as it is.
  ASSERT_NO_FATAL_FAILURE(expect_fused_matches(std::string(vz::pipeline::kTextRepairLimit + 10, 'a') + "  \t\n"));
}

TEST_F(NormalizeRepairGuard, FaultInTheOwnedBufferKeepsTheUnrepairedText) {
  const std::string decoded = decode_all_escapes(" caf\xC3\x83\xC2\xA9\t\\n");
  sink_.records.clear();  // the passes' own records
  EXPECT_EQ(vz::pipeline::detail::normalize_owned_with(decoded, &faulting_repairer),
            vz::pipeline::detail::normalize_text_block_with(decoded, &faulting_repairer));
  ASSERT_EQ(sink_.records.size(), 2u);
  EXPECT_EQ(sink_.records[0].message, sink_.records[1].message);
  EXPECT_EQ(sink_.records[0].level, sink_.records[1].level);
}

TEST(TextNormalizerReference, NfcInPiecesMatchesTheWholeText) {
  std::mt19937 rng(30);
  const icu::Normalizer2* nfc = nullptr;
  UErrorCode ec = U_ZERO_ERROR;
  nfc = icu::Normalizer2::getNFCInstance(ec);
  for (int k = 0; k < 5000; ++k) {
    const std::string text = random_text(rng, true);
    std::string whole;
    nfc->normalize(icu::UnicodeString::fromUTF8(text), ec).toUTF8String(whole);
    for (std::size_t piece : {1, 2, 3, 5, 16}) {
      std::string cut = text;
      vz::pipeline::detail::to_nfc_in_pieces(cut, piece);
      ASSERT_EQ(cut, whole) << piece << " " << testing::PrintToString(text);
    }
  }
}

// NFC of a long text that ICU normalises only around the characters its quick check does not pass:
// the stretches between them, of every length around the one below which two are taken together,
// hold starters that compose with what follows (Cyrillic I, a Hangul LV syllable, kana), so that a
// cut in the wrong place shows.
TEST(TextNormalizerReference, NfcAroundMarksMatchesTheWholeText) {
  std::mt19937 rng(3099);
  static const std::vector<std::string> plain = {
      "a", " ", "\n", "\xD0\x98", "\xEA\xB0\x80", "\xE3\x81\x8B", "\xE6\x97\xA5", "\xD8\xB3", "\xC3\xA9",
      "\xF0\x9F\x98\x80", "\xE0\xA7\x87"};
  static const std::vector<std::string> marks = {
      "\xCC\x86", "\xCC\x81", "\xCC\xA3", "\xE1\x86\xA8", "\xE3\x82\x99", "\xE0\xA6\xBE", "\xE2\x84\xAB",
      "\xEF\xA4\x80", "\xD9\x91", "\xD9\x94", "\xE1\x85\xA1"};
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(ec);
  for (int k = 0; k < 300; ++k) {
    std::string text;
    while (text.size() < 4000) {
      const std::size_t gap = rng() % 3 == 0 ? rng() % 8 : 200 + rng() % 120;  // bytes, about
      for (std::size_t start = text.size(); text.size() - start < gap;) text += plain[rng() % plain.size()];
      for (std::size_t m = rng() % 3 + 1; m > 0; --m) text += marks[rng() % marks.size()];
    }
    std::string whole;
    nfc->normalize(icu::UnicodeString::fromUTF8(text), ec).toUTF8String(whole);
    std::string ours = text;
    vz::pipeline::detail::to_nfc_in_pieces(ours, std::size_t{1} << 30);
    ASSERT_EQ(ours, whole) << testing::PrintToString(text);
  }
}

// ------------------------------------------------------------------------------------------
// Long blocks, line by line

// What the line-wise form must give: the steps on the decoded text (no repair), its length, and
// nothing exactly when that is the text itself. With `pieces`, the same of the form cut into at
// most that many pieces of lines, normalised on threads of their own.
void expect_line_wise_matches(const std::string& text, std::size_t stretch_limit, std::size_t pieces = 0) {
  const std::string decoded = decode_all_escapes(text);
  const std::string expected = vz::pipeline::detail::normalize_in_steps(decoded);
  std::size_t unescaped_size = 12345;
  const auto got = pieces == 0 ? vz::pipeline::detail::normalize_line_wise(text, stretch_limit, &unescaped_size)
                               : vz::pipeline::detail::normalize_line_wise_in_pieces(text, pieces, stretch_limit,
                                                                                     &unescaped_size);
  const std::string what = std::to_string(stretch_limit) + " in " + std::to_string(pieces) + " " +
                           testing::PrintToString(text);
  ASSERT_EQ(got.value_or(text), expected) << what;
  ASSERT_EQ(got.has_value(), expected != text) << what;
  ASSERT_EQ(unescaped_size, decoded.size()) << what;
}

// Texts of many lines mixing plain ASCII lines (which the form handles as it reads them) with
// lines the steps must see: escapes of every kind, among them escapes at a line's end that read
// the line feed and the next line's first characters, and runs of backslashes that take several
// passes; Latin-1 characters the passes re-read; combining marks and jamo NFC composes; every
// white-space character at line ends and at both ends; carriage returns; ligatures and look-alike
// punctuation; identifiers; invalid bytes and texts cut inside a character. Stretches are cut at
// every length the form allows.
TEST(LineWiseNormalization, MatchesTheStepsOnTheDecodedText) {
  std::mt19937 rng(19);
  static const std::vector<std::string> plain = {
      "    Indented prose line with words", "\tTab-led line\t", "trailing spaces  ", "", " ", "\t", "x", "ab",
      "abcd", "x/a_b and /ab_ or a/b_c/d_e", "/a_", "b_c", "end.\x0b", "form\x0c", "mid\rline", "\r", "  \r  ",
      "plain words here"};
  static const std::vector<std::string> special = {
      "caf\xC3\xA9", "\xC3\x83\xC2\xA9", "\xC3\xA2\xC2\x82\xC2\xAC", "e\xCC\x81", "\xCC\x81", "\xE1\x84\x80",
      "\xE1\x85\xA1", "\xEF\xAC\x81ne", "\xEF\xAC\x85", "\xE2\x80\x94\xE2\x80\x9Cq\xE2\x80\x9D\xE2\x80\xA6",
      "\xC2\xA0", "\xC2\x85", "\xE3\x80\x80", "\xE2\x80\xA8", "\xE2\x80\x89", "\xE1\x9A\x80", "\xE2\x81\x9F",
      "\xE2\x80\x8B", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "/\xEF\xAC\x81_x",
      "\\", "\\u", "\\x", "\\x4", "\\u00", "\\u12", "\\n", "\\r\\n", "\\t", "\\\\", "\\\\n", "\\\\\\\\u0041",
      "\\u00e9", "\\u00c3\\u00a9", "\\u0301", "\\u1100\\u1161", "\\ufb01", "\\u2026", "\\u3000", "\\u0020",
      "\\u000a", "\\u005c", "\\u005cn", "\\x5c\\x6e", "\\/a_b", "/a\\u005fb", "\\ud83d", "\\\"q\\\"",
      "\xFF", "\xE2\x82", "\xC3", "\x80", "\xED\xA0\x80", "\xF0\x9F"};
  static const std::vector<std::string> breaks = {"\n", "\n", "\n", "\n\n", "\r\n", " \n", "\t\n", "\\\n"};
  for (int k = 0; k < 20000; ++k) {
    std::string text;
    const int lines = static_cast<int>(rng() % 14);
    for (int l = 0; l < lines; ++l) {
      const int parts = 1 + static_cast<int>(rng() % 3);
      for (int q = 0; q < parts; ++q) {
        text += rng() % 3 == 0 ? special[rng() % special.size()] : plain[rng() % plain.size()];
      }
      text += breaks[rng() % breaks.size()];
    }
    if (rng() % 3 == 0) text = text.substr(rng() % (text.size() + 1));
    if (rng() % 3 == 0) text = text.substr(0, rng() % (text.size() + 1));
    for (const std::size_t limit : {std::size_t{1}, std::size_t{40}, std::size_t{1} << 20}) {
      ASSERT_NO_FATAL_FAILURE(expect_line_wise_matches(text, limit));
    }
    ASSERT_NO_FATAL_FAILURE(expect_line_wise_matches(text, 40, 2 + k % 4));
  }
  // The random texts of the other tests, single lines mostly.
  for (int k = 0; k < 20000; ++k) {
    ASSERT_NO_FATAL_FAILURE(expect_line_wise_matches(random_text(rng, k % 2 == 0), 1 + rng() % 64));
  }
}

// Escapes next to the line feeds where a stretch may end: each text against the steps, whatever
// cuts the form makes.
TEST(LineWiseNormalization, EscapesReadingAcrossLineFeeds) {
  const std::vector<std::string> texts = {
      "a\\u\nb\ncd\nefgh\nplain\n",        // "\u" reads "\n", "b", "\n", "c": all stay
      "a\\u\n123\nxyz\n",                 // a short line cannot end the stretch
      "a\\u\n1\n\\nxx\n",                // nor can one that leaves the next backslash in reach
      "a\\x\n\\n\n",                      // "\x" reads the next line's backslash as it is
      "a\\x\nf\n",                        // "\x" reads "\n" and "f"
      "a\\u00\n\\u0041\nBBBB\nok  \n",   // reads "\n" and the next line's backslash as they are
      "\\\\\\\\u\n0041\nrest\n",          // the escape appears only in a later pass
      "\\u005c\nn line\n",                // a backslash made by a pass, then a line feed
      "x\\\n  indented\n",                // a backslash before a line feed stays
      "\\u00c3\n\\u00a9\nend\n",          // Latin-1 characters on two lines are not joined
      "\xC3\x83\n\xC2\xA9\n",
      "\\u0009\\u0020\n\\u3000x\n  \\u0020\n"};
  for (const std::string& text : texts) {
    for (const std::size_t limit : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      ASSERT_NO_FATAL_FAILURE(expect_line_wise_matches(text, limit));
      ASSERT_NO_FATAL_FAILURE(expect_line_wise_matches("lead line\n" + text + "tail line\n", limit));
      for (const std::size_t pieces : {2, 3, 8}) {
        ASSERT_NO_FATAL_FAILURE(expect_line_wise_matches(text + "tail line\n" + text, limit, pieces));
        ASSERT_NO_FATAL_FAILURE(
            expect_line_wise_matches("lead line\n" + text + "lead line\n" + text + " \n\t\n", limit, pieces));
      }
    }
  }
}

// Prose of `size` bytes or more as documents have it: indented and tab-led lines, trailing spaces,
// blank lines and an accented letter every `accent_every` words or so.
std::string long_prose(std::size_t size, unsigned accent_every, unsigned seed = 2026) {
  std::mt19937 rng(seed);
  std::string prose;
  while (prose.size() < size) {
    const char* leads[] = {"", "", "    ", "\t", "        "};
    const char* tails[] = {"", "", " ", "  ", "\t"};
    prose += leads[rng() % 5];
    for (int w = 0; w < 12; ++w) {
      const unsigned r = rng() % accent_every;
      prose += r == 0 ? "d\xC3\xA9j\xC3\xA0 " : r == 1 ? "na\xC3\xAFve " : r == 2 ? "\xE6\x97\xA5 " : "word ";
    }
    prose += tails[rng() % 5];
    prose += rng() % 10 == 0 ? "\n\n" : "\n";
  }
  return prose;
}

// Long prose (beyond the repair limit) through the block form against the fused call on the whole
// text: a few accented letters (or one on most lines), and one piece of each kind put at the start,
// in the middle and at the end, or at a stretch's edge.
TEST(LineWiseNormalization, LongBlocksMatchTheWholeText) {
  for (const unsigned accent_every : {500u, 10u}) {
    const std::string prose = long_prose(vz::pipeline::kTextRepairLimit + 8192, accent_every);
    const std::vector<std::string> pieces = {
        "", "e\xCC\x81", "\\u0301", "\\u", "\\\\\\\\n", "\xEF\xAC\x81", "\xE3\x80\x80 ", "  \n\t\n",
        "\\u00c3\\u00a9", "\r", "\xC2\xA0\n", "/a_b", "\xC3", "\xE2\x82"};
    for (const std::string& piece : pieces) {
      for (const std::size_t at : {std::size_t{0}, prose.size() / 3, prose.size() / 2 + 1, prose.size()}) {
        std::string text = prose;
        text.insert(at, piece);
        std::size_t block_size = 1, whole_size = 2;
        const auto block = vz::pipeline::decode_escapes_and_normalize_block(text, &block_size);
        const std::string whole = vz::pipeline::decode_escapes_and_normalize(text, &whole_size);
        ASSERT_EQ(block.value_or(text), whole) << accent_every << " " << testing::PrintToString(piece) << " at " << at;
        ASSERT_EQ(block.has_value(), whole != text) << accent_every << " " << testing::PrintToString(piece) << " at " << at;
        ASSERT_EQ(block_size, whole_size) << accent_every << " " << testing::PrintToString(piece) << " at " << at;
      }
    }
  }
}


// A block long enough to be cut into pieces gives what the block form gives (the text itself
// included), with a piece of each kind at the start, at a likely cut, inside a piece and at the
// end, with white space ending the text in a last piece of its own, and long stretches of lines
// no cut may fall behind. A block that is not UTF-8 is found so wherever its bad byte lies.
TEST(LineWiseNormalization, BlocksInPiecesMatchTheBlockForm) {
  const std::string prose = long_prose(9 << 20, 500);
  const std::vector<std::string> inserts = {"", "e\xCC\x81", "\\u0301\n\\u", "\\\\\\\\n", "\xE3\x80\x80 \n",
                                            "\xC2\xA0\n", "/a_b", "\r\n\r"};
  const std::size_t at_cut = prose.find('\n', prose.size() / 4) + 1;
  for (const std::string& insert : inserts) {
    for (const std::size_t at : {std::size_t{0}, at_cut, at_cut - 1, prose.size() / 2 + 7, prose.size()}) {
      std::string text = prose;
      text.insert(at, insert);
      std::size_t pieces_size = 1, block_size = 2;
      bool valid = false;
      const auto pieces = vz::pipeline::normalize_input_block(text, &pieces_size, &valid);
      const auto block = vz::pipeline::decode_escapes_and_normalize_block(text, &block_size);
      const std::string what = testing::PrintToString(insert) + " at " + std::to_string(at);
      ASSERT_TRUE(valid) << what;
      ASSERT_EQ(pieces.has_value(), block.has_value()) << what;
      if (block) ASSERT_TRUE(pieces->text == *block) << what;
      ASSERT_EQ(pieces_size, block_size) << what;
    }
  }
  const std::vector<std::string> texts = {
      prose + std::string(5 << 20, ' ') + "\n",                   // white space to the end
      prose + std::string(3 << 20, '\n') + " \t\n\xE3\x80\x80",  // the last piece all white space
      std::string(5 << 20, '\n') + prose,                         // and the first
      long_prose(5 << 20, 4),                                    // an accented letter on most lines
      [&] {  // non-Latin on every line: Cyrillic, Greek with a combining accent, CJK, Hangul jamo
        std::string t;
        while (t.size() < (6 << 20)) {
          t += "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82  \n\xCE\xB1\xCC\x81\xCE\xB2 \\u00e9\n";
          t += "\xE6\x97\xA5\xE6\x9C\xAC\xE3\x80\x80\n\xE1\x84\x80\xE1\x85\xA1 x\t\n";
        }
        return t;
      }(),
      std::string(5 << 20, 'x') + "\n" + prose.substr(0, 5 << 20),  // one long line
      [&] {  // escapes on most lines
        std::string t;
        while (t.size() < (6 << 20)) t += "\\u00e9 plain words \\\\n  \n\tab\n";
        return t;
      }()};
  for (const std::string& text : texts) {
    std::size_t pieces_size = 1, block_size = 2;
    bool valid = false;
    const auto pieces = vz::pipeline::normalize_input_block(text, &pieces_size, &valid);
    const auto block = vz::pipeline::decode_escapes_and_normalize_block(text, &block_size);
    ASSERT_TRUE(valid) << text.size();
    ASSERT_EQ(pieces.has_value(), block.has_value()) << text.size();
    if (block) ASSERT_TRUE(pieces->text == *block) << text.size();
    ASSERT_EQ(pieces_size, block_size) << text.size();
  }
  for (const std::size_t at : {std::size_t{0}, at_cut, prose.size() / 2, prose.size() - 1}) {
    for (const std::string bad : {"\xC3", "\xED\xA0\x80", "\x80"}) {
      std::string text = prose;
      text.insert(at, bad);
      bool valid = true;
      std::size_t size = 0;
      EXPECT_EQ(vz::pipeline::normalize_input_block(text, &size, &valid), std::nullopt) << at;
      EXPECT_FALSE(valid) << at;
    }
  }
}

// The cuts between pieces fall where the form over the whole text has nothing pending: small texts
// cut into many pieces, escapes and stretches reaching towards every cut.
TEST(LineWiseNormalization, PiecesAreCut) {
  std::mt19937 rng(77);
  // 3,000 texts of 4 to 43 lines from `line`, each normalised in pieces against the whole; most of
  // them must really be cut.
  const auto rounds = [&](const std::function<std::string()>& line) {
    std::size_t cut = 0;
    for (int k = 0; k < 3000; ++k) {
      std::string text;
      const int n = 4 + static_cast<int>(rng() % 40);
      for (int l = 0; l < n; ++l) text += line();
      const std::size_t pieces = 2 + rng() % 7;
      ASSERT_NO_FATAL_FAILURE(expect_line_wise_matches(text, 1 + rng() % 64, pieces));
      bool was_cut = false;
      (void)vz::pipeline::detail::normalize_line_wise_in_pieces(text, pieces, 64, nullptr, &was_cut);
      cut += was_cut ? 1 : 0;
    }
    EXPECT_GT(cut, 1000u);
  };
  const std::vector<std::string> lines = {"plain line", "\tab  ", "x", "", "  ", "\\u00", "e9 word", "\\u",
                                          "0041", "caf\xC3\xA9 ", "\\\\\\\\n", "abcd", "\r", "\xC3"};
  rounds([&] {
    std::string line = lines[rng() % lines.size()];
    return line + (rng() % 5 == 0 ? "\\\n" : "\n");
  });
  // Text without lines of plain ASCII, cut behind line feeds that quiet bytes come before: Cyrillic,
  // Greek, CJK and Hangul with escapes (some reading up to 18 bytes across line feeds), Latin-1
  // characters the passes re-read, combining marks at line starts, white space of every width.
  const std::vector<std::string> non_latin = {
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80",
      "\xCE\xB1\xCC\x81\xCE\xB2\xCE\xB3", "\xCC\x81\xCC\x81", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
      "\xE1\x84\x80", "\xE1\x85\xA1\xE1\x86\xA8", "\xC2\xAB\xD0\xB0\xC2\xBB", "\xC3\x83\xC2\xA9",
      "\\u", "\\u00", "\\u00e9", "\\x", "\\\\\\\\n", "\\\"", "\xE3\x80\x80", "\xE2\x80\x83 ",
      "  ", "\t", "\xEF\xAC\x81", "\xE2\x80\x94", "\\u\xD0\x96\xD0\x96\xD0\x96\xD0\x96",
      "\\u\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "/a_b"};
  rounds([&] {
    std::string line;
    const int parts = 1 + static_cast<int>(rng() % 6);
    for (int q = 0; q < parts; ++q) line += non_latin[rng() % non_latin.size()];
    return line + (rng() % 7 == 0 ? "\\\n" : rng() % 7 == 0 ? "\r\n" : "\n");
  });
}

// A long block that normalises to itself, non-ASCII letters included, gives nothing (no copy); one
// that only loses white space at its ends gives that text. So does one with non-ASCII text on
// every line, which is normalised whole.
TEST(LineWiseNormalization, LongBlocksThatStayGiveNothing) {
  for (const int every : {20, 1}) {
    std::string text;
    for (int line = 0; text.size() < vz::pipeline::kTextRepairLimit + 100; ++line) {
      text += line % every == 0 ? "plain line \xE6\x97\xA5\xE6\x9C\xAC and more\n" : "plain line of words\n";
    }
    text += "last";
    std::size_t size = 0;
    EXPECT_EQ(vz::pipeline::decode_escapes_and_normalize_block(text, &size), std::nullopt) << every;
    EXPECT_EQ(size, text.size());
    const auto trimmed = vz::pipeline::decode_escapes_and_normalize_block("  \n\t" + text + " \n ", &size);
    ASSERT_TRUE(trimmed.has_value());
    EXPECT_EQ(*trimmed, text) << every;
    EXPECT_EQ(size, text.size() + 7);
  }
}

// With the normaliser's debug records wanted, a long block gives the records of the whole text's
// escape passes, as the fused call does.
class LineWiseLogging : public WithLog {};

TEST_F(LineWiseLogging, RecordsOfTheWholeText) {
  std::string text;
  while (text.size() < vz::pipeline::kTextRepairLimit + 100) text += "line of words  \n\tcaf\xC3\xA9 \\\\n\n";
  (void)vz::pipeline::decode_escapes_and_normalize(text);
  const auto whole = sink_.records;
  sink_.records.clear();
  (void)vz::pipeline::decode_escapes_and_normalize_block(text);
  ASSERT_EQ(whole.size(), 2u);
  ASSERT_EQ(sink_.records.size(), whole.size());
  for (std::size_t k = 0; k < whole.size(); ++k) EXPECT_EQ(sink_.records[k].message, whole[k].message);
}

}  // namespace


// A line feed whose quiet bytes before it hold a letter an escape begun before them reads ("\t"
// becomes a tab): the text before such a line feed may normalise to white space alone, which the
// whole text trims at its start, so no cut may fall there.
TEST(LineWiseNormalization, NoCutWhereAnEscapeTurnsTheOnlyLetterToWhiteSpace) {
  const std::string lead = std::string(16, '\v') + "\\t" + std::string(21, '\v') + std::string(36, '\n');
  for (const std::string& tail : {std::string("\0\x0f\n\n]\nl\xE2\x84\xA2\n/?sg /VVVV C+au\n"),
                                   std::string("words after it\n") + std::string(40, 'x')}) {
    for (std::size_t pieces = 2; pieces <= 8; ++pieces) {
      ASSERT_NO_FATAL_FAILURE(expect_line_wise_matches(lead + tail, 2, pieces));
      ASSERT_NO_FATAL_FAILURE(expect_line_wise_matches(std::string(47, '\v') + std::string(7, '\n') + lead + tail, 2, pieces));
    }
  }
}
