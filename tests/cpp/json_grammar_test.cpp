// The JSON grammar check: one document, whatever blocks it comes in, judged as a strict reader
// judges it (here nlohmann's, over ASCII text, where the two agree).
#include "pipeline/json_grammar.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

using vz::pipeline::JsonGrammarCheck;

namespace {

std::optional<std::uint64_t> check(const std::vector<std::string_view>& blocks) {
  JsonGrammarCheck c;
  for (auto b : blocks) c.feed(b);
  return c.finish();
}

// The verdict over the text whole, split at every place, and byte by byte must be the same.
std::optional<std::uint64_t> verdict(const std::string& text) {
  const auto whole = check({text});
  for (std::size_t at = 0; at <= text.size(); ++at) {
    const std::string_view t(text);
    EXPECT_EQ(check({t.substr(0, at), t.substr(at)}), whole) << "split at " << at << ": " << text;
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < text.size(); ++i) bytes.push_back(std::string_view(text).substr(i, 1));
  EXPECT_EQ(check(bytes), whole) << text;
  return whole;
}

}  // namespace

TEST(JsonGrammar, DocumentsAndWhereOthersStop) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> stop;
  };
  const std::vector<Case> cases = {
      {R"({"a": [1, -0.5e+3, true, false, null, "x\"\\\/\b\f\n\r\t\u00e9"], "b": {}} )", std::nullopt},
      {" \r\n\t[[], {}, \"\", 0, 12, 1E2]\n", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"7", std::nullopt},
      {R"({"note" "secret"})", 8},          // missing colon
      {R"({"note": "secret)", 16},          // unterminated string
      {R"({"a": "x"", "b": 1})", 9},        // stray quote
      {R"({"a": 1,})", 8},                  // trailing comma
      {R"([1 2])", 3},
      {R"({"a": 1} {"b": 2})", 9},          // a second document
      {R"({'a': 1})", 1},
      {R"([01])", 2},
      {R"([1.])", 3},
      {R"([-])", 2},
      {R"(["\x"])", 3},
      {R"(["\u12g4"])", 6},
      {"[\"a\tb\"]", 3},                    // a control byte in a string
      {R"([tru])", 4},
      {R"([nul)", 4},
      {R"({"a": [1})", 8},
      {"[[[", 3},
      {"\xEF\xBB[]", 2},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(c.text), c.stop) << c.text;

  // Long strings are read in words: what ends a run is found at every place in one.
  for (std::size_t p = 0; p < 20; ++p) {
    const std::string before = "[\"" + std::string(p, 'a'), after = std::string(20 - p, 'b') + "\"]";
    EXPECT_EQ(verdict(before + "\\\"" + after), std::nullopt);
    EXPECT_EQ(verdict(before + "\xC3\xA9\x7F" + after), std::nullopt);
    EXPECT_EQ(verdict(before + "\x1F" + after), p + 2);
    EXPECT_EQ(verdict(before + "\"" + after), p + 3);
  }

  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(check({deep}), std::nullopt);
  deep.pop_back();
  EXPECT_EQ(check({deep}), deep.size());
}

TEST(JsonGrammar, AgreesWithAStrictReaderOnRandomTexts) {
  const std::vector<std::string> pieces = {"{", "}", "[", "]", ",", ":", " ", "\"k\"", "\"v\\n\"", "\"", "1", "0",
                                           "-", ".5", "e3", "true", "nul", "null", "x", "\\u0041"};
  std::mt19937 rng(7);
  int documents = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 12) + 1;
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    const bool accepted = nlohmann::json::accept(text);
    documents += accepted;
    const std::string_view t(text);
    const std::size_t at = rng() % (text.size() + 1);
    EXPECT_EQ(!check({t.substr(0, at), t.substr(at)}).has_value(), accepted) << text;
  }
  EXPECT_GT(documents, 100);  // the table makes documents as well as broken texts
}
