// Character sets: the encoding labels of the WHATWG Encoding Standard, decoding by encoding with
// byte-order-mark sniffing and U+FFFD for malformed input, and the detection of how a body reads
// as text (or that it is binary).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vz::content_typer {

enum class Encoding : uint8_t {
  Utf8, Ibm866, Iso8859_2, Iso8859_3, Iso8859_4, Iso8859_5, Iso8859_6, Iso8859_7, Iso8859_8, Iso8859_8I,
  Iso8859_10, Iso8859_13, Iso8859_14, Iso8859_15, Iso8859_16, Koi8R, Koi8U, Macintosh, Windows874, Windows1250,
  Windows1251, Windows1252, Windows1253, Windows1254, Windows1255, Windows1256, Windows1257, Windows1258,
  XMacCyrillic, Gbk, Gb18030, Big5, EucJp, Iso2022Jp, ShiftJis, EucKr, Replacement, Utf16Be, Utf16Le,
  XUserDefined,
};

// The encoding of a label: surrounding ASCII white space ignored, ASCII letters without case; none
// for an unknown label.
std::optional<Encoding> encoding_for_label(std::string_view label);

struct DecodeResult {
  std::string text;  // UTF-8
  bool had_errors = false;  // a malformed sequence was replaced by U+FFFD
};

// Decodes without byte-order-mark sniffing.
DecodeResult decode_without_bom(std::string_view data, Encoding encoding);
// A leading EF BB BF selects UTF-8, FE FF UTF-16BE and FF FE UTF-16LE (the mark is removed);
// otherwise `encoding` decodes.
DecodeResult decode_with_bom_sniff(std::string_view data, Encoding encoding);

struct CharsetDetection {
  std::string charset;  // "binary", "utf-8", "utf-16le", "utf-16be", "iso-8859-1" or the hint lower-cased
  std::string text;     // empty for "binary"
  // The text is the data itself (valid UTF-8 without a byte-order mark): `text` stays empty and
  // no copy is made.
  bool text_is_data = false;

  std::string_view text_view(std::string_view data) const { return text_is_data ? data : std::string_view(text); }
};

// How the bytes read as text: the caller's charset label when it decodes them cleanly, a
// byte-order mark, "binary" for NUL bytes in the first 1024 bytes or a PDF or PNG signature,
// UTF-8 (also with under 1 % replaced characters), else windows-1252 named "iso-8859-1".
CharsetDetection detect_charset(std::string_view data, const std::optional<std::string>& hint);

}  // namespace vz::content_typer
