#include "content_typer/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "content_typer/config.h"
#include "common/utf8.h"

namespace vz::content_typer {
namespace {

// ---- labels ------------------------------------------------------------------------------------

struct Label {
  std::string_view label;
  Encoding encoding;
};

using E = Encoding;

// Every label of the Encoding Standard, sorted by label.
constexpr Label kLabels[] = {
    {"866", E::Ibm866}, {"ansi_x3.4-1968", E::Windows1252}, {"arabic", E::Iso8859_6},
    {"ascii", E::Windows1252}, {"asmo-708", E::Iso8859_6}, {"big5", E::Big5}, {"big5-hkscs", E::Big5},
    {"chinese", E::Gbk}, {"cn-big5", E::Big5}, {"cp1250", E::Windows1250}, {"cp1251", E::Windows1251},
    {"cp1252", E::Windows1252}, {"cp1253", E::Windows1253}, {"cp1254", E::Windows1254},
    {"cp1255", E::Windows1255}, {"cp1256", E::Windows1256}, {"cp1257", E::Windows1257},
    {"cp1258", E::Windows1258}, {"cp819", E::Windows1252}, {"cp866", E::Ibm866}, {"csbig5", E::Big5},
    {"cseuckr", E::EucKr}, {"cseucpkdfmtjapanese", E::EucJp}, {"csgb2312", E::Gbk}, {"csibm866", E::Ibm866},
    {"csiso2022jp", E::Iso2022Jp}, {"csiso2022kr", E::Replacement}, {"csiso58gb231280", E::Gbk},
    {"csiso88596e", E::Iso8859_6}, {"csiso88596i", E::Iso8859_6}, {"csiso88598e", E::Iso8859_8},
    {"csiso88598i", E::Iso8859_8I}, {"csisolatin1", E::Windows1252}, {"csisolatin2", E::Iso8859_2},
    {"csisolatin3", E::Iso8859_3}, {"csisolatin4", E::Iso8859_4}, {"csisolatin5", E::Windows1254},
    {"csisolatin6", E::Iso8859_10}, {"csisolatin9", E::Iso8859_15}, {"csisolatinarabic", E::Iso8859_6},
    {"csisolatincyrillic", E::Iso8859_5}, {"csisolatingreek", E::Iso8859_7}, {"csisolatinhebrew", E::Iso8859_8},
    {"cskoi8r", E::Koi8R}, {"csksc56011987", E::EucKr}, {"csmacintosh", E::Macintosh}, {"csshiftjis", E::ShiftJis},
    {"csunicode", E::Utf16Le}, {"cyrillic", E::Iso8859_5}, {"dos-874", E::Windows874}, {"ecma-114", E::Iso8859_6},
    {"ecma-118", E::Iso8859_7}, {"elot_928", E::Iso8859_7}, {"euc-jp", E::EucJp}, {"euc-kr", E::EucKr},
    {"gb18030", E::Gb18030}, {"gb2312", E::Gbk}, {"gb_2312", E::Gbk}, {"gb_2312-80", E::Gbk}, {"gbk", E::Gbk},
    {"greek", E::Iso8859_7}, {"greek8", E::Iso8859_7}, {"hebrew", E::Iso8859_8}, {"hz-gb-2312", E::Replacement},
    {"ibm819", E::Windows1252}, {"ibm866", E::Ibm866}, {"iso-10646-ucs-2", E::Utf16Le},
    {"iso-2022-cn", E::Replacement}, {"iso-2022-cn-ext", E::Replacement}, {"iso-2022-jp", E::Iso2022Jp},
    {"iso-2022-kr", E::Replacement}, {"iso-8859-1", E::Windows1252}, {"iso-8859-10", E::Iso8859_10},
    {"iso-8859-11", E::Windows874}, {"iso-8859-13", E::Iso8859_13}, {"iso-8859-14", E::Iso8859_14},
    {"iso-8859-15", E::Iso8859_15}, {"iso-8859-16", E::Iso8859_16}, {"iso-8859-2", E::Iso8859_2},
    {"iso-8859-3", E::Iso8859_3}, {"iso-8859-4", E::Iso8859_4}, {"iso-8859-5", E::Iso8859_5},
    {"iso-8859-6", E::Iso8859_6}, {"iso-8859-6-e", E::Iso8859_6}, {"iso-8859-6-i", E::Iso8859_6},
    {"iso-8859-7", E::Iso8859_7}, {"iso-8859-8", E::Iso8859_8}, {"iso-8859-8-e", E::Iso8859_8},
    {"iso-8859-8-i", E::Iso8859_8I}, {"iso-8859-9", E::Windows1254}, {"iso-ir-100", E::Windows1252},
    {"iso-ir-101", E::Iso8859_2}, {"iso-ir-109", E::Iso8859_3}, {"iso-ir-110", E::Iso8859_4},
    {"iso-ir-126", E::Iso8859_7}, {"iso-ir-127", E::Iso8859_6}, {"iso-ir-138", E::Iso8859_8},
    {"iso-ir-144", E::Iso8859_5}, {"iso-ir-148", E::Windows1254}, {"iso-ir-149", E::EucKr},
    {"iso-ir-157", E::Iso8859_10}, {"iso-ir-58", E::Gbk}, {"iso8859-1", E::Windows1252},
    {"iso8859-10", E::Iso8859_10}, {"iso8859-11", E::Windows874}, {"iso8859-13", E::Iso8859_13},
    {"iso8859-14", E::Iso8859_14}, {"iso8859-15", E::Iso8859_15}, {"iso8859-2", E::Iso8859_2},
    {"iso8859-3", E::Iso8859_3}, {"iso8859-4", E::Iso8859_4}, {"iso8859-5", E::Iso8859_5},
    {"iso8859-6", E::Iso8859_6}, {"iso8859-7", E::Iso8859_7}, {"iso8859-8", E::Iso8859_8},
    {"iso8859-9", E::Windows1254}, {"iso88591", E::Windows1252}, {"iso885910", E::Iso8859_10},
    {"iso885911", E::Windows874}, {"iso885913", E::Iso8859_13}, {"iso885914", E::Iso8859_14},
    {"iso885915", E::Iso8859_15}, {"iso88592", E::Iso8859_2}, {"iso88593", E::Iso8859_3},
    {"iso88594", E::Iso8859_4}, {"iso88595", E::Iso8859_5}, {"iso88596", E::Iso8859_6},
    {"iso88597", E::Iso8859_7}, {"iso88598", E::Iso8859_8}, {"iso88599", E::Windows1254},
    {"iso_8859-1", E::Windows1252}, {"iso_8859-15", E::Iso8859_15}, {"iso_8859-1:1987", E::Windows1252},
    {"iso_8859-2", E::Iso8859_2}, {"iso_8859-2:1987", E::Iso8859_2}, {"iso_8859-3", E::Iso8859_3},
    {"iso_8859-3:1988", E::Iso8859_3}, {"iso_8859-4", E::Iso8859_4}, {"iso_8859-4:1988", E::Iso8859_4},
    {"iso_8859-5", E::Iso8859_5}, {"iso_8859-5:1988", E::Iso8859_5}, {"iso_8859-6", E::Iso8859_6},
    {"iso_8859-6:1987", E::Iso8859_6}, {"iso_8859-7", E::Iso8859_7}, {"iso_8859-7:1987", E::Iso8859_7},
    {"iso_8859-8", E::Iso8859_8}, {"iso_8859-8:1988", E::Iso8859_8}, {"iso_8859-9", E::Windows1254},
    {"iso_8859-9:1989", E::Windows1254}, {"koi", E::Koi8R}, {"koi8", E::Koi8R}, {"koi8-r", E::Koi8R},
    {"koi8-ru", E::Koi8U}, {"koi8-u", E::Koi8U}, {"koi8_r", E::Koi8R}, {"korean", E::EucKr},
    {"ks_c_5601-1987", E::EucKr}, {"ks_c_5601-1989", E::EucKr}, {"ksc5601", E::EucKr}, {"ksc_5601", E::EucKr},
    {"l1", E::Windows1252}, {"l2", E::Iso8859_2}, {"l3", E::Iso8859_3}, {"l4", E::Iso8859_4},
    {"l5", E::Windows1254}, {"l6", E::Iso8859_10}, {"l9", E::Iso8859_15}, {"latin1", E::Windows1252},
    {"latin2", E::Iso8859_2}, {"latin3", E::Iso8859_3}, {"latin4", E::Iso8859_4}, {"latin5", E::Windows1254},
    {"latin6", E::Iso8859_10}, {"logical", E::Iso8859_8I}, {"mac", E::Macintosh}, {"macintosh", E::Macintosh},
    {"ms932", E::ShiftJis}, {"ms_kanji", E::ShiftJis}, {"replacement", E::Replacement},
    {"shift-jis", E::ShiftJis}, {"shift_jis", E::ShiftJis}, {"sjis", E::ShiftJis}, {"sun_eu_greek", E::Iso8859_7},
    {"tis-620", E::Windows874}, {"ucs-2", E::Utf16Le}, {"unicode", E::Utf16Le}, {"unicode-1-1-utf-8", E::Utf8},
    {"unicode11utf8", E::Utf8}, {"unicode20utf8", E::Utf8}, {"unicodefeff", E::Utf16Le},
    {"unicodefffe", E::Utf16Be}, {"us-ascii", E::Windows1252}, {"utf-16", E::Utf16Le}, {"utf-16be", E::Utf16Be},
    {"utf-16le", E::Utf16Le}, {"utf-8", E::Utf8}, {"utf8", E::Utf8}, {"visual", E::Iso8859_8},
    {"windows-1250", E::Windows1250}, {"windows-1251", E::Windows1251}, {"windows-1252", E::Windows1252},
    {"windows-1253", E::Windows1253}, {"windows-1254", E::Windows1254}, {"windows-1255", E::Windows1255},
    {"windows-1256", E::Windows1256}, {"windows-1257", E::Windows1257}, {"windows-1258", E::Windows1258},
    {"windows-31j", E::ShiftJis}, {"windows-874", E::Windows874}, {"windows-949", E::EucKr},
    {"x-cp1250", E::Windows1250}, {"x-cp1251", E::Windows1251}, {"x-cp1252", E::Windows1252},
    {"x-cp1253", E::Windows1253}, {"x-cp1254", E::Windows1254}, {"x-cp1255", E::Windows1255},
    {"x-cp1256", E::Windows1256}, {"x-cp1257", E::Windows1257}, {"x-cp1258", E::Windows1258},
    {"x-euc-jp", E::EucJp}, {"x-gbk", E::Gbk}, {"x-mac-cyrillic", E::XMacCyrillic}, {"x-mac-roman", E::Macintosh},
    {"x-mac-ukrainian", E::XMacCyrillic}, {"x-sjis", E::ShiftJis}, {"x-unicode20utf8", E::Utf8},
    {"x-user-defined", E::XUserDefined}, {"x-x-big5", E::Big5},
};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// ---- UTF-8 ----------------------------------------------------------------------------------------

using utf8::kReplacement;

void append_utf8(std::string& out, char32_t cp) { utf8::append(out, cp); }

DecodeResult decode_utf8(std::string_view data) {
  DecodeResult r;
  const size_t valid = utf8::valid_prefix(data);
  r.had_errors = valid != data.size();
  if (!r.had_errors) {
    r.text.assign(data);
  } else {
    utf8::decode_lossy(data, r.text, valid);
  }
  return r;
}

// ---- UTF-16 ------------------------------------------------------------------------------------

DecodeResult decode_utf16(std::string_view data, bool big_endian) {
  DecodeResult r;
  r.text.reserve(data.size() * 3 / 2);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t units = data.size() / 2;
  auto unit = [&](size_t i) -> char16_t {
    return big_endian ? static_cast<char16_t>((p[2 * i] << 8) | p[2 * i + 1])
                      : static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
  };
  for (size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units) {
        const char16_t t = unit(i + 1);
        if (t >= 0xDC00 && t <= 0xDFFF) {
          append_utf8(r.text, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(t) - 0xDC00));
          ++i;
          continue;
        }
      }
      r.text.append(kReplacement);
      r.had_errors = true;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      r.text.append(kReplacement);
      r.had_errors = true;
    } else {
      append_utf8(r.text, u);
    }
  }
  if (data.size() % 2 != 0) {
    r.text.append(kReplacement);
    r.had_errors = true;
  }
  return r;
}

// ---- single-byte encodings -----------------------------------------------------------------------

constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr char16_t kUnmapped = 0xFFFF;
using ByteTable = std::array<char16_t, 256>;

DecodeResult decode_with_table(std::string_view data, const ByteTable& table) {
  DecodeResult r;
  r.text.reserve(data.size() + data.size() / 2);
  for (unsigned char c : data) {
    if (c < 0x80) {
      r.text += static_cast<char>(c);
    } else if (table[c] == kUnmapped) {
      r.text.append(kReplacement);
      r.had_errors = true;
    } else {
      append_utf8(r.text, table[c]);
    }
  }
  return r;
}

const ByteTable& windows1252_table() {
  static const ByteTable table = [] {
    ByteTable t{};
    for (int b = 0; b < 256; ++b) t[b] = static_cast<char16_t>(b);
    for (int b = 0; b < 32; ++b) t[0x80 + b] = kWindows1252High[b];
    return t;
  }();
  return table;
}

// The library's converter name of each encoding that it decodes for us.
const char* converter_name(Encoding e) {
  switch (e) {
    case E::Ibm866: return "IBM866";
    case E::Iso8859_2: return "ISO-8859-2";
    case E::Iso8859_3: return "ISO-8859-3";
    case E::Iso8859_4: return "ISO-8859-4";
    case E::Iso8859_5: return "ISO-8859-5";
    case E::Iso8859_6: return "ISO-8859-6";
    case E::Iso8859_7: return "ISO-8859-7";
    case E::Iso8859_8:
    case E::Iso8859_8I: return "ISO-8859-8";
    case E::Iso8859_10: return "ISO-8859-10";
    case E::Iso8859_13: return "ISO-8859-13";
    case E::Iso8859_14: return "ISO-8859-14";
    case E::Iso8859_15: return "ISO-8859-15";
    case E::Koi8R: return "KOI8-R";
    case E::Koi8U: return "KOI8-U";
    case E::Macintosh: return "macintosh";
    case E::Windows874: return "windows-874";
    case E::Windows1250: return "windows-1250";
    case E::Windows1251: return "windows-1251";
    case E::Windows1253: return "windows-1253";
    case E::Windows1254: return "windows-1254";
    case E::Windows1255: return "windows-1255";
    case E::Windows1256: return "windows-1256";
    case E::Windows1257: return "windows-1257";
    case E::Windows1258: return "windows-1258";
    case E::XMacCyrillic: return "x-mac-cyrillic";
    case E::Gbk:
    case E::Gb18030: return "gb18030";
    case E::Big5: return "Big5-HKSCS";
    case E::EucJp: return "EUC-JP";
    case E::Iso2022Jp: return "ISO-2022-JP";
    case E::ShiftJis: return "windows-31j";
    case E::EucKr: return "windows-949";
    default: return nullptr;
  }
}

bool is_single_byte(Encoding e) {
  return (e >= E::Ibm866 && e <= E::Windows1258 && e != E::Windows1252) || e == E::XMacCyrillic;
}

struct LibraryDecode {
  Encoding encoding;
  bool flagged = false;
};

// The lone byte 80 that the library refuses but the Encoding Standard reads: the euro sign in
// gb18030 and GBK, U+0080 in Shift_JIS. None for every other refused sequence.
std::optional<UChar> standard_lone_byte(Encoding e, const char* units, int32_t length) {
  if (length != 1 || static_cast<unsigned char>(units[0]) != 0x80) return std::nullopt;
  if (e == E::Gbk || e == E::Gb18030) return UChar{0x20AC};
  if (e == E::ShiftJis) return UChar{0x0080};
  return std::nullopt;
}

// Substitutes U+FFFD for every malformed or unmapped sequence and notes that it did.
void flag_and_substitute(const void* context, UConverterToUnicodeArgs* args, const char* units, int32_t length,
                         UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;
  auto* state = static_cast<LibraryDecode*>(const_cast<void*>(context));
  *err = U_ZERO_ERROR;
  UChar sub = 0xFFFD;
  if (auto standard = standard_lone_byte(state->encoding, units, length)) {
    sub = *standard;
  } else {
    state->flagged = true;
  }
  ucnv_cbToUWriteUChars(args, &sub, 1, 0, err);
}

// Big5 pointers that the Encoding Standard reads as two code points, where the library gives a
// private-use character.
void big5_pairs(icu::UnicodeString& u) {
  static constexpr std::pair<UChar, std::u16string_view> kPairs[] = {
      {0xF325, u"\u00CA\u0304"}, {0xF327, u"\u00CA\u030C"}, {0xF344, u"\u00EA\u0304"}, {0xF346, u"\u00EA\u030C"}};
  for (const auto& [pua, pair] : kPairs) {
    const UChar from[1] = {pua};
    u.findAndReplace(icu::UnicodeString(false, from, 1),
                     icu::UnicodeString(false, pair.data(), static_cast<int32_t>(pair.size())));
  }
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// Decodes with the library's converter; `had_errors` also when the converter is missing.
DecodeResult decode_with_library(std::string_view data, Encoding e) {
  DecodeResult r;
  UErrorCode err = U_ZERO_ERROR;
  Converter cnv(ucnv_open(converter_name(e), &err));
  if (U_FAILURE(err) || !cnv) {
    r.had_errors = true;
    return r;
  }
  LibraryDecode state{e};
  ucnv_setToUCallBack(cnv.get(), flag_and_substitute, &state, nullptr, nullptr, &err);
  icu::UnicodeString u;
  const char* src = data.data();
  const char* end = src + data.size();
  // In pieces, so that no length passes the library's 32-bit limit.
  std::vector<UChar> buffer(1 << 16);
  while (true) {
    UChar* target = buffer.data();
    const bool flush = true;
    ucnv_toUnicode(cnv.get(), &target, buffer.data() + buffer.size(), &src, end, nullptr, flush, &err);
    u.append(buffer.data(), static_cast<int32_t>(target - buffer.data()));
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      err = U_ZERO_ERROR;
      continue;
    }
    break;
  }
  if (U_FAILURE(err)) state.flagged = true;
  if (e == E::Big5) big5_pairs(u);
  u.toUTF8String(r.text);
  r.had_errors = state.flagged;
  return r;
}

// ISO-8859-16, which the library lacks: its bytes A0-FF that differ from Latin-1.
constexpr std::pair<unsigned char, char16_t> kIso8859_16[] = {
    {0xA1, 0x0104}, {0xA2, 0x0105}, {0xA3, 0x0141}, {0xA4, 0x20AC}, {0xA5, 0x201E}, {0xA6, 0x0160},
    {0xA8, 0x0161}, {0xAA, 0x0218}, {0xAC, 0x0179}, {0xAE, 0x017A}, {0xAF, 0x017B}, {0xB2, 0x010C},
    {0xB3, 0x0142}, {0xB4, 0x017D}, {0xB5, 0x201D}, {0xB8, 0x017E}, {0xB9, 0x010D}, {0xBA, 0x0219},
    {0xBC, 0x0152}, {0xBD, 0x0153}, {0xBE, 0x0178}, {0xBF, 0x017C}, {0xC3, 0x0102}, {0xC5, 0x0106},
    {0xD0, 0x0110}, {0xD1, 0x0143}, {0xD5, 0x0150}, {0xD7, 0x015A}, {0xD8, 0x0170}, {0xDD, 0x0118},
    {0xDE, 0x021A}, {0xE3, 0x0103}, {0xE5, 0x0107}, {0xF0, 0x0111}, {0xF1, 0x0144}, {0xF5, 0x0151},
    {0xF7, 0x015B}, {0xF8, 0x0171}, {0xFD, 0x0119}, {0xFE, 0x021B}};

// Tables of the single-byte encodings, from the library's converters with the bytes in which the
// Encoding Standard differs: no byte maps into the private use area (but the Apple logo of
// macintosh), windows-1255 has U+05BA at CA, KOI8-U the Ukrainian short U at AE and BE.
ByteTable build_single_byte_table(Encoding e) {
  ByteTable t{};
  t.fill(kUnmapped);
  if (e == E::Iso8859_16) {
    for (int b = 0x80; b < 256; ++b) t[b] = static_cast<char16_t>(b);
    for (const auto& [b, cp] : kIso8859_16) t[b] = cp;
    return t;
  }
  UErrorCode err = U_ZERO_ERROR;
  Converter cnv(ucnv_open(converter_name(e), &err));
  if (U_SUCCESS(err) && cnv) {
    ucnv_setToUCallBack(cnv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    for (int b = 0x80; b < 256; ++b) {
      const char byte = static_cast<char>(b);
      UChar out[4];
      UErrorCode e2 = U_ZERO_ERROR;
      const int32_t n = ucnv_toUChars(cnv.get(), out, 4, &byte, 1, &e2);
      if (U_FAILURE(e2) || n != 1 || out[0] == 0xFFFD || out[0] == 0x1A) continue;
      if (out[0] >= 0xE000 && out[0] <= 0xF8FF && !(e == E::Macintosh && out[0] == 0xF8FF)) continue;
      t[b] = out[0];
    }
  }
  if (e == E::Windows1255) t[0xCA] = 0x05BA;
  if (e == E::Koi8U) {
    t[0xAE] = 0x045E;
    t[0xBE] = 0x040E;
  }
  return t;
}

const ByteTable& single_byte_table(Encoding e) {
  static const std::array<ByteTable, 64> tables = [] {
    std::array<ByteTable, 64> all{};
    for (int i = 0; i < 64; ++i) {
      const auto enc = static_cast<Encoding>(i);
      if (is_single_byte(enc)) all[i] = build_single_byte_table(enc);
    }
    return all;
  }();
  return tables[static_cast<size_t>(e)];
}

}  // namespace

std::optional<Encoding> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_space(label.back())) label.remove_suffix(1);
  if (label.empty() || label.size() > 32) return std::nullopt;
  std::string key(label);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  auto it = std::lower_bound(std::begin(kLabels), std::end(kLabels), key,
                             [](const Label& l, const std::string& k) { return l.label < k; });
  if (it == std::end(kLabels) || it->label != key) return std::nullopt;
  return it->encoding;
}

DecodeResult decode_without_bom(std::string_view data, Encoding encoding) {
  switch (encoding) {
    case E::Utf8: return decode_utf8(data);
    case E::Utf16Le: return decode_utf16(data, false);
    case E::Utf16Be: return decode_utf16(data, true);
    case E::Windows1252: return decode_with_table(data, windows1252_table());
    case E::XUserDefined: {
      DecodeResult r;
      for (unsigned char c : data) append_utf8(r.text, c < 0x80 ? char32_t(c) : char32_t(0xF780 + c - 0x80));
      return r;
    }
    case E::Replacement: {
      DecodeResult r;
      if (!data.empty()) {
        r.text = kReplacement;
        r.had_errors = true;
      }
      return r;
    }
    default: break;
  }
  if (is_single_byte(encoding)) return decode_with_table(data, single_byte_table(encoding));
  return decode_with_library(data, encoding);
}

DecodeResult decode_with_bom_sniff(std::string_view data, Encoding encoding) {
  if (data.starts_with("\xEF\xBB\xBF")) return decode_without_bom(data.substr(3), E::Utf8);
  if (data.starts_with("\xFE\xFF")) return decode_without_bom(data.substr(2), E::Utf16Be);
  if (data.starts_with("\xFF\xFE")) return decode_without_bom(data.substr(2), E::Utf16Le);
  return decode_without_bom(data, encoding);
}

CharsetDetection detect_charset(std::string_view data, const std::optional<std::string>& hint) {
  if (data.empty()) return {"utf-8", ""};
  const bool has_bom = data.starts_with("\xEF\xBB\xBF") || data.starts_with("\xFE\xFF") || data.starts_with("\xFF\xFE");
  if (hint && !hint->empty()) {
    if (auto encoding = encoding_for_label(*hint)) {
      if (*encoding == E::Utf8 && !has_bom && is_valid_utf8(data)) return {unicode_lower(*hint), "", true};
      DecodeResult r = decode_with_bom_sniff(data, *encoding);
      if (!r.had_errors) return {unicode_lower(*hint), std::move(r.text)};
    }
  }
  if (data.starts_with("\xEF\xBB\xBF")) return {"utf-8", decode_with_bom_sniff(data.substr(3), E::Utf8).text};
  if (data.starts_with("\xFE\xFF")) return {"utf-16be", decode_utf16(data.substr(2), true).text};
  if (data.starts_with("\xFF\xFE")) return {"utf-16le", decode_utf16(data.substr(2), false).text};
  if (!data.starts_with(std::string_view("\0\0\xFE\xFF", 4))) {
    const std::string_view head = data.substr(0, 1024);
    if (std::memchr(head.data(), 0, head.size()) != nullptr) return {"binary", ""};
    if (data.starts_with("%PDF") || data.starts_with("\x89PNG")) return {"binary", ""};
  }
  if (is_valid_utf8(data)) return {"utf-8", "", true};
  DecodeResult r = decode_utf8(data);
  size_t chars = 0;
  size_t replaced = 0;
  const std::string& t = r.text;
  for (size_t i = 0; i < t.size(); ++i) {
    if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) ++chars;
  }
  for (size_t at = t.find(kReplacement); at != std::string::npos; at = t.find(kReplacement, at + 3)) ++replaced;
  if (chars > 0 && static_cast<double>(replaced) / static_cast<double>(chars) < 0.01) {
    return {"utf-8", std::move(r.text)};
  }
  return {"iso-8859-1", decode_with_table(data, windows1252_table()).text};
}

}  // namespace vz::content_typer
