#include "content_typer/charset.h"

#include <gtest/gtest.h>

using namespace vz::content_typer;
using namespace std::string_literals;

namespace {

CharsetDetection detect(const std::string& data, std::optional<std::string> hint = std::nullopt) {
  return detect_charset(data, hint);
}

TEST(Charset, DetectionOrder) {
  struct Case {
    std::string data;
    std::optional<std::string> hint;
    std::string charset;
    std::string text;
  };
  const Case cases[] = {
      {"", std::nullopt, "utf-8", ""},
      {"", "latin1", "utf-8", ""},
      {"a\0b"s, "UTF-8", "utf-8", "a\0b"s},  // the hint wins over the NUL test
      {"a\0b"s, std::nullopt, "binary", ""},
      {"caf\xE9", " ISO-8859-1 ", " iso-8859-1 ", "caf\xC3\xA9"},
      {"caf\xE9", "no-such-label", "iso-8859-1", "caf\xC3\xA9"},
      {"\xEF\xBB\xBF" "abc", std::nullopt, "utf-8", "abc"},
      {"\xFF\xFE" "a\0"s, std::nullopt, "utf-16le", "a"},
      {"\xFE\xFF\0a"s, std::nullopt, "utf-16be", "a"},
      {"%PDF", std::nullopt, "binary", ""},
      {"%PDF-1.7\n%\xE2\xE3\n1 0 obj", std::nullopt, "binary", ""},
      {"\x89PNG\r\n", std::nullopt, "binary", ""},
      {"\0"s, std::nullopt, "binary", ""},
      {"A", std::nullopt, "utf-8", "A"},
      // the hint's decoder switches on a mark, the name stays the caller's
      {"\xFF\xFE" "a\0"s, "Latin1", "latin1", "a"},
      // KOI8-R through the library's table
      {"\xC1\xC2", "koi8-r", "koi8-r", "\xD0\xB0\xD0\xB1"},
  };
  for (const Case& c : cases) {
    CharsetDetection got = detect(c.data, c.hint);
    EXPECT_EQ(got.charset, c.charset) << c.data;
    EXPECT_EQ(got.text_view(c.data), c.text) << c.data;
  }
}

TEST(Charset, Utf32MarkIsTextReadAsUtf8) {
  std::string data = "\0\0\xFE\xFF"s;
  for (int i = 0; i < 300; ++i) data += "\0\0\0a"s;
  CharsetDetection got = detect(data);
  EXPECT_EQ(got.charset, "utf-8");  // 2 replacements in 1202 characters
  EXPECT_TRUE(got.text_view(data).starts_with("\0\0\xEF\xBF\xBD\xEF\xBF\xBD\0\0\0a"s));
  EXPECT_EQ(detect(data.substr(0, 8)).charset, "iso-8859-1");  // 2 in 8
}

TEST(Charset, NulBytesPastTheFirstKibibyteDoNotMakeBinary) {
  std::string data(1024, 'x');
  data += '\0';
  EXPECT_EQ(detect(data).charset, "utf-8");
  data[1023] = '\0';
  EXPECT_EQ(detect(data).charset, "binary");
}

TEST(Charset, ReplacementShareDecidesBetweenUtf8AndWindows1252) {
  auto text_with_invalid = [](int invalid) {
    std::string s;
    for (int i = 0; i < 1000 - invalid; ++i) s += 'a';
    for (int i = 0; i < invalid; ++i) s.insert(static_cast<size_t>(i) * 50, "\xFF");
    return s;
  };
  CharsetDetection nine = detect(text_with_invalid(9));
  EXPECT_EQ(nine.charset, "utf-8");
  size_t replaced = 0;
  for (size_t at = nine.text.find("\xEF\xBF\xBD"); at != std::string::npos; at = nine.text.find("\xEF\xBF\xBD", at + 1)) {
    ++replaced;
  }
  EXPECT_EQ(replaced, 9u);
  EXPECT_EQ(detect(text_with_invalid(11)).charset, "iso-8859-1");
  // Lone 80 bytes read as the euro sign.
  CharsetDetection euro = detect("ab\x80" "cd\x80");
  EXPECT_EQ(euro.charset, "iso-8859-1");
  EXPECT_EQ(euro.text, "ab\xE2\x82\xAC" "cd\xE2\x82\xAC");
}

TEST(Charset, Utf8DecoderReplacesMaximalSubparts) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong: two bytes, two replacements
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", "\xEF\xBF\xBD"},                        // truncated sequence: one replacement
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\xE2\x82z", "a\xEF\xBF\xBDz"},
  };
  for (const auto& [in, want] : cases) {
    DecodeResult r = decode_without_bom(in, Encoding::Utf8);
    EXPECT_TRUE(r.had_errors);
    EXPECT_EQ(r.text, want);
  }
}

TEST(Charset, Utf16AndSingleByteDecoders) {
  DecodeResult pair = decode_without_bom("\x3D\xD8\x00\xDE"s, Encoding::Utf16Le);
  EXPECT_FALSE(pair.had_errors);
  EXPECT_EQ(pair.text, "\xF0\x9F\x98\x80");
  DecodeResult lone = decode_without_bom("\x00\xDC" "a"s, Encoding::Utf16Le);
  EXPECT_TRUE(lone.had_errors);
  EXPECT_EQ(lone.text, "\xEF\xBF\xBD\xEF\xBF\xBD");  // lone surrogate, then an odd byte
  // windows-1252 has no undefined byte: 81 reads as U+0081.
  DecodeResult w = decode_without_bom("\x81\x9F\xFF", Encoding::Windows1252);
  EXPECT_FALSE(w.had_errors);
  EXPECT_EQ(w.text, "\xC2\x81\xC5\xB8\xC3\xBF");
  // windows-1251: C0 is U+0410; 98 is undefined in the code page and reads as U+0098.
  DecodeResult cyr = decode_without_bom("\xC0\x98", Encoding::Windows1251);
  EXPECT_FALSE(cyr.had_errors);
  EXPECT_EQ(cyr.text, "\xD0\x90\xC2\x98");
  // windows-1253: D2 is undefined; windows-874 has no private-use bytes.
  EXPECT_TRUE(decode_without_bom("\xDB", Encoding::Windows874).had_errors);
  EXPECT_EQ(decode_without_bom("\xCA", Encoding::Windows1255).text, "\xD6\xBA");
  EXPECT_EQ(decode_without_bom("\xAA\xB6", Encoding::Iso8859_16).text, "\xC8\x98\xC2\xB6");
  DecodeResult greek = decode_without_bom("\xD2", Encoding::Windows1253);
  EXPECT_TRUE(greek.had_errors);
  EXPECT_EQ(decode_without_bom("\xAE\xBE", Encoding::Koi8U).text, "\xD1\x9E\xD0\x8E");
  EXPECT_EQ(decode_without_bom("\x80\xFF", Encoding::XUserDefined).text, "\xEF\x9E\x80\xEF\x9F\xBF");
  DecodeResult repl = decode_without_bom("abc", Encoding::Replacement);
  EXPECT_TRUE(repl.had_errors);
  EXPECT_EQ(repl.text, "\xEF\xBF\xBD");
  // Shift_JIS through the library: 82 A0 is HIRAGANA LETTER A.
  DecodeResult sjis = decode_without_bom("\x82\xA0", Encoding::ShiftJis);
  EXPECT_FALSE(sjis.had_errors);
  EXPECT_EQ(sjis.text, "\xE3\x81\x82");
}

// Where the library's tables differ from the Encoding Standard, the standard's reading holds.
TEST(Charset, MultiByteDecodersFollowTheStandardWhereTheLibraryDiffers) {
  struct Case {
    std::string bytes;
    Encoding encoding;
    std::string text;
  };
  const Case cases[] = {
      {"a\x80" "b", Encoding::Gbk, "a\xE2\x82\xAC" "b"},       // the euro sign
      {"\x80\x81\x40", Encoding::Gb18030, "\xE2\x82\xAC\xE4\xB8\x82"},
      {"a\x80" "b", Encoding::ShiftJis, "a\xC2\x80" "b"},       // U+0080
      {"\x88\x62\x88\x64", Encoding::Big5, "\xC3\x8A\xCC\x84\xC3\x8A\xCC\x8C"},
      {"\x88\xA3\x88\xA5", Encoding::Big5, "\xC3\xAA\xCC\x84\xC3\xAA\xCC\x8C"},
  };
  for (const Case& c : cases) {
    DecodeResult r = decode_without_bom(c.bytes, c.encoding);
    EXPECT_FALSE(r.had_errors) << c.text;
    EXPECT_EQ(r.text, c.text);
  }
  // Still malformed: 80 in Big5, FF in gb18030.
  EXPECT_TRUE(decode_without_bom("\x80", Encoding::Big5).had_errors);
  EXPECT_TRUE(decode_without_bom("\xFF", Encoding::Gb18030).had_errors);
  // Through detection the caller's label is kept.
  EXPECT_EQ(detect_charset("a\x80" "b", "gbk"s).charset, "gbk");
}

TEST(Charset, Labels) {
  EXPECT_EQ(encoding_for_label(" \tUTF8\n"), Encoding::Utf8);
  EXPECT_EQ(encoding_for_label("latin1"), Encoding::Windows1252);
  EXPECT_EQ(encoding_for_label("ISO-8859-9"), Encoding::Windows1254);
  EXPECT_EQ(encoding_for_label("utf-16"), Encoding::Utf16Le);
  EXPECT_EQ(encoding_for_label("iso-2022-kr"), Encoding::Replacement);
  EXPECT_EQ(encoding_for_label("gb2312"), Encoding::Gbk);
  EXPECT_FALSE(encoding_for_label("utf-32"));
  EXPECT_FALSE(encoding_for_label("utf 8"));
  EXPECT_FALSE(encoding_for_label(""));
  EXPECT_FALSE(encoding_for_label("\xC2\xA0utf-8"));  // only ASCII white space is trimmed
}

}  // namespace
