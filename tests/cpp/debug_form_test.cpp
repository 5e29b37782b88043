#include "common/debug_form.h"

#include <gtest/gtest.h>

TEST(DebugForm, OptionalsPrintAsTheLogsShowThem) {
  EXPECT_EQ(vz::debug_form(std::optional<uint64_t>(192)), "Some(192)");
  EXPECT_EQ(vz::debug_form(std::optional<bool>(true)), "Some(true)");
  EXPECT_EQ(vz::debug_form(std::optional<std::string>("5432")), "Some(\"5432\")");
  EXPECT_EQ(vz::debug_form(std::optional<std::string>()), "None");
  EXPECT_EQ(vz::debug_form(std::optional<double>(0.48)), "Some(0.48)");
  EXPECT_EQ(vz::debug_form(std::optional<double>(1000.0)), "Some(1000.0)");
  EXPECT_EQ(vz::debug_form(std::optional<std::vector<std::string>>({"a", "b\"c"})), "Some([\"a\", \"b\\\"c\"])");
}

// Text from outside keeps everything but its control characters, which are escaped as quoted()
// escapes them: it cannot end a record's line or start a new one.
TEST(DebugForm, ControlCharactersOfOutsideTextAreEscaped) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain \"quoted\" \\ text, \u00e9", "plain \"quoted\" \\ text, \u00e9"},
      {"f.txt\rX-Inj: 1", "f.txt\\rX-Inj: 1"},
      {"a\nb\tc", "a\\nb\\tc"},
      {std::string("nul\0esc\x1b del\x7f", 13), "nul\\0esc\\u{1b} del\\u{7f}"},
      {"next line \u0085 csi \u009b", "next line \\u{85} csi \\u{9b}"},
      // The line and paragraph separators end a line for some readers: escaped in the same form.
      {"404 \u2028ERROR forged\u2029", "404 \\u{2028}ERROR forged\\u{2029}"},
      {"\u2028", "\\u{2028}"},
      {"\u2028\u0085\n", "\\u{2028}\\u{85}\\n"},
      // Their neighbours, and a separator cut short at the end, stay as they are.
      {"\u2027 \u202a \u202f \u00a0 \u00c2", "\u2027 \u202a \u202f \u00a0 \u00c2"},
      {"cut \xe2\x80", "cut \xe2\x80"},
      {"\r", "\\r"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vz::escape_controls(c.text), c.shown) << c.text;
  EXPECT_EQ(vz::quoted("a\rb\"\x01"), "\"a\\rb\\\"\\u{1}\"");
}
