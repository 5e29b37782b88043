#include "content_typer/text_scan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/runtime.h"
#include "common/utf8.h"
#include "both_scans.h"
#include "content_typer/charset.h"
#include "content_typer/decoders.h"
#include "content_typer/structured.h"
#include "content_typer/unwrap_loop.h"
#include "pipeline/text_normalizer.h"

using namespace vz::content_typer;
using vz::test::with_both_scans;

namespace {

// Every answer of the shortcut is what the normaliser gives; returns whether it answered.
bool shortcut_agrees(const std::string& text, std::string* why) {
  const auto trimmed = normalized_by_trimming(text);
  if (!trimmed) return false;
  const std::string full = vz::pipeline::normalize_text_block(text);
  if (*trimmed != full) *why = "shortcut differs from the normaliser";
  return true;
}

// Past the normaliser's repair limit, so that non-ASCII text takes the shortcut too.
std::string big(std::string_view head, std::string_view line, std::string_view tail) {
  std::string s(head);
  while (s.size() <= vz::pipeline::kTextRepairLimit) s += line;
  s += tail;
  return s;
}

constexpr std::string_view kLine = "caf\xC3\xA9 \xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE6\x97\xA5\xE6\x9C\xAC "
                                   "\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xB7 \xF0\x9F\x98\x80 a/b c_d e\\n\n";

TEST(NormalizedByTrimming, AnswersOnlyWhatTheNormaliserGives) {
  with_both_scans([&] {
    struct Case {
      std::string text;
      bool answered;  // whether the shortcut may answer at all
    };
    const std::vector<Case> cases = {
        {"", true},
        {"plain ascii", true},
        {"  \t\n plain ascii with ends \r\n \n", true},
        {"short non-ascii caf\xC3\xA9\n", false},  // under the repair limit
        {"a  \nb", false},                          // white space at a line end
        {"a\n\n\nb\n", true},                       // empty lines stay
        {"x/a_b", false},                           // identifier joined
        {"x/ab_c /a_ /_b", true},
        {"tab\tinside", false},
        {"cr\rinside", false},
        {big("", kLine, ""), true},
        {big(" \xE3\x80\x80\xC2\xA0\t", kLine, "\xE2\x80\x80 \xC2\x85\n\n"), true},  // Unicode white space at the ends
        {big("", kLine, "x\xC2\xA0y"), false},            // no-break space mapped
        {big("", kLine, "\xE2\x80\x99"), false},          // right quote mapped
        {big("", kLine, "\xEF\xAC\x81"), false},          // ligature mapped
        {big("", kLine, "e\xCC\x81"), false},             // composes in NFC
        {big("", kLine, "\xE2\x84\xAB"), false},          // Angstrom sign: NFC singleton
        {big("", kLine, "\xF0\x9D\x85\x9E"), false},      // musical note: excluded from composition
        {big("", kLine, "a\xE3\x80\x80\nb"), false},      // ideographic space at a line end
        {big("", kLine, "a\xC2\x85\nb"), false},          // next-line at a line end
        {big("", kLine, "\xE2\x80\x80\xE2\x80\x82"), true},  // en quad at the end: trimmed all the same
        {big("", "caf\xC3\xA9\r\n", ""), false},
        {big("", kLine, "/x_y"), false},
        {big("/a_b ", kLine, ""), false},  // at the very start of a long text
        {big("\xCE\x87", kLine, ""), false},
        {big("\xCE\xB1", kLine, "\xCE\xB1"), true},
    };
    for (const Case& c : cases) {
      std::string why;
      const bool answered = shortcut_agrees(c.text, &why);
      EXPECT_TRUE(why.empty()) << why << " for " << ::testing::PrintToString(c.text.substr(0, 60));
      EXPECT_EQ(answered, c.answered) << ::testing::PrintToString(c.text.substr(0, 60));
    }
  });
}

// Random texts of characters the shortcut must weigh (white space of every kind, mapped
// characters, combining marks, identifiers, line feeds) around plain ones: whenever it answers,
// the normaliser agrees.
TEST(NormalizedByTrimming, RandomTextsAgreeWithTheNormaliser) {
  with_both_scans([&] {
    const std::vector<std::string> pieces = {
        "a", "Z", "_", "/", "\n", "\n", " ", "\t", "\r", "\x0B", "\xC2\x85", "\xC2\xA0", "\xC3\xA9", "\xD0\xB8",
        "\xCC\x86", "\xE1\x9A\x80", "\xE2\x80\x83", "\xE2\x80\x93", "\xE2\x80\xA8", "\xE3\x80\x80", "\xE6\x97\xA5",
        "\xEF\xAC\x80", "\xEF\xAC\x85", "\xF0\x9F\x98\x80", "\xE1\x84\x80", "\xE1\x85\xA1", "\xCD\xB4", "\\",
        "/a_b", "\xCE\x87", "\xCE\xB1", "\xD2\x83", "\xD2\x91"};
    std::mt19937 rng(7);
    const std::string base = big("", kLine, "");
    int answered = 0;
    for (int round = 0; round < 400; ++round) {
      std::string head, tail;
      for (int k = rng() % 4; k > 0; --k) head += pieces[rng() % pieces.size()];
      for (int k = rng() % 4; k > 0; --k) tail += pieces[rng() % pieces.size()];
      std::string text = head + base + tail;
      // And a few pieces somewhere inside, at any offset in a 32-byte block (those that cut a
      // character are skipped below).
      for (int k = rng() % 3; k > 0; --k) text.insert(rng() % base.size(), pieces[rng() % pieces.size()]);
      if (!vz::utf8::is_valid(text)) continue;
      std::string why;
      answered += shortcut_agrees(text, &why);
      ASSERT_TRUE(why.empty()) << "round " << round;
    }
    EXPECT_GT(answered, 10);
  });
}

// ---- interruption points of the typer's passes over a whole body ----------------------------

constexpr size_t kBlock = vz::runtime::kStopStep;

std::string repeat(std::string_view piece, size_t at_least) {
  std::string s;
  s.reserve(at_least + piece.size());
  while (s.size() < at_least) s += piece;
  return s;
}

int g_points = 0;

// Where two long texts first differ (npos when they are the same), for a short failure message.
size_t first_difference(std::string_view a, std::string_view b) {
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return ia == a.end() && ib == b.end() ? std::string_view::npos : static_cast<size_t>(ia - a.begin());
}

// Every pass of the typer over a long body reaches an interruption point at least once per block
// of it (so that a signal is seen within a block's work wherever it comes), and the work of a call
// asked to stop ends in Stopped. Each case sends a body of 8 blocks through one pass.
TEST(LongPasses, ReachAnInterruptionPointEveryBlock) {
  constexpr size_t kSize = 8 * kBlock;
  std::string utf16 = "\xFF\xFE";
  for (char c : repeat("Der Fuchs springt. ", kSize / 2)) utf16 += {c, '\0'};
  struct Case {
    const char* pass;
    std::string body;
    std::function<void(const std::string&)> run;
  };
  const std::vector<Case> cases = {
      {"UTF-8 check", repeat("Der Fuchs springt \xC3\xBC" "ber den Hund. ", kSize),
       [](const std::string& b) { (void)detect_charset(b, std::nullopt); }},
      {"UTF-8 check of the caller's charset", repeat("caf\xC3\xA9 ", kSize),
       [](const std::string& b) { (void)detect_charset(b, "utf-8"); }},
      {"UTF-8 decode, replacements counted", repeat(std::string(200, 'a') + "\xFC", kSize),
       [](const std::string& b) { (void)detect_charset(b, std::nullopt); }},
      {"UTF-16", utf16, [](const std::string& b) { (void)detect_charset(b, std::nullopt); }},
      {"ISO-2022-JP", repeat("plain ASCII text ", kSize), [](const std::string& b) { (void)detect_charset(b, "iso-2022-jp"); }},
      {"base64 test", std::string(kSize, 'A'), [](const std::string& b) { (void)looks_like_base64(b); }},
      {"base64 layer", repeat("QUJD\r\n", kSize), [](const std::string& b) { (void)decode_base64_layer(b); }},
      {"format detection, one long line", repeat("ab:c=d ", kSize),
       [](const std::string& b) { (void)detect_structured_format(b); }},
      {"format detection, white space", std::string(kSize, ' '),
       [](const std::string& b) { (void)detect_structured_format(b); }},
      {"JSON nesting scan", "1 " + repeat("[x] ", kSize), [](const std::string& b) { (void)parse_json_text(b, 6, 3); }},
      {"XML check, white space", std::string(kSize, ' '), [](const std::string& b) { (void)xml_to_json(b, 6, 3); }},
      {"YAML plain scalar", repeat("a few plain words\n", kSize),
       [](const std::string& b) { (void)yaml_plain_scalar(b); }},
      {"YAML plain scalar, lines led by tabs", repeat("\ta few\tplain words\r\n", kSize),
       [](const std::string& b) { (void)yaml_plain_scalar(b); }},
      {"YAML reader", "\"" + repeat("quoted ", kSize) + "\"", [](const std::string& b) { (void)read_yaml(b); }},
      {"TOML reader", "k = \"" + repeat("quoted ", kSize) + "\"", [](const std::string& b) { (void)toml_to_json(b, 6, 3); }},
      {"document tags", "\"" + repeat("<b>x</b> ", kSize) + "<doc>y</doc>\"",
       [](const std::string& b) { (void)yaml_to_json(b, 6, 0); }},
      {"trimming shortcut", repeat("Der Fuchs springt \xC3\xBC" "ber den Hund.\n", kSize),
       [](const std::string& b) { (void)normalized_by_trimming(b); }},
  };
  vz::test::with_both_scans([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.pass);
      g_points = 0;
      {
        vz::runtime::PollScope poll([] { ++g_points; });
        c.run(c.body);
      }
      EXPECT_GE(g_points, static_cast<int>(c.body.size() / kBlock) - 1);
      auto stop = std::make_shared<std::atomic<bool>>(true);
      vz::runtime::Scope scope(stop);
      EXPECT_THROW(c.run(c.body), vz::runtime::Stopped);
    }
  });
}

// Passes that go a block at a time read what runs across a block's end as a whole pass does.
TEST(LongPasses, BlocksReadAsTheWholeText) {
  // Sequences, well-formed and not, with their first byte a few bytes before a block's end.
  const std::vector<std::string> sequences = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x82", "\xF0\x9F\x98",
                                              "\x80\x80\x80\x80\x80\x80", "\xED\xA0\x80", "\xFF"};
  for (const std::string& seq : sequences) {
    for (size_t before = 0; before <= 6; ++before) {
      std::string data(kBlock - before, 'a');
      data += seq;
      data += std::string(kBlock, 'b');
      SCOPED_TRACE(::testing::PrintToString(seq) + " " + std::to_string(before));
      const CharsetDetection d = detect_charset(data, std::nullopt);
      ASSERT_EQ(d.charset, "utf-8");
      std::string whole;
      vz::utf8::decode_lossy(data, whole);
      EXPECT_EQ(first_difference(d.text_view(data), whole), std::string_view::npos);
      EXPECT_EQ(d.text_is_data, vz::is_valid_utf8(data));
    }
  }
  // A surrogate pair across the end of a block of UTF-16 units.
  for (size_t units_before : {kBlock / 2 - 1, kBlock / 2, kBlock / 2 + 1}) {
    std::string data = "\xFF\xFE";
    for (size_t k = 0; k < units_before; ++k) data += {'a', '\0'};
    data += std::string("\x3D\xD8\x00\xDE", 4);  // U+1F600
    data += std::string("z\0", 2);
    const CharsetDetection d = detect_charset(data, std::nullopt);
    EXPECT_EQ(d.charset, "utf-16le");
    EXPECT_EQ(first_difference(d.text, std::string(units_before, 'a') + "\xF0\x9F\x98\x80z"), std::string_view::npos);
  }
  // White space at both ends of a long text, more than a block of it, ideographic spaces across
  // the blocks' ends.
  const std::string wide = repeat("\xE3\x80\x80", kBlock + 5);
  EXPECT_EQ(detect_structured_format(std::string(2 * kBlock, ' ') + "a: b\nc: d\n" + wide).kind, StructuredKind::Yaml);
  EXPECT_EQ(detect_structured_format(wide + " " + wide).kind, StructuredKind::None);
  EXPECT_EQ(detect_structured_format(wide + "<?xml version=\"1.0\"?><a/>").mime, "application/xml");
}

// Line feeds across the ends of the blocks the folding copies: both scans fold them alike.
TEST(LongPasses, YamlPlainScalarFoldsAcrossBlocks) {
  std::string text;
  for (int k = 0; text.size() < 3 * kBlock; ++k) text += (k % 5 == 0 ? "wordy words\n" : "plain words ");
  text += "end\n\n";
  std::optional<std::string> folded[2];
  int i = 0;
  vz::test::with_both_scans([&] { folded[i++] = yaml_plain_scalar(text); });
  ASSERT_TRUE(folded[0] && folded[1]);
  EXPECT_EQ(first_difference(*folded[0], *folded[1]), std::string_view::npos);
  std::string expected = text.substr(0, text.size() - 2);
  for (char& c : expected) {
    if (c == '\n') c = ' ';
  }
  EXPECT_EQ(first_difference(*folded[0], expected), std::string_view::npos);
}

// The YAML and TOML readers take a long text a block at a time: values across the blocks' ends
// read whole, and a TOML error far in names its line.
TEST(LongPasses, ReadersTakeTheTextInBlocks) {
  const std::string long_value = repeat("0123456789", 3 * kBlock);
  auto yaml = read_yaml("k: \"" + long_value + "\"\nz: 1\n");
  ASSERT_TRUE(yaml) << yaml.error();
  EXPECT_TRUE((*yaml)["k"] == long_value);
  EXPECT_EQ((*yaml)["z"], 1);
  auto toml = toml_to_json("k = \"" + long_value + "\"\nz = 1\n", 6, 3);
  ASSERT_TRUE(toml) << toml.error().message;
  ASSERT_EQ(toml->entries.size(), 1u);  // (the path "z" is shorter than 6)
  EXPECT_EQ(first_difference(toml->entries[0].second, long_value), std::string_view::npos);
  std::string lines;
  size_t line_count = 0;
  while (lines.size() < 2 * kBlock) lines += "key" + std::to_string(line_count++) + " = 1\n";
  auto bad = toml_to_json(lines + "broken line\n", 6, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().format, "toml");
  EXPECT_NE(bad.error().message.find(fmt::format("line {},", line_count + 1)), std::string::npos) << bad.error().message;
  EXPECT_NE(bad.error().message.find("broken line"), std::string::npos);
}

}  // namespace
