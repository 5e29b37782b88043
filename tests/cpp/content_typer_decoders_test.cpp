#include "content_typer/decoders.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "content_typer_test_util.h"

using namespace vz::content_typer;
using namespace vz::content_typer::testing;

namespace {

ContentTyperConfig limits(std::optional<uint64_t> max_output, std::optional<double> ratio) {
  ContentTyperConfig c;
  c.max_output_size = max_output;
  c.max_expansion_ratio = ratio;
  return c;
}

TEST(Base64Layer, StrictDecoding) {
  EXPECT_EQ(*decode_base64_layer("aGVsbG8gd29ybGQ="), "hello world");
  EXPECT_EQ(*decode_base64_layer("aGVs\r\nbG8g\nd29y bGQ=\t"), "hello world");
  EXPECT_EQ(*decode_base64_layer(""), "");
  EXPECT_EQ(*decode_base64_layer("YQ=="), "a");
  const char* bad[] = {"aGVsbG8\fgd29ybGQ=", "aGVsbG8", "a-_b", "YQ=", "YR==", "YQ==YQ==", "Y=Q=", "====", "YQ===="};
  for (const char* text : bad) {
    auto r = decode_base64_layer(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, ContentTyperError::Kind::Base64);
    EXPECT_TRUE(r.error().display().starts_with("Base64 decode failed: ")) << r.error().display();
  }
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Decompress, EveryCodecRoundTripsAndConcatenatedStreamsAreDecodedWhole) {
  const std::string a = "first part of the body, ";
  const std::string b = "second part of the body";
  const ContentTyperConfig c = limits(std::nullopt, 1000.0);
  EXPECT_EQ(*decompress(gzip(a) + gzip(b), CompressionType::Gzip, c), a + b);
  EXPECT_EQ(*decompress(gzip(a) + "trailing junk", CompressionType::Gzip, c), a);
  EXPECT_EQ(*decompress(bzip2(a) + bzip2(b), CompressionType::Bzip2, c), a + b);
  EXPECT_EQ(*decompress(bzip2(a) + "junk", CompressionType::Bzip2, c), a);
  EXPECT_EQ(*decompress(xz(a) + xz(b), CompressionType::Xz, c), a + b);
  EXPECT_EQ(*decompress(xz(a) + "junk", CompressionType::Xz, c), a);
  EXPECT_EQ(*decompress(zstd(a) + zstd(b), CompressionType::Zstd, c), a + b);
}

TEST(Decompress, MalformedStreamsAreDecompressionErrors) {
  const std::string body(5000, 'q');
  std::string cut = gzip(body);
  cut.pop_back();
  std::string bad_crc = gzip(body);
  bad_crc[bad_crc.size() - 6] ^= 0x55;
  std::string bad_xz = xz(body);
  bad_xz[bad_xz.size() / 2] ^= 0x55;
  const std::pair<std::string, CompressionType> cases[] = {
      {cut, CompressionType::Gzip},
      {bad_crc, CompressionType::Gzip},
      {gzip(body).substr(0, 10), CompressionType::Gzip},
      {std::string("\x1F\x8B garbage"), CompressionType::Gzip},
      {bzip2(body).substr(0, 30), CompressionType::Bzip2},
      {bad_xz, CompressionType::Xz},
      {xz(body).substr(0, 40), CompressionType::Xz},
      {zstd(body).substr(0, 9), CompressionType::Zstd},
      {zstd(body) + "junk", CompressionType::Zstd},
  };
  for (const auto& [data, codec] : cases) {
    auto r = decompress(data, codec, limits(std::nullopt, 10000.0));
    ASSERT_FALSE(r) << static_cast<int>(codec);
    EXPECT_EQ(r.error().kind, ContentTyperError::Kind::Decompression) << r.error().display();
  }
}

TEST(Decompress, LimitsAreCheckedAfterEveryStep) {
  const std::string body(200 * 1024, 'z');
  const std::string packed = gzip(body);
  // Ratio: the step at which it is crossed is reported, with one decimal.
  auto r = decompress(packed, CompressionType::Gzip, limits(std::nullopt, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ContentTyperError::Kind::DosLimit);
  const double expected_ratio = 8192.0 * std::ceil((100.0 * packed.size() + 1) / 8192.0) / packed.size();
  EXPECT_EQ(r.error().display(), fmt::format("DoS limit exceeded: Decompression expansion ratio exceeded ({:.1f}:1 > 100.0:1)",
                                             expected_ratio));
  EXPECT_TRUE(decompress(packed, CompressionType::Gzip, limits(std::nullopt, 1000.0)));
  // Exactly at the limits passes; a byte more fails, the size check first.
  const double exact_ratio = static_cast<double>(body.size()) / packed.size();
  EXPECT_TRUE(decompress(packed, CompressionType::Gzip, limits(body.size(), exact_ratio)));
  r = decompress(packed, CompressionType::Gzip, limits(body.size() - 1, 1e9));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            fmt::format("Decompressed output exceeds max_output_size ({} bytes > {} bytes)", body.size(), body.size() - 1));
  EXPECT_FALSE(decompress(packed, CompressionType::Gzip, limits(body.size(), exact_ratio * 0.999)));
}

TEST(Decompress, XzMemoryLimitRefusesHugeDictionaries) {
  // A stream whose block asks for a 1.5 GiB dictionary: the decoder refuses it before allocating.
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  opt.dict_size = 1536u << 20;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  const std::string data = "tiny";
  std::string out(1024, '\0');
  size_t pos = 0;
  ASSERT_EQ(lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                      data.size(), reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()),
            LZMA_OK);
  out.resize(pos);
  auto r = decompress(out, CompressionType::Xz, limits(std::nullopt, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ContentTyperError::Kind::Decompression);
  ContentTyperConfig roomy = limits(uint64_t{8} << 30, std::nullopt);
  EXPECT_EQ(*decompress(out, CompressionType::Xz, roomy), data);
}

// An xz stream whose block asks for a dictionary of `dict_size` bytes.
std::string xz_with_dictionary(const std::string& data, uint32_t dict_size) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  opt.dict_size = dict_size;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::string out(1024 + data.size(), '\0');
  size_t pos = 0;
  if (lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                data.size(), reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK) {
    throw std::runtime_error("xz");
  }
  out.resize(pos);
  return out;
}

// A zstd frame that announces a window of 2^`window_log` bytes.
std::string zstd_with_window(const std::string& data, int window_log) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_compressStream2(c, &o, &in, ZSTD_e_continue);  // size unknown: the window is kept as asked
  while (ZSTD_compressStream2(c, &o, &in, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(c);
  out.resize(o.pos);
  return out;
}

// The output, or the error's text.
std::string outcome(const tl::expected<std::string, ContentTyperError>& r) { return r ? *r : r.error().display(); }

TEST(Decompress, DecoderWindowsStayWithinAQuarterOfTheOutputLimit) {
  // The window is memory beside the output: at the default limit (256 MiB) a 128 MiB window is
  // refused, the largest xz preset (64 MiB) and zstd's usual windows are decoded; a limit of eight
  // times the window (room for the decoder's own state beside it) admits it.
  const std::string data = "window check, window check";
  const ContentTyperConfig defaults = limits(std::nullopt, 1e9);
  const ContentTyperConfig large = limits(uint64_t{1} << 30, 1e9);
  EXPECT_FALSE(decompress(xz_with_dictionary(data, 128u << 20), CompressionType::Xz, defaults));
  EXPECT_EQ(outcome(decompress(xz_with_dictionary(data, 128u << 20), CompressionType::Xz, large)), data);
  EXPECT_EQ(outcome(decompress(xz_with_dictionary(data, 64u << 20), CompressionType::Xz, defaults)), data);
  auto refused = decompress(zstd_with_window(data, 27), CompressionType::Zstd, defaults);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ContentTyperError::Kind::Decompression);
  EXPECT_EQ(outcome(decompress(zstd_with_window(data, 27), CompressionType::Zstd, large)), data);
  EXPECT_EQ(outcome(decompress(zstd_with_window(data, 26), CompressionType::Zstd, defaults)), data);
  EXPECT_EQ(outcome(decompress(zstd_with_window(data, 23), CompressionType::Zstd, limits(4096, 1e9))), data);
}

TEST(Decompress, OutputBufferNeverHasRoomPastTheLimitAndOneStep) {
  // Sizes where a doubling buffer would have overshot the limit by up to half again.
  for (const uint64_t max_output : {uint64_t{200000}, uint64_t{140000}, uint64_t{70001}}) {
    const std::string body(max_output, 'r');
    const std::pair<std::string, CompressionType> cases[] = {
        {gzip(body), CompressionType::Gzip},
        {bzip2(body), CompressionType::Bzip2},
        {xz(body), CompressionType::Xz},
        {zstd(body), CompressionType::Zstd},
    };
    for (const auto& [packed, codec] : cases) {
      auto r = decompress(packed, codec, limits(max_output, 1e9));
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, body);
      EXPECT_LE(r->capacity(), max_output + kDecompressStep) << static_cast<int>(codec) << " " << max_output;
    }
  }
}

TEST(Base64Layer, WhiteSpaceIsSkippedInPlaceWithOffsetsOfTheSymbols) {
  // Offsets in messages count symbols, not the white space between them.
  auto r = decode_base64_layer("aGVs\r\nbG8*\nd29ybGQ=");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid symbol 42 at offset 7");
  r = decode_base64_layer(" YR\n== ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid last symbol 82 at offset 1");
  r = decode_base64_layer("YQ\n=\n=");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "a");
  const std::string payload(3000, '\x9c');
  EXPECT_EQ(*decode_base64_layer(base64(payload, 76)), payload);
}

}  // namespace
