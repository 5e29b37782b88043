#include "content_typer/charset.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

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
      // KOI8-R by its index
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
  // A leading surrogate cut short by the end, with or without a byte after it, is one error; one
  // followed by no trailing surrogate is an error and the unit after it is read.
  EXPECT_EQ(decode_without_bom("\x3D\xD8"s, Encoding::Utf16Le).text, "\xEF\xBF\xBD");
  EXPECT_EQ(decode_without_bom("\x3D\xD8\x41"s, Encoding::Utf16Le).text, "\xEF\xBF\xBD");
  EXPECT_EQ(decode_without_bom("\xD8\x3D\x00"s, Encoding::Utf16Be).text, "\xEF\xBF\xBD");
  EXPECT_EQ(decode_without_bom("\x3D\xD8\x41\x00\x42"s, Encoding::Utf16Le).text, "\xEF\xBF\xBD" "A\xEF\xBF\xBD");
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
  // Shift_JIS: 82 A0 is HIRAGANA LETTER A.
  DecodeResult sjis = decode_without_bom("\x82\xA0", Encoding::ShiftJis);
  EXPECT_FALSE(sjis.had_errors);
  EXPECT_EQ(sjis.text, "\xE3\x81\x82");
}

// Readings of the Encoding Standard that other converters differ on, and its error handling: a
// lead byte with a trail it cannot pair with is one U+FFFD, and an ASCII trail is read again.
TEST(Charset, MultiByteDecodersFollowTheStandard) {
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
      {"\x87\xA4", Encoding::Big5, "\xE9\xBE\x97"},                 // U+9F97
      {"\xA3\xA0", Encoding::Gb18030, "\xE3\x80\x80"},              // U+3000, not private use
      {"\xA6\xD9", Encoding::Gbk, "\xEF\xB8\x90"},                  // U+FE10
      {"\x1A\x1C\x7F", Encoding::ShiftJis, "\x1A\x1C\x7F"},           // ASCII stays ASCII
      {"\x81\x30\x81\x30", Encoding::Gb18030, "\xC2\x80"},           // four bytes: U+0080
      {"\x84\x31\xA4\x39", Encoding::Gb18030, "\xEF\xBF\xBF"},      // the last BMP pointer
      {"\x90\x30\x81\x30", Encoding::Gb18030, "\xF0\x90\x80\x80"},  // U+10000
      {"\xE3\x32\x9A\x35", Encoding::Gb18030, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\x8F\xB0\xA1", Encoding::EucJp, "\xE4\xB8\x82"},             // JIS X 0212: U+4E02
      {"\x8E\xA1", Encoding::EucJp, "\xEF\xBD\xA1"},                  // halfwidth katakana
      {"\xF0\x40", Encoding::ShiftJis, "\xEE\x80\x80"},               // user-defined: U+E000
  };
  for (const Case& c : cases) {
    DecodeResult r = decode_without_bom(c.bytes, c.encoding);
    EXPECT_FALSE(r.had_errors) << c.text;
    EXPECT_EQ(r.text, c.text);
  }
  const std::string fffd = "\xEF\xBF\xBD";
  const Case errors[] = {
      {"\x81" "a", Encoding::Big5, fffd + "a"},                 // ASCII trail read again
      {"\x81\x80" "a", Encoding::Big5, fffd + "a"},            // other trail taken with the lead
      {"\xB0", Encoding::EucKr, fffd},                          // lead at the end
      {"\xC9\xA1z", Encoding::EucKr, fffd + "z"},              // user-defined lead: no index entry
      {"\x80\xFF", Encoding::EucKr, fffd + fffd},
      {"\x8D" "a", Encoding::EucJp, fffd + "a"},                // no C1 controls
      {"\x8F\xA1\xA1z", Encoding::EucJp, fffd + "z"},
      {"\x8F\xA1" "a", Encoding::EucJp, fffd + "a"},
      {"\x8F\xA1", Encoding::EucJp, fffd},
      {"\x81\x30", Encoding::Gb18030, fffd},                   // a four-byte sequence cut short
      {"\x81\x30\x81", Encoding::Gb18030, fffd},
      {"\x81\x30" "a", Encoding::Gb18030, fffd + "0a"},        // the bytes after the first read again
      {"\x81\x30\x81\x7F", Encoding::Gb18030, fffd + "0" + fffd + "\x7F"},
      {"\x84\x31\xA5\x30", Encoding::Gb18030, fffd},         // past the BMP ranges
      {"\xE3\x32\x9A\x36", Encoding::Gb18030, fffd},         // past U+10FFFF
      {"\xFF" "a", Encoding::Gb18030, fffd + "a"},
      {"\x82" "0", Encoding::ShiftJis, fffd + "0"},
      {"\xA0\xFD", Encoding::ShiftJis, fffd + fffd},
  };
  for (const Case& c : errors) {
    DecodeResult r = decode_without_bom(c.bytes, c.encoding);
    EXPECT_TRUE(r.had_errors) << c.bytes;
    EXPECT_EQ(r.text, c.text) << c.bytes;
  }
  // Still malformed: 80 in Big5, FF in gb18030.
  EXPECT_TRUE(decode_without_bom("\x80", Encoding::Big5).had_errors);
  EXPECT_TRUE(decode_without_bom("\xFF", Encoding::Gb18030).had_errors);
  // Through detection the caller's label is kept.
  EXPECT_EQ(detect_charset("a\x80" "b", "gbk"s).charset, "gbk");
}

// ISO-2022-JP's escape sequences: each switches the state; two in a row, an unknown one or one cut
// short is an error, and the bytes of an unknown one are read again in the state before it.
TEST(Charset, Iso2022JpEscapes) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"a\x1B$B\x30\x21\x1B(Bz", "a\xE4\xBA\x9Cz"},             // JIS X 0208, back to ASCII
      {"\x1B(J\\~", "\xC2\xA5\xE2\x80\xBE"},                    // Roman: yen sign, overline
      {"\x1B(I\x21\x5F\x60", "\xEF\xBD\xA1\xEF\xBE\x9F" + fffd},  // katakana
      {"\x1B(B\x1B(Jx", fffd + "x"},                            // two escapes in a row
      {"\x1B(B", ""},
      {"\x1B$", fffd + "$"},                                      // cut short at the end
      {"\x1B", fffd},
      {"\x1B(Xy", fffd + "(Xy"},                                  // unknown: read again
      {"\x1B$B\x1B(Xy", fffd + fffd + fffd},                       // ... in the state before it
      {"\x1B$B\x30\x1B(Bz", fffd + "z"},                          // escape in place of a trail
      {"\x1B$B\x30", fffd},                                        // trail missing at the end
      {"\x1B$B\x30\x0A", fffd},                                   // a trail out of range is taken
      {"\x0E\x0F\x80", fffd + fffd + fffd},
  };
  for (const auto& [in, want] : cases) {
    DecodeResult r = decode_without_bom(in, Encoding::Iso2022Jp);
    EXPECT_EQ(r.text, want) << in;
    EXPECT_EQ(r.had_errors, want.find(fffd) != std::string::npos) << in;
  }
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

// ---- every byte and every pair, against the Encoding Standard's own files ----------------------
//
// The expectations come from the index files and the label table carried in third_party/encoding/,
// read here, and from the Standard's decoder steps written out for one- and two-byte inputs.

const std::string kFffd = "\xEF\xBF\xBD";

// An index file: pointer -> code point.
std::map<uint32_t, char32_t> read_index(const std::string& name) {
  std::ifstream f(std::string(VZ_ENCODING_DIR) + "/index-" + name + ".txt");
  EXPECT_TRUE(f.good()) << name;
  std::map<uint32_t, char32_t> index;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string pointer, code_point;
    std::getline(fields >> std::ws, pointer, '\t');
    std::getline(fields, code_point, '\t');
    index[static_cast<uint32_t>(std::stoul(pointer))] = static_cast<char32_t>(std::stoul(code_point, nullptr, 16));
  }
  EXPECT_FALSE(index.empty()) << name;
  return index;
}

std::string utf8_of(std::u32string_view cps) {
  std::string out;
  for (char32_t cp : cps) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Counts the inputs whose decoding differs from the expected text (U+FFFD in it exactly when an
// error is reported), reporting the first few.
class Mismatches {
 public:
  explicit Mismatches(Encoding e) : encoding_(e) {}
  void check(const std::string& bytes, const std::string& want) {
    const DecodeResult r = decode_without_bom(bytes, encoding_);
    const bool error = want.find(kFffd) != std::string::npos;
    if (r.text == want && r.had_errors == error) return;
    if (++count_ <= 8) ADD_FAILURE() << hex(bytes) << ": got " << hex(r.text) << ", want " << hex(want);
  }
  size_t count() const { return count_; }

 private:
  Encoding encoding_;
  size_t count_ = 0;
};

// A two-byte encoding in the Standard's terms: which bytes lead, what a byte that does not lead
// reads as, what a lead and trail read as (none: no code point), and which lead and trail begin a
// longer sequence. A lead whose trail does not pair is U+FFFD, the trail read again if ASCII.
struct PairModel {
  Encoding encoding;
  std::function<bool(unsigned)> is_lead;
  std::function<std::u32string(unsigned)> single;
  std::function<std::optional<std::u32string>(unsigned, unsigned)> pair;
  std::function<bool(unsigned, unsigned)> longer = [](unsigned, unsigned) { return false; };
};

void check_every_byte_and_pair(const PairModel& m) {
  auto one = [&](unsigned b) { return m.is_lead(b) ? kFffd : utf8_of(m.single(b)); };
  Mismatches bad(m.encoding);
  for (unsigned b = 0; b < 256; ++b) bad.check(std::string(1, static_cast<char>(b)), one(b));
  for (unsigned l = 0; l < 256; ++l) {
    for (unsigned t = 0; t < 256; ++t) {
      std::string want;
      if (!m.is_lead(l)) {
        want = one(l) + one(t);
      } else if (m.longer(l, t)) {
        want = kFffd;  // cut short by the end
      } else if (auto cps = m.pair(l, t)) {
        want = utf8_of(*cps);
      } else {
        want = kFffd + (t < 0x80 ? std::string(1, static_cast<char>(t)) : "");
      }
      bad.check({static_cast<char>(l), static_cast<char>(t)}, want);
    }
  }
  EXPECT_EQ(bad.count(), 0u);
}

std::u32string ascii_or_error(unsigned b) { return b < 0x80 ? std::u32string(1, b) : U"\uFFFD"; }

std::optional<std::u32string> lookup(const std::map<uint32_t, char32_t>& index, uint32_t pointer) {
  auto it = index.find(pointer);
  if (it == index.end()) return std::nullopt;
  return std::u32string(1, it->second);
}

bool within(unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; }

PairModel gb18030_model(Encoding e) {
  static const auto index = read_index("gb18030");
  return {e, [](unsigned b) { return within(b, 0x81, 0xFE); },
          [](unsigned b) { return b == 0x80 ? U"\u20AC" : ascii_or_error(b); },
          [](unsigned l, unsigned t) -> std::optional<std::u32string> {
            if (!within(t, 0x40, 0x7E) && !within(t, 0x80, 0xFE)) return std::nullopt;
            return lookup(index, (l - 0x81) * 190 + t - (t < 0x7F ? 0x40 : 0x41));
          },
          [](unsigned, unsigned t) { return within(t, 0x30, 0x39); }};
}

TEST(CharsetIndexes, Gb18030EveryByteAndPair) { check_every_byte_and_pair(gb18030_model(Encoding::Gb18030)); }
TEST(CharsetIndexes, GbkEveryByteAndPair) { check_every_byte_and_pair(gb18030_model(Encoding::Gbk)); }

// Every four-byte sequence of gb18030 (first byte 81-FE, then 30-39, 81-FE, 30-39), by the
// ranges index.
TEST(CharsetIndexes, Gb18030EveryFourByteSequence) {
  const auto ranges = read_index("gb18030-ranges");
  auto code_point = [&](uint32_t pointer) -> std::optional<char32_t> {
    if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return std::nullopt;
    if (pointer == 7457) return U'\uE7C7';
    auto it = std::prev(ranges.upper_bound(pointer));
    return it->second + (pointer - it->first);
  };
  Mismatches bad(Encoding::Gb18030);
  for (unsigned b1 = 0x81; b1 <= 0xFE; ++b1) {
    // One input per first byte: every sequence is read whole, mapped or not.
    std::string bytes, want;
    for (unsigned b2 = 0x30; b2 <= 0x39; ++b2) {
      for (unsigned b3 = 0x81; b3 <= 0xFE; ++b3) {
        for (unsigned b4 = 0x30; b4 <= 0x39; ++b4) {
          bytes += {static_cast<char>(b1), static_cast<char>(b2), static_cast<char>(b3), static_cast<char>(b4)};
          const auto cp = code_point((b1 - 0x81) * 12600 + (b2 - 0x30) * 1260 + (b3 - 0x81) * 10 + b4 - 0x30);
          want += cp ? utf8_of(std::u32string(1, *cp)) : kFffd;
        }
      }
    }
    bad.check(bytes, want);
  }
  EXPECT_EQ(bad.count(), 0u);
}

TEST(CharsetIndexes, Big5EveryByteAndPair) {
  static const auto index = read_index("big5");
  check_every_byte_and_pair(
      {Encoding::Big5, [](unsigned b) { return within(b, 0x81, 0xFE); }, ascii_or_error,
       [](unsigned l, unsigned t) -> std::optional<std::u32string> {
         if (!within(t, 0x40, 0x7E) && !within(t, 0xA1, 0xFE)) return std::nullopt;
         const uint32_t pointer = (l - 0x81) * 157 + t - (t < 0x7F ? 0x40 : 0x62);
         if (pointer == 1133) return U"\u00CA\u0304";
         if (pointer == 1135) return U"\u00CA\u030C";
         if (pointer == 1164) return U"\u00EA\u0304";
         if (pointer == 1166) return U"\u00EA\u030C";
         return lookup(index, pointer);
       }});
}

TEST(CharsetIndexes, EucJpEveryByteAndPair) {
  static const auto index = read_index("jis0208");
  check_every_byte_and_pair(
      {Encoding::EucJp, [](unsigned b) { return b == 0x8E || b == 0x8F || within(b, 0xA1, 0xFE); }, ascii_or_error,
       [](unsigned l, unsigned t) -> std::optional<std::u32string> {
         if (l == 0x8E && within(t, 0xA1, 0xDF)) return std::u32string(1, 0xFF61 - 0xA1 + t);
         if (!within(l, 0xA1, 0xFE) || !within(t, 0xA1, 0xFE)) return std::nullopt;
         return lookup(index, (l - 0xA1) * 94 + t - 0xA1);
       },
       [](unsigned l, unsigned t) { return l == 0x8F && within(t, 0xA1, 0xFE); }});
}

// Every 8F lead lead2 trail triple (JIS X 0212).
TEST(CharsetIndexes, EucJpEveryJis0212Triple) {
  const auto index = read_index("jis0212");
  Mismatches bad(Encoding::EucJp);
  for (unsigned l = 0xA1; l <= 0xFE; ++l) {
    for (unsigned t = 0; t < 256; ++t) {
      std::optional<std::u32string> cp;
      if (within(t, 0xA1, 0xFE)) cp = lookup(index, (l - 0xA1) * 94 + t - 0xA1);
      const std::string want = cp ? utf8_of(*cp) : kFffd + (t < 0x80 ? std::string(1, static_cast<char>(t)) : "");
      bad.check({'\x8F', static_cast<char>(l), static_cast<char>(t)}, want);
    }
  }
  EXPECT_EQ(bad.count(), 0u);
}

TEST(CharsetIndexes, ShiftJisEveryByteAndPair) {
  static const auto index = read_index("jis0208");
  check_every_byte_and_pair(
      {Encoding::ShiftJis, [](unsigned b) { return within(b, 0x81, 0x9F) || within(b, 0xE0, 0xFC); },
       [](unsigned b) -> std::u32string {
         if (b <= 0x80) return std::u32string(1, b);
         if (within(b, 0xA1, 0xDF)) return std::u32string(1, 0xFF61 - 0xA1 + b);
         return U"\uFFFD";
       },
       [](unsigned l, unsigned t) -> std::optional<std::u32string> {
         if (!within(t, 0x40, 0x7E) && !within(t, 0x80, 0xFC)) return std::nullopt;
         const uint32_t pointer = (l - (l < 0xA0 ? 0x81 : 0xC1)) * 188 + t - (t < 0x7F ? 0x40 : 0x41);
         if (within(pointer, 8836, 10715)) return std::u32string(1, 0xE000 - 8836 + pointer);
         return lookup(index, pointer);
       }});
}

TEST(CharsetIndexes, EucKrEveryByteAndPair) {
  static const auto index = read_index("euc-kr");
  check_every_byte_and_pair({Encoding::EucKr, [](unsigned b) { return within(b, 0x81, 0xFE); }, ascii_or_error,
                             [](unsigned l, unsigned t) -> std::optional<std::u32string> {
                               if (!within(t, 0x41, 0xFE)) return std::nullopt;
                               return lookup(index, (l - 0x81) * 190 + t - 0x41);
                             }});
}

// ISO-2022-JP: every byte in each state an escape sequence selects, and every pair of JIS X 0208.
TEST(CharsetIndexes, Iso2022JpEveryByteAndPair) {
  const auto index = read_index("jis0208");
  Mismatches bad(Encoding::Iso2022Jp);
  const std::string escapes[] = {"", "\x1B(B", "\x1B(J", "\x1B(I", "\x1B$@", "\x1B$B"};
  for (const std::string& escape : escapes) {
    for (unsigned b = 0; b < 256; ++b) {
      if (b == 0x1B) continue;  // an escape sequence cut short: see Iso2022JpEscapes
      std::u32string want = U"\uFFFD";
      if (escape.starts_with("\x1B$")) {
        // a lone lead byte, or a byte that cannot lead: an error either way
      } else if (escape == "\x1B(I") {
        if (within(b, 0x21, 0x5F)) want = std::u32string(1, 0xFF61 - 0x21 + b);
      } else if (b < 0x80 && b != 0x0E && b != 0x0F) {
        want = std::u32string(1, b);
        if (escape == "\x1B(J" && b == 0x5C) want = U"\u00A5";
        if (escape == "\x1B(J" && b == 0x7E) want = U"\u203E";
      }
      bad.check(escape + static_cast<char>(b), utf8_of(want));
    }
  }
  for (unsigned l = 0x21; l <= 0x7E; ++l) {
    for (unsigned t = 0x21; t <= 0x7E; ++t) {
      const auto cps = lookup(index, (l - 0x21) * 94 + t - 0x21);
      bad.check(std::string("\x1B$B") + static_cast<char>(l) + static_cast<char>(t), cps ? utf8_of(*cps) : kFffd);
    }
  }
  EXPECT_EQ(bad.count(), 0u);
}

// Every byte of every single-byte encoding against its index (no entry: an error).
TEST(CharsetIndexes, SingleByteEveryByte) {
  const std::pair<Encoding, const char*> encodings[] = {
      {Encoding::Ibm866, "ibm866"}, {Encoding::Iso8859_2, "iso-8859-2"}, {Encoding::Iso8859_3, "iso-8859-3"},
      {Encoding::Iso8859_4, "iso-8859-4"}, {Encoding::Iso8859_5, "iso-8859-5"}, {Encoding::Iso8859_6, "iso-8859-6"},
      {Encoding::Iso8859_7, "iso-8859-7"}, {Encoding::Iso8859_8, "iso-8859-8"}, {Encoding::Iso8859_8I, "iso-8859-8"},
      {Encoding::Iso8859_10, "iso-8859-10"}, {Encoding::Iso8859_13, "iso-8859-13"},
      {Encoding::Iso8859_14, "iso-8859-14"}, {Encoding::Iso8859_15, "iso-8859-15"},
      {Encoding::Iso8859_16, "iso-8859-16"}, {Encoding::Koi8R, "koi8-r"}, {Encoding::Koi8U, "koi8-u"},
      {Encoding::Macintosh, "macintosh"}, {Encoding::Windows874, "windows-874"},
      {Encoding::Windows1250, "windows-1250"}, {Encoding::Windows1251, "windows-1251"},
      {Encoding::Windows1252, "windows-1252"}, {Encoding::Windows1253, "windows-1253"},
      {Encoding::Windows1254, "windows-1254"}, {Encoding::Windows1255, "windows-1255"},
      {Encoding::Windows1256, "windows-1256"}, {Encoding::Windows1257, "windows-1257"},
      {Encoding::Windows1258, "windows-1258"}, {Encoding::XMacCyrillic, "x-mac-cyrillic"},
  };
  for (const auto& [encoding, name] : encodings) {
    SCOPED_TRACE(name);
    const auto index = read_index(name);
    Mismatches bad(encoding);
    std::string all, want;  // every byte at once too: no byte depends on the one before it
    for (unsigned b = 0; b < 256; ++b) {
      const auto cp = b < 0x80 ? std::optional<std::u32string>(std::u32string(1, b)) : lookup(index, b - 0x80);
      const std::string one = cp ? utf8_of(*cp) : kFffd;
      bad.check(std::string(1, static_cast<char>(b)), one);
      all += static_cast<char>(b);
      want += one;
    }
    bad.check(all, want);
    EXPECT_EQ(bad.count(), 0u);
  }
}

// Every label of the label table finds its encoding, in any case of its ASCII letters and with
// ASCII white space around it.
TEST(CharsetIndexes, EveryLabel) {
  const std::map<std::string, Encoding> by_name = {
      {"UTF-8", Encoding::Utf8}, {"IBM866", Encoding::Ibm866}, {"ISO-8859-2", Encoding::Iso8859_2},
      {"ISO-8859-3", Encoding::Iso8859_3}, {"ISO-8859-4", Encoding::Iso8859_4}, {"ISO-8859-5", Encoding::Iso8859_5},
      {"ISO-8859-6", Encoding::Iso8859_6}, {"ISO-8859-7", Encoding::Iso8859_7}, {"ISO-8859-8", Encoding::Iso8859_8},
      {"ISO-8859-8-I", Encoding::Iso8859_8I}, {"ISO-8859-10", Encoding::Iso8859_10},
      {"ISO-8859-13", Encoding::Iso8859_13}, {"ISO-8859-14", Encoding::Iso8859_14},
      {"ISO-8859-15", Encoding::Iso8859_15}, {"ISO-8859-16", Encoding::Iso8859_16}, {"KOI8-R", Encoding::Koi8R},
      {"KOI8-U", Encoding::Koi8U}, {"macintosh", Encoding::Macintosh}, {"windows-874", Encoding::Windows874},
      {"windows-1250", Encoding::Windows1250}, {"windows-1251", Encoding::Windows1251},
      {"windows-1252", Encoding::Windows1252}, {"windows-1253", Encoding::Windows1253},
      {"windows-1254", Encoding::Windows1254}, {"windows-1255", Encoding::Windows1255},
      {"windows-1256", Encoding::Windows1256}, {"windows-1257", Encoding::Windows1257},
      {"windows-1258", Encoding::Windows1258}, {"x-mac-cyrillic", Encoding::XMacCyrillic}, {"GBK", Encoding::Gbk},
      {"gb18030", Encoding::Gb18030}, {"Big5", Encoding::Big5}, {"EUC-JP", Encoding::EucJp},
      {"ISO-2022-JP", Encoding::Iso2022Jp}, {"Shift_JIS", Encoding::ShiftJis}, {"EUC-KR", Encoding::EucKr},
      {"replacement", Encoding::Replacement}, {"UTF-16BE", Encoding::Utf16Be}, {"UTF-16LE", Encoding::Utf16Le},
      {"x-user-defined", Encoding::XUserDefined},
  };
  std::ifstream f(std::string(VZ_ENCODING_DIR) + "/encodings.json");
  const nlohmann::json table = nlohmann::json::parse(f);
  size_t names = 0;
  for (const auto& group : table) {
    for (const auto& encoding : group.at("encodings")) {
      const std::string name = encoding.at("name");
      ASSERT_TRUE(by_name.contains(name)) << name;
      ++names;
      for (const auto& label_json : encoding.at("labels")) {
        const std::string label = label_json;
        std::string upper = label;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(encoding_for_label(label), by_name.at(name)) << label;
        EXPECT_EQ(encoding_for_label("\t " + upper + "\n"), by_name.at(name)) << label;
      }
    }
  }
  EXPECT_EQ(names, by_name.size());
}

}  // namespace
