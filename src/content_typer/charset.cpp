#include "content_typer/charset.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/runtime.h"
#include "common/utf8.h"
#include "content_typer/config.h"
#include "content_typer/long_text.h"
#include "encoding_tables.h"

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

// A block at a time: no sequence runs across the cuts (block_end), so the blocks decode as the
// whole text does.
DecodeResult decode_utf8(std::string_view data) {
  DecodeResult r;
  r.text.reserve(data.size() + data.size() / 2);  // the most U+FFFD can make of it: never moved
  std::string piece_text;
  for_each_block(data, 0, [&](size_t a, size_t b) {
    const std::string_view piece = data.substr(a, b - a);
    const size_t valid = utf8::valid_prefix(piece);
    if (valid == piece.size()) {
      r.text.append(piece);
    } else {
      r.had_errors = true;
      utf8::decode_lossy(piece, piece_text, valid);
      r.text.append(piece_text);
    }
    return true;
  });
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
  for (size_t i = 0; i < units;) {
    if (i > 0) runtime::stop_point();  // a block at a time (a pair may carry `i` one past its end)
    for (const size_t to = std::min(units, i + runtime::kStopStep / 2); i < to; ++i) {
      const char16_t u = unit(i);
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (i + 1 < units) {
          const char16_t t = unit(i + 1);
          if (t >= 0xDC00 && t <= 0xDFFF) {
            append_utf8(r.text, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(t) - 0xDC00));
            ++i;
            continue;
          }
        } else if (data.size() % 2 != 0) {
          // A leading surrogate and one byte at the end are a single error.
          r.text.append(kReplacement);
          r.had_errors = true;
          return r;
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
  }
  if (data.size() % 2 != 0) {
    r.text.append(kReplacement);
    r.had_errors = true;
  }
  return r;
}

// ---- legacy encodings --------------------------------------------------------------------------
//
// The decoders of the Encoding Standard over its indexes (generated from third_party/encoding/).
// Each reads the whole input at once, so the bytes the Standard's decoders put back into the
// input after an error are simply read again: a lead byte followed by an ASCII byte it cannot
// pair with gives U+FFFD and then that ASCII character; a non-ASCII byte is taken with the lead.

namespace tables = encoding_tables;

constexpr size_t kBlock = 4096;
// A decoder looks at whether its work is to stop (runtime::stop_point) every this many blocks.
constexpr size_t kBlocksPerStop = 256;

// Where a decoder writes its UTF-8 output, and whether it met an error. A decoder keeps it in a
// local, so that the compiler keeps the pointer in a register across the bytes written through it.
struct Sink {
  char* at;
  bool had_errors = false;

  void byte(unsigned char c) { *at++ = static_cast<char>(c); }
  void copy8(const unsigned char* from) {
    std::memcpy(at, from, 8);
    at += 8;
  }

  // A single-byte table entry: up to three UTF-8 bytes and their count in the top byte.
  void packed(uint32_t e) {
    at[0] = static_cast<char>(e);
    at[1] = static_cast<char>(e >> 8);
    at[2] = static_cast<char>(e >> 16);
    at += e >> 24;
  }

  void code_point(char32_t cp) {
    if (cp < 0x80) {
      *at++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
      at[0] = static_cast<char>(0xC0 | (cp >> 6));
      at[1] = static_cast<char>(0x80 | (cp & 0x3F));
      at += 2;
    } else if (cp < 0x10000) {
      at[0] = static_cast<char>(0xE0 | (cp >> 12));
      at[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      at[2] = static_cast<char>(0x80 | (cp & 0x3F));
      at += 3;
    } else {
      at[0] = static_cast<char>(0xF0 | (cp >> 18));
      at[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      at[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      at[3] = static_cast<char>(0x80 | (cp & 0x3F));
      at += 4;
    }
  }

  // A code point, or U+FFFD for none (0).
  void code_point_or_error(char32_t cp) {
    if (cp == 0) {
      error();
    } else {
      code_point(cp);
    }
  }

  void error() {
    std::memcpy(at, kReplacement.data(), kReplacement.size());
    at += kReplacement.size();
    had_errors = true;
  }
};

// The buffer a decoder's sink writes into. It starts with room for `ratio` output bytes per input
// byte and the worst case of one block more, so that text that keeps to the ratio never makes it
// grow.
class Output {
 public:
  Output(size_t input_size, double ratio)
      : buf_(static_cast<size_t>(static_cast<double>(input_size) * ratio) + 3 * std::min(input_size, kBlock) + 64,
             '\0') {}

  Sink sink() { return Sink{buf_.data()}; }

  // The sink's position `at`, moved to a larger buffer when fewer than `n` bytes are free after
  // it. (It takes and returns the position, not the sink, so that the sink stays in registers.)
  char* make_room(char* at, size_t n) {
    if (static_cast<size_t>(buf_.data() + buf_.size() - at) >= n) return at;
    const size_t used = static_cast<size_t>(at - buf_.data());
    buf_.resize(std::max(buf_.size() * 2, used + n));
    return buf_.data() + used;
  }

  DecodeResult finish(const Sink& s) && {
    buf_.resize(static_cast<size_t>(s.at - buf_.data()));
    return {std::move(buf_), s.had_errors};
  }

 private:
  std::string buf_;
};

// Runs a decoder over the input: ASCII bytes are copied (eight at a time where they can be), and
// `step(p, end, sink)` decodes the sequence at a byte >= 0x80 and returns where the next one
// starts. No decoder writes more than three bytes for each byte it reads plus a few at the end of
// the input, so room is made once per block. Two-byte characters take three bytes in UTF-8: the
// multi-byte decoders expect 1.5 output bytes per input byte.
template <typename Step>
DecodeResult decode_blocks(std::string_view data, double ratio, Step step) {
  Output out(data.size(), ratio);
  Sink w = out.sink();
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const auto* end = p + data.size();
  size_t blocks = 0;
  while (p < end) {
    if (++blocks % kBlocksPerStop == 0) runtime::stop_point();  // a long text may stop as it goes
    const auto* stop = p + std::min<size_t>(static_cast<size_t>(end - p), kBlock);
    w.at = out.make_room(w.at, static_cast<size_t>(stop - p) * 3 + 16);
    while (p < stop) {
      if (*p >= 0x80) {
        p = step(p, end, w);
      } else if (stop - p >= 8 && (utf8::load_word(p) & utf8::kHighs) == 0) {
        w.copy8(p);
        p += 8;
      } else {
        w.byte(*p++);
      }
    }
  }
  return std::move(out).finish(w);
}

// A lead byte whose pair did not decode: U+FFFD, and the byte after it is read again when it is
// ASCII. Returns where decoding goes on.
const unsigned char* pair_error(Sink& w, const unsigned char* lead) {
  w.error();
  return lead + (lead[1] < 0x80 ? 1 : 2);
}

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

using Table = uint32_t[128];

DecodeResult decode_single_byte(std::string_view data, const Table& table) {
  // The output's size per input byte as the first 64 KiB have it (ASCII text keeps its size,
  // Greek or Cyrillic nearly doubles), with a little to spare.
  const size_t sample = std::min<size_t>(data.size(), 64 * 1024);
  size_t sample_out = 0;
  for (size_t i = 0; i < sample; ++i) {
    const auto b = static_cast<unsigned char>(data[i]);
    sample_out += b < 0x80 ? 1 : table[b - 0x80] == 0 ? kReplacement.size() : table[b - 0x80] >> 24;
  }
  const double ratio = sample == 0 ? 1.0 : static_cast<double>(sample_out) / static_cast<double>(sample) + 0.02;
  return decode_blocks(data, ratio, [&](const unsigned char* p, const unsigned char*, Sink& w) {
    const uint32_t e = table[*p - 0x80];
    if (e == 0) {
      w.error();
    } else {
      w.packed(e);
    }
    return p + 1;
  });
}

DecodeResult decode_x_user_defined(std::string_view data) {
  return decode_blocks(data, 1.0, [](const unsigned char* p, const unsigned char*, Sink& w) {
    w.code_point(0xF780 + *p - 0x80);
    return p + 1;
  });
}

// The code point of a four-byte gb18030 pointer, 0 when there is none.
char32_t gb18030_ranges_code_point(uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  if (pointer == 7457) return 0xE7C7;
  const uint32_t* first = tables::kGb18030RangePointers;
  const uint32_t* last = std::upper_bound(first, first + tables::kGb18030RangesSize, pointer) - 1;
  return tables::kGb18030RangeCodePoints[last - first] + pointer - *last;
}

// gb18030, and GBK, which decodes as gb18030.
DecodeResult decode_gb18030(std::string_view data) {
  return decode_blocks(data, 1.5, [](const unsigned char* p, const unsigned char* end, Sink& w) {
    const unsigned char b = *p;
    if (b == 0x80) {
      w.code_point(0x20AC);
      return p + 1;
    }
    if (b == 0xFF || p + 1 == end) {  // not a lead, or a lead at the end
      w.error();
      return p + 1;
    }
    const unsigned char b2 = p[1];
    if (in(b2, 0x30, 0x39)) {
      // Four bytes. At the end of the input what was begun is one error; a byte out of its
      // range is an error after which the bytes after the first are read again.
      if (p + 2 == end || (in(p[2], 0x81, 0xFE) && p + 3 == end)) {
        w.error();
        return end;
      }
      const unsigned char b3 = p[2];
      const unsigned char b4 = p[3];
      if (!in(b3, 0x81, 0xFE) || !in(b4, 0x30, 0x39)) {
        w.error();
        return p + 1;
      }
      w.code_point_or_error(
          gb18030_ranges_code_point((b - 0x81) * 12600u + (b2 - 0x30) * 1260u + (b3 - 0x81) * 10u + (b4 - 0x30)));
      return p + 4;
    }
    if (!in(b2, 0x40, 0x7E) && !in(b2, 0x80, 0xFE)) return pair_error(w, p);
    const char32_t cp = tables::kGb18030[(b - 0x81) * 190u + b2 - (b2 < 0x7F ? 0x40 : 0x41)];
    if (cp == 0) return pair_error(w, p);
    w.code_point(cp);
    return p + 2;
  });
}

DecodeResult decode_big5(std::string_view data) {
  return decode_blocks(data, 1.5, [](const unsigned char* p, const unsigned char* end, Sink& w) {
    const unsigned char b = *p;
    if (!in(b, 0x81, 0xFE) || p + 1 == end) {
      w.error();
      return p + 1;
    }
    const unsigned char t = p[1];
    if (!in(t, 0x40, 0x7E) && !in(t, 0xA1, 0xFE)) return pair_error(w, p);
    const unsigned pointer = (b - 0x81) * 157u + t - (t < 0x7F ? 0x40 : 0x62);
    char32_t cp = tables::kBig5[pointer];
    if (cp == 0) {
      // Four pointers stand for two code points each.
      if (pointer != 1133 && pointer != 1135 && pointer != 1164 && pointer != 1166) return pair_error(w, p);
      w.code_point(pointer < 1164 ? 0xCA : 0xEA);
      w.code_point(pointer == 1133 || pointer == 1164 ? 0x0304 : 0x030C);
      return p + 2;
    }
    if ((tables::kBig5Plane2[pointer / 32] >> (pointer % 32) & 1) != 0) cp |= 0x20000;
    w.code_point(cp);
    return p + 2;
  });
}

DecodeResult decode_euc_jp(std::string_view data) {
  return decode_blocks(data, 1.5, [](const unsigned char* p, const unsigned char* end, Sink& w) {
    const unsigned char b = *p;
    if (!(b == 0x8E || b == 0x8F || in(b, 0xA1, 0xFE)) || p + 1 == end) {
      w.error();
      return p + 1;
    }
    const unsigned char t = p[1];
    if (b == 0x8E && in(t, 0xA1, 0xDF)) {  // halfwidth katakana
      w.code_point(0xFF61 - 0xA1 + t);
      return p + 2;
    }
    if (b == 0x8F && in(t, 0xA1, 0xFE)) {  // three bytes: JIS X 0212
      if (p + 2 == end) {
        w.error();
        return end;
      }
      const unsigned char u = p[2];
      const char32_t cp = in(u, 0xA1, 0xFE) ? tables::kJis0212[(t - 0xA1) * 94u + u - 0xA1] : 0;
      if (cp == 0) return pair_error(w, p + 1);
      w.code_point(cp);
      return p + 3;
    }
    const char32_t cp = in(b, 0xA1, 0xFE) && in(t, 0xA1, 0xFE) ? tables::kJis0208[(b - 0xA1) * 94u + t - 0xA1] : 0;
    if (cp == 0) return pair_error(w, p);
    w.code_point(cp);
    return p + 2;
  });
}

DecodeResult decode_shift_jis(std::string_view data) {
  return decode_blocks(data, 1.5, [](const unsigned char* p, const unsigned char* end, Sink& w) {
    const unsigned char b = *p;
    if (b == 0x80) {
      w.code_point(0x80);
      return p + 1;
    }
    if (in(b, 0xA1, 0xDF)) {  // halfwidth katakana
      w.code_point(0xFF61 - 0xA1 + b);
      return p + 1;
    }
    if (!(in(b, 0x81, 0x9F) || in(b, 0xE0, 0xFC)) || p + 1 == end) {
      w.error();
      return p + 1;
    }
    const unsigned char t = p[1];
    if (!in(t, 0x40, 0x7E) && !in(t, 0x80, 0xFC)) return pair_error(w, p);
    const unsigned pointer = (b - (b < 0xA0 ? 0x81 : 0xC1)) * 188u + t - (t < 0x7F ? 0x40 : 0x41);
    // The user-defined area of the Windows code page reads as private use.
    const char32_t cp = pointer >= 8836 && pointer <= 10715 ? 0xE000 - 8836 + pointer : tables::kJis0208[pointer];
    if (cp == 0) return pair_error(w, p);
    w.code_point(cp);
    return p + 2;
  });
}

DecodeResult decode_euc_kr(std::string_view data) {
  return decode_blocks(data, 1.5, [](const unsigned char* p, const unsigned char* end, Sink& w) {
    const unsigned char b = *p;
    if (!in(b, 0x81, 0xFE) || p + 1 == end) {
      w.error();
      return p + 1;
    }
    const unsigned char t = p[1];
    const char32_t cp = in(t, 0x41, 0xFE) ? tables::kEucKr[(b - 0x81) * 190u + t - 0x41] : 0;
    if (cp == 0) return pair_error(w, p);
    w.code_point(cp);
    return p + 2;
  });
}

// ISO-2022-JP: the Standard's state machine step by step, with the input position moved back
// where it puts bytes back into the input.
DecodeResult decode_iso_2022_jp(std::string_view data) {
  enum class State { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
  Output out(data.size(), 1.5);
  Sink w = out.sink();
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  State state = State::Ascii;
  State output_state = State::Ascii;
  unsigned char lead = 0;
  bool output = false;  // the last thing read was an escape sequence
  size_t i = 0;
  runtime::StopPoints stops;  // a long text may stop as it goes
  while (true) {
    stops.at(i);
    w.at = out.make_room(w.at, 16);
    const bool eoq = i == n;  // end of the input
    const unsigned char b = eoq ? 0 : p[i++];
    switch (state) {
      case State::Ascii:
      case State::Roman:
      case State::Katakana:
      case State::LeadByte:
        if (eoq) return std::move(out).finish(w);
        if (b == 0x1B) {
          state = State::EscapeStart;
          break;
        }
        output = false;
        if (state == State::Katakana) {
          w.code_point_or_error(in(b, 0x21, 0x5F) ? 0xFF61 - 0x21 + b : 0);
        } else if (state == State::LeadByte) {
          if (in(b, 0x21, 0x7E)) {
            lead = b;
            state = State::TrailByte;
          } else {
            w.error();
          }
        } else if (b > 0x7F || b == 0x0E || b == 0x0F) {
          w.error();
        } else if (state == State::Roman && b == 0x5C) {
          w.code_point(0xA5);
        } else if (state == State::Roman && b == 0x7E) {
          w.code_point(0x203E);
        } else {
          w.byte(b);
        }
        break;
      case State::TrailByte:
        if (eoq) {
          state = State::LeadByte;
          w.error();
        } else if (b == 0x1B) {
          state = State::EscapeStart;
          w.error();
        } else {
          state = State::LeadByte;
          w.code_point_or_error(in(b, 0x21, 0x7E) ? tables::kJis0208[(lead - 0x21) * 94u + b - 0x21] : 0);
        }
        break;
      case State::EscapeStart:
        if (!eoq && (b == 0x24 || b == 0x28)) {
          lead = b;
          state = State::Escape;
          break;
        }
        if (!eoq) --i;
        output = false;
        state = output_state;
        w.error();
        break;
      case State::Escape: {
        const unsigned char leading = lead;
        lead = 0;
        std::optional<State> next;
        if (!eoq && leading == 0x28 && b == 0x42) next = State::Ascii;
        if (!eoq && leading == 0x28 && b == 0x4A) next = State::Roman;
        if (!eoq && leading == 0x28 && b == 0x49) next = State::Katakana;
        if (!eoq && leading == 0x24 && (b == 0x40 || b == 0x42)) next = State::LeadByte;
        if (next) {
          state = output_state = *next;
          // Two escape sequences in a row are an error.
          if (output) w.error();
          output = true;
          break;
        }
        i -= eoq ? 1 : 2;
        output = false;
        state = output_state;
        w.error();
        break;
      }
    }
  }
}

const Table* single_byte_table(Encoding e) {
  switch (e) {
    case E::Ibm866: return &tables::kIbm866;
    case E::Iso8859_2: return &tables::kIso8859_2;
    case E::Iso8859_3: return &tables::kIso8859_3;
    case E::Iso8859_4: return &tables::kIso8859_4;
    case E::Iso8859_5: return &tables::kIso8859_5;
    case E::Iso8859_6: return &tables::kIso8859_6;
    case E::Iso8859_7: return &tables::kIso8859_7;
    case E::Iso8859_8:
    case E::Iso8859_8I: return &tables::kIso8859_8;
    case E::Iso8859_10: return &tables::kIso8859_10;
    case E::Iso8859_13: return &tables::kIso8859_13;
    case E::Iso8859_14: return &tables::kIso8859_14;
    case E::Iso8859_15: return &tables::kIso8859_15;
    case E::Iso8859_16: return &tables::kIso8859_16;
    case E::Koi8R: return &tables::kKoi8R;
    case E::Koi8U: return &tables::kKoi8U;
    case E::Macintosh: return &tables::kMacintosh;
    case E::Windows874: return &tables::kWindows874;
    case E::Windows1250: return &tables::kWindows1250;
    case E::Windows1251: return &tables::kWindows1251;
    case E::Windows1252: return &tables::kWindows1252;
    case E::Windows1253: return &tables::kWindows1253;
    case E::Windows1254: return &tables::kWindows1254;
    case E::Windows1255: return &tables::kWindows1255;
    case E::Windows1256: return &tables::kWindows1256;
    case E::Windows1257: return &tables::kWindows1257;
    case E::Windows1258: return &tables::kWindows1258;
    case E::XMacCyrillic: return &tables::kXMacCyrillic;
    default: return nullptr;
  }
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
    case E::Gbk:
    case E::Gb18030: return decode_gb18030(data);
    case E::Big5: return decode_big5(data);
    case E::EucJp: return decode_euc_jp(data);
    case E::Iso2022Jp: return decode_iso_2022_jp(data);
    case E::ShiftJis: return decode_shift_jis(data);
    case E::EucKr: return decode_euc_kr(data);
    case E::XUserDefined: return decode_x_user_defined(data);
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
  return decode_single_byte(data, *single_byte_table(encoding));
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
      if (*encoding == E::Utf8 && !has_bom && valid_utf8(data)) return {unicode_lower(*hint), "", true};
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
  if (valid_utf8(data)) return {"utf-8", "", true};
  DecodeResult r = decode_utf8(data);
  size_t chars = 0;
  size_t replaced = 0;
  const std::string_view t = r.text;
  for_each_block(t, 0, [&](size_t a, size_t b) {  // (no character runs across the cuts)
    for (size_t i = a; i < b; ++i) {
      if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) ++chars;
    }
    const std::string_view piece = t.substr(a, b - a);
    for (size_t at = piece.find(kReplacement); at != std::string_view::npos; at = piece.find(kReplacement, at + 3)) {
      ++replaced;
    }
    return true;
  });
  if (chars > 0 && static_cast<double>(replaced) / static_cast<double>(chars) < 0.01) {
    return {"utf-8", std::move(r.text)};
  }
  return {"iso-8859-1", decode_single_byte(data, tables::kWindows1252).text};
}

}  // namespace vz::content_typer
