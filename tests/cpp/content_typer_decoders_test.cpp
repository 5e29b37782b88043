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
  // A body of several MiB, which moves to each larger buffer a block at a time.
  std::string long_body;
  for (uint64_t i = 0; long_body.size() < (5u << 20) + 123; ++i) long_body += fmt::format("{} ", i * 2654435761u % 1000003);
  EXPECT_EQ(*decompress(gzip(long_body), CompressionType::Gzip, c), long_body);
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
  // Ratio: refused at the step where the output passes the limit times the whole input; the text
  // shows the ratio the decoded part reached (output to the input read for it), with one decimal.
  auto r = decompress(packed, CompressionType::Gzip, limits(std::nullopt, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ContentTyperError::Kind::DosLimit);
  const std::string prefix = "DoS limit exceeded: Decompression expansion ratio exceeded (";
  const std::string text = r.error().display();
  ASSERT_TRUE(text.starts_with(prefix) && text.ends_with(":1 > 100.0:1)")) << text;
  const std::string shown = text.substr(prefix.size(), text.find(':', prefix.size()) - prefix.size());
  EXPECT_EQ(shown.size() - shown.find('.'), 2u) << text;
  EXPECT_GT(std::stod(shown), 100.0 * body.size() / (100 * 1024)) << text;  // far above the limit, as the body is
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

TEST(Decompress, TheRatioShownIsTheOneReached) {
  // A body that expands 1000-fold is refused with a ratio near that, for every codec (a decoder
  // that reads its whole input at once shows the output so far over all of it), and never one that
  // reads as the limit itself.
  const std::string body(4 << 20, '\0');
  const std::pair<std::string, CompressionType> cases[] = {
      {gzip(body), CompressionType::Gzip}, {bzip2(body), CompressionType::Bzip2},
      {xz(body), CompressionType::Xz}, {zstd(body), CompressionType::Zstd}};
  for (const auto& [packed, codec] : cases) {
    auto r = decompress(packed, codec, limits(std::nullopt, 100.0));
    ASSERT_FALSE(r) << static_cast<int>(codec);
    const std::string text = r.error().display();
    const size_t open = text.find('(');
    const double shown = std::stod(text.substr(open + 1));
    EXPECT_GT(shown, 100.0) << text;
    EXPECT_NE(text.substr(open + 1, 5), "100.0") << text;
  }
  auto r = decompress(gzip(body), CompressionType::Gzip, limits(std::nullopt, 100.0));
  ASSERT_FALSE(r);
  EXPECT_GT(std::stod(r.error().message.substr(r.error().message.find('(') + 1)), 500.0) << r.error().display();
  // A ratio just past the limit: as many digits as show it above the limit.
  EXPECT_EQ(ratio_over_limit(1029.34, 100.0), "1029.3:1 > 100.0:1");
  EXPECT_EQ(ratio_over_limit(100.04, 100.0), "100.04:1 > 100.00:1");
  EXPECT_EQ(ratio_over_limit(100.0004, 100.0), "100.0004:1 > 100.0000:1");
  EXPECT_EQ(ratio_over_limit(1.25, 0.99), "1.2:1 > 1.0:1");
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

// A zstd frame whose header declares `window` bytes (a window descriptor, exponent and mantissa,
// written over the one the encoder chose: a larger window than the frame uses is valid).
std::string zstd_declaring(const std::string& data, uint64_t window) {
  std::string frame = zstd_with_window(data, 10);
  int exponent = 0;
  while ((uint64_t{1} << (exponent + 11)) <= window) ++exponent;
  const uint64_t base = uint64_t{1} << (exponent + 10);
  frame[5] = static_cast<char>(exponent << 3 | (window - base) / (base / 8));
  return frame;
}

TEST(Decompress, WindowsUpToTheOutputLimitAreDecodedLargerOnesRefused) {
  // The window is memory beside the output: any window up to the output limit is decoded, a
  // larger one is refused before it is allocated, with the window in the error. Under a small
  // limit the formats' usual windows (64 MiB for xz, 8 MiB for zstd) are still decoded.
  const std::string data = "window check, window check";
  constexpr uint64_t MiB = 1 << 20;
  struct Case {
    std::string packed;
    CompressionType codec;
    uint64_t limit;
    uint64_t refused_window;  // 0: decoded
  };
  const Case cases[] = {
      {xz_with_dictionary(data, 128 * MiB), CompressionType::Xz, 128 * MiB, 0},
      {xz_with_dictionary(data, 192 * MiB), CompressionType::Xz, 128 * MiB, 192 * MiB},
      {xz_with_dictionary(data, 1536 * MiB), CompressionType::Xz, 128 * MiB, 1536 * MiB},
      {xz(data) + xz_with_dictionary(data, 256 * MiB), CompressionType::Xz, 128 * MiB, 256 * MiB},  // 2nd stream
      {xz_with_dictionary(data, 64 * MiB), CompressionType::Xz, MiB, 0},
      {xz_with_dictionary(data, 96 * MiB), CompressionType::Xz, MiB, 96 * MiB},
      {zstd_declaring(data, 128 * MiB), CompressionType::Zstd, 128 * MiB, 0},
      {zstd_declaring(data, 144 * MiB), CompressionType::Zstd, 128 * MiB, 144 * MiB},
      {zstd_declaring(data, uint64_t{1} << 31), CompressionType::Zstd, 128 * MiB, uint64_t{1} << 31},
      {zstd(data) + zstd_declaring(data, 256 * MiB), CompressionType::Zstd, 128 * MiB, 256 * MiB},  // 2nd frame
      {zstd_declaring(data, 8 * MiB), CompressionType::Zstd, MiB, 0},
      {zstd_declaring(data, 9 * MiB), CompressionType::Zstd, MiB, 9 * MiB},
  };
  for (const Case& c : cases) {
    auto r = decompress(c.packed, c.codec, limits(c.limit, 1e9));
    if (c.refused_window == 0) {
      EXPECT_EQ(outcome(r), data) << c.limit;
      continue;
    }
    ASSERT_FALSE(r) << c.refused_window;
    EXPECT_EQ(r.error().kind, ContentTyperError::Kind::Decompression);
    EXPECT_EQ(r.error().window, c.refused_window);
    EXPECT_EQ(r.error().window_limit, c.limit);
    EXPECT_EQ(r.error().display(), fmt::format("Decompression failed: window of {} bytes exceeds the output limit "
                                               "of {} bytes", c.refused_window, c.limit));
  }
  // A single-segment zstd frame's window is its content size.
  const std::string sized(12 * MiB, 'w');
  std::string single(ZSTD_compressBound(sized.size()), '\0');
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 24);  // more than the content: one segment
  single.resize(ZSTD_compress2(cctx, single.data(), single.size(), sized.data(), sized.size()));
  ZSTD_freeCCtx(cctx);
  ASSERT_NE(static_cast<uint8_t>(single[4]) & 0x20, 0);
  auto refused = decompress(single, CompressionType::Zstd, limits(MiB, 1e9));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().window, sized.size());
  EXPECT_EQ(outcome(decompress(single, CompressionType::Zstd, limits(sized.size(), 1e9))), sized);
  // Without a configured limit, the default one (256 MiB) holds.
  EXPECT_EQ(outcome(decompress(xz_with_dictionary(data, 256 * MiB), CompressionType::Xz, limits(std::nullopt, 1e9))),
            data);
  EXPECT_EQ(outcome(decompress(zstd_declaring(data, 256 * MiB), CompressionType::Zstd, limits(std::nullopt, 1e9))),
            data);
  EXPECT_EQ(decompress(zstd_declaring(data, 320 * MiB), CompressionType::Zstd, limits(std::nullopt, 1e9)).error().window,
            320 * MiB);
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
