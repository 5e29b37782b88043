// Byte fixtures of the content typer's tests: compressed streams, base64 text and small files.
#pragma once

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace vz::content_typer::testing {

inline std::string gzip(std::string_view data) {
  z_stream s{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  if (deflateInit2(&s, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("zlib");
  // Asked after the init, so the bound fits these settings. The single Z_FINISH call below relies
  // on room for the whole stream.
  std::string out(deflateBound(&s, data.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

inline std::string bzip2(std::string_view data) {
  // bzip2 can enlarge data that does not compress, by about 1 percent plus 600 bytes. The length
  // goes in as capacity and comes back as the bytes written.
  unsigned len = static_cast<unsigned>(data.size() + data.size() / 100 + 700);
  std::string out(len, '\0');
  BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()), 9, 0, 0);
  out.resize(len);
  return out;
}

inline std::string xz(std::string_view data) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  // The encoder writes from pos and moves it on, so it ends as the stream's length.
  size_t pos = 0;
  lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                          reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
  out.resize(pos);
  return out;
}

inline std::string zstd(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  // The compression runs before resize, so out.size() is still the full bound when passed as
  // capacity.
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

inline std::string base64(std::string_view data, size_t line = 0) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: "ABC" gives 16, 20, 9, 3, that is
    // "QUJD". The uint8_t casts keep bytes above 0x7F from spreading their sign into the higher
    // bits.
    const uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  // Leftover bytes are filled up with zero bits and padded to four characters: "A" gives "QQ==",
  // "AB" gives "QUI=".
  if (i + 1 == data.size()) {
    const uint32_t v = uint8_t(data[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    const uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  if (line == 0) return out;
  std::string wrapped;
  // The last line may be shorter, and it too ends in a line feed.
  for (size_t at = 0; at < out.size(); at += line) wrapped += out.substr(at, line) + "\n";
  return wrapped;
}

// A ZIP archive of stored entries (local headers only, which is what the sniffers read).
inline std::string zip_of(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  std::string out;
  auto le = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  for (const auto& [name, content] : entries) {
    out += "PK\x03\x04";
    // Order and widths make up the fixed 30-byte local header. Method 0 means stored, so the
    // compressed and plain sizes written after the CRC are equal.
    le(20, 2);
    le(0, 2);
    le(0, 2);
    le(0, 4);
    le(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()))), 4);
    le(static_cast<uint32_t>(content.size()), 4);
    le(static_cast<uint32_t>(content.size()), 4);
    le(static_cast<uint32_t>(name.size()), 2);
    le(0, 2);
    out += name;
    out += content;
  }
  return out;
}

inline std::string docx() {
  return zip_of({{"[Content_Types].xml", "<Types/>"}, {"_rels/.rels", "<Relationships/>"},
                 {"word/document.xml", "<w:document/>"}});
}

// The explicit length keeps the zero bytes, at which a plain literal would end. The 29 bytes are
// the signature (8), chunk length and type (8) and the IHDR data (13) of a 1 by 1 image.
inline std::string png() { return std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 29); }

}  // namespace vz::content_typer::testing
