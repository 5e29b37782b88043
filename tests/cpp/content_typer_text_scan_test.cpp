#include "content_typer/text_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "both_scans.h"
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

}  // namespace
