/*
 * Cleans UTF-8 text and guesses which kind of document element it is. normalize_text first turns
 * the input into valid UTF-8, then passes one string through the in-place helpers in a fixed
 * order; later steps rely on what earlier ones left. detect_element_type is a chain of tests in
 * which the first hit decides, so moving a test changes results. ASCII checks let plain text
 * bypass ICU, and the only state kept between calls is ICU's shared NFC instance.
 */
#include "documents/text_utils.h"

#include "pipeline/text_repair.h"
#include "common/text.h"
#include "common/utf8.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <array>
#include <stdexcept>

namespace vz::documents {

namespace u8 = vz::utf8;

namespace {

bool is_ascii(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  return u8::skip_ascii(p, 0, text.size()) == text.size();
}

// Decodes the character at `i` of valid UTF-8 text; advances `i`.
char32_t next_char(std::string_view text, size_t& i) {
  // `i` must be below the text's size, as the first byte is read unchecked. A negative length from
  // the decoder marks a malformed sequence; its magnitude is still skipped, so loops over the text
  // keep advancing.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  if (p[i] < 0x80) return p[i++];
  char32_t cp = 0xFFFD;
  int len = u8::decode(p + i, p + text.size(), cp);
  i += static_cast<size_t>(len < 0 ? -len : len);
  return len < 0 ? 0xFFFD : cp;
}

// Length of the white-space character at `i`, or 0.
size_t space_at(std::string_view text, size_t i) {
  // Decodes on a copy of the index, so the caller's position moves only when it adds the returned
  // length itself.
  size_t j = i;
  char32_t c = next_char(text, j);
  return is_white_space(c) ? j - i : 0;
}

// The fixed replacements of look-alike punctuation, ligatures and white-space characters.
// Whether the text holds a character of the replacement table: a tab, a carriage return, or a
// character starting with the bytes E2 80 (dashes, quotes, ellipsis), C2 A0 or EF AC (ligatures).
bool has_replaceable(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char b = p[i];
    if (b == '\t' || b == '\r') return true;
    // Two bytes are enough for a quick filter, and it may say yes too often: a bullet (E2 80 A2)
    // passes here, yet replace_characters copies it unchanged.
    if (b >= 0xC2 && i + 1 < n) {
      const unsigned char c = p[i + 1];
      if ((b == 0xE2 && c == 0x80) || (b == 0xC2 && c == 0xA0) || (b == 0xEF && c == 0xAC)) return true;
    }
  }
  return false;
}

void replace_characters(std::string& text) {
  if (!has_replaceable(text)) return;
  std::string out;
  // No replacement is longer in bytes than the character it replaces (the ellipsis goes from three
  // bytes to three), so this reservation always suffices.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      // Each carriage return is mapped on its own, so a CR LF pair comes out as two line feeds.
      out += b == '\t' ? ' ' : b == '\r' ? '\n' : static_cast<char>(b);
      ++i;
      continue;
    }
    size_t start = i;
    char32_t c = next_char(text, i);
    switch (c) {
      case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2014: case 0x2015: out += '-'; break;
      case 0x2018: case 0x2019: out += '\''; break;
      case 0x201C: case 0x201D: out += '"'; break;
      case 0x2026: out += "..."; break;
      case 0x00A0: out += ' '; break;
      case 0xFB00: out += "ff"; break;
      case 0xFB01: out += "fi"; break;
      case 0xFB02: out += "fl"; break;
      case 0xFB03: out += "ffi"; break;
      case 0xFB04: out += "ffl"; break;
      case 0xFB06: out += "st"; break;
      default: out.append(text, start, i - start);
    }
  }
  text = std::move(out);
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "/x_y" becomes "xy" (a slash, a letter, an underscore, a letter), left to right.
void join_underscored(std::string& text) {
  if (text.find('_') == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // The bound on i + 3 keeps all four reads inside the text. After a match the scan resumes
    // behind the second letter: "/a_b_c" gives "ab_c".
    if (text[i] == '/' && i + 3 < text.size() && ascii_letter(text[i + 1]) && text[i + 2] == '_' &&
        ascii_letter(text[i + 3])) {
      out += text[i + 1];
      out += text[i + 3];
      i += 4;
    } else {
      out += text[i++];
    }
  }
  text = std::move(out);
}

// Every ``` ... ``` span (shortest match, line breaks included) becomes one space.
void remove_code_blocks(std::string& text) {
  size_t open = text.find("```");
  if (open == std::string::npos) return;
  std::string out;
  size_t i = 0;
  while (open != std::string::npos) {
    size_t close = text.find("```", open + 3);
    // A fence without a partner is kept with everything after it: "a```x```b```c" becomes "a
    // b```c".
    if (close == std::string::npos) break;
    out.append(text, i, open - i);
    out += ' ';
    i = close + 3;
    open = text.find("```", i);
  }
  out.append(text, i, std::string::npos);
  text = std::move(out);
}

// Line feeds count as white space too, so the result is a single line. A run at either end still
// leaves one space, which normalize_text trims afterwards.
void collapse_spaces(std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t n = space_at(text, i);
    if (n == 0) {
      size_t start = i;
      next_char(text, i);
      out.append(text, start, i - start);
      continue;
    }
    while (n) {
      i += n;
      n = i < text.size() ? space_at(text, i) : 0;
    }
    out += ' ';
  }
  text = std::move(out);
}

// Strips only the end of each line: indentation, blank lines and a final line feed survive, so "a
// \n b" becomes "a\n b".
void trim_lines(std::string& text) {
  if (text.find('\n') == std::string::npos) {
    text.resize(trim_end(text).size());
    return;
  }
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
    // `start` is 0 only for the first line, so separators go between lines and never in front.
    if (start) out += '\n';
    out += trim_end(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  text = std::move(out);
}

void assign_trimmed(std::string& text) {
  std::string_view t = trim(text);
  // The view points into `text`, so the trimmed part is copied to a new string before the old one
  // is replaced.
  if (t.size() != text.size()) text = std::string(t);
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  size_t good = u8::valid_prefix(bytes);
  if (good == bytes.size()) return std::string(bytes);
  std::string out;
  u8::decode_lossy(bytes, out, good);
  return out;
}

size_t count_words(std::string_view text) {
  size_t words = 0;
  bool in_word = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = space_at(text, i);
    if (n) {
      in_word = false;
      i += n;
    } else {
      // A word is counted at its first character, so leading, trailing and repeated spaces add
      // nothing: " ab  c" gives 2.
      if (!in_word) ++words;
      in_word = true;
      next_char(text, i);
    }
  }
  return words;
}

namespace {

// Lower-casing of valid UTF-8.
std::string lower_valid(std::string_view in) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(in.size()));
  UErrorCode ec = U_ZERO_ERROR;
  // The empty locale selects ICU's root rules, which keeps language-specific casing such as
  // Turkish dotless i out. If ICU fails, the input is returned with its case unchanged.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(in.data(), static_cast<int32_t>(in.size())), sink, nullptr, ec);
  if (U_FAILURE(ec)) return std::string(in);
  return out;
}

// NFC of valid UTF-8 in place.
void nfc_valid(std::string& text) {
  // Initialised once, even with concurrent callers; if it throws, the next call tries again. ICU
  // owns the instance, so it must not be deleted.
  static const icu::Normalizer2* nfc = [] {
    UErrorCode ec = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(ec);
    if (U_FAILURE(ec) || !n) throw std::runtime_error("ICU NFC data is missing");
    return n;
  }();
  icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  UErrorCode ec = U_ZERO_ERROR;
  if (nfc->isNormalizedUTF8(piece, ec) && U_SUCCESS(ec)) return;
  // ICU functions return at once when handed a failed status, so the code is reset before the
  // second call. If normalising fails, `text` stays as it was.
  ec = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  nfc->normalizeUTF8(0, piece, sink, nullptr, ec);
  if (U_SUCCESS(ec)) text = std::move(out);
}

void ascii_lower(std::string& text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (auto& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Invalid bytes are replaced first because lower_valid expects valid UTF-8.
  return lower_valid(lossy_utf8(text));
}

std::string unicode_nfc(std::string_view text) {
  std::string out = lossy_utf8(text);
  // ASCII text is already in NFC, so ICU is not consulted.
  if (!is_ascii(out)) nfc_valid(out);
  return out;
}

ElementKind detect_element_type(std::string_view text, const JsonMap& metadata) {
  auto it = metadata.find("element_type");
  // A value that is not a string, or a name absent from the table, is no error: the decision falls
  // to the text.
  if (it != metadata.end() && it->second.is_string()) {
    const std::string name = unicode_lower(it->second.get_ref<const std::string&>());
    static const std::pair<std::string_view, ElementKind> kNames[] = {
        {"title", ElementKind::Heading},    {"section", ElementKind::Heading},  {"heading", ElementKind::Heading},
        {"text", ElementKind::Paragraph},   {"paragraph", ElementKind::Paragraph},
        {"table", ElementKind::Table},      {"image", ElementKind::Image},      {"figure", ElementKind::Image},
        {"note", ElementKind::Footnote},    {"footnote", ElementKind::Footnote},
        {"header", ElementKind::Header},    {"footer", ElementKind::Footer},
        {"list", ElementKind::ListItem},    {"list_item", ElementKind::ListItem},
        {"quote", ElementKind::Quote},      {"blockquote", ElementKind::Quote},
        {"code", ElementKind::Code},        {"pre", ElementKind::Code},
    };
    for (const auto& [n, kind] : kNames) {
      if (n == name) return kind;
    }
  }
  if (text.find("```") != std::string_view::npos) return ElementKind::Code;
  const std::string lower = unicode_lower(text);
  // These are substring tests on the whole lower-cased text, so "A letter from home" already ends
  // here as Code.
  for (std::string_view word : {"def ", "function ", "class ", "import ", "from "}) {
    if (lower.find(word) != std::string::npos) return ElementKind::Code;
  }
  auto bullet = [](std::string_view s) {
    return s.starts_with("\xE2\x80\xA2 ") || s.starts_with("- ") || s.starts_with("* ");
  };
  const std::string_view trimmed = trim(text);
  if (bullet(trimmed)) return ElementKind::ListItem;
  // One bulleted line anywhere is enough, indented or not. The marker needs a space after it,
  // which keeps "-5" out.
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    if (bullet(trim(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start)))) {
      return ElementKind::ListItem;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!trimmed.empty() && ((trimmed.front() == '\'' && trimmed.back() == '\'') ||
                           (trimmed.front() == '"' && trimmed.back() == '"'))) {
    return ElementKind::Quote;
  }
  // The size is in bytes, so 100 two-byte letters reach the limit. Longer texts leave here, before
  // a closing colon or the word "section" could make them headings.
  if (trimmed.size() >= 200) return ElementKind::Paragraph;
  if (!trimmed.empty() && trimmed.back() == ':') return ElementKind::Heading;
  if (lower.find("chapter") != std::string::npos || lower.find("section") != std::string::npos) {
    return ElementKind::Heading;
  }
  // "Results and discussion" is a Heading, "It works." a Paragraph. Empty text has zero words and
  // so also counts as Heading.
  if (count_words(trimmed) <= 5 && (trimmed.empty() || trimmed.back() != '.')) return ElementKind::Heading;
  return ElementKind::Paragraph;
}

// With every switch on, " Foo\t```x```\tBar" becomes " Foo ```x``` Bar", then " Foo   Bar" without
// the block, " Foo Bar" collapsed, and finally "foo bar".
std::string normalize_text(std::string_view input, const NormalizationOptions& options) {
  std::string text = lossy_utf8(input);
  if (options.fix_encoding && !is_ascii(text)) {
    if (auto repaired = pipeline::repair_mojibake(text)) text = std::move(*repaired);
  }
  // Runs whatever the switches say, and after the repair so that punctuation the repair restores
  // is replaced as well.
  replace_characters(text);
  if (options.join_underscored_words) join_underscored(text);
  if (options.remove_code_blocks) remove_code_blocks(text);
  // Measured only now because the replacements can turn the text into pure ASCII. The white-space
  // steps add nothing but ASCII, so a true value still holds at lower-casing.
  const bool ascii = is_ascii(text);
  if (options.unicode_nfc && !ascii) nfc_valid(text);
  if (options.normalize_whitespace) {
    // collapse_whitespace has an effect only together with normalize_whitespace.
    if (options.collapse_whitespace) {
      collapse_spaces(text);
    } else {
      trim_lines(text);
    }
    assign_trimmed(text);
  }
  if (options.lowercase) {
    if (ascii) {
      ascii_lower(text);
    } else {
      text = lower_valid(text);
    }
  }
  // Both ends are trimmed even with all switches off.
  assign_trimmed(text);
  return text;
}

}  // namespace vz::documents
