#include "content_typer/decoders.h"

#include <bzlib.h>
#include <fmt/format.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/bounded_buffer.h"
#include "common/hex.h"
#include "common/runtime.h"
#include "pipeline/sha256.h"

namespace vz::content_typer {
namespace {

constexpr std::array<int8_t, 256> make_base64_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kBase64 = make_base64_table();

bool is_base64_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A streaming decoder hands out up to `cap` bytes per call: 0 at the end of the data.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual tl::expected<size_t, std::string> read(char* out, size_t cap) = 0;
  // The bytes of the input the output so far was decoded from (some may wait in the decoder).
  virtual size_t consumed() const = 0;
  // After a failed read: the window of the stream or frame refused for its size, else 0.
  uint64_t refused_window() const { return refused_window_; }

 protected:
  uint64_t refused_window_ = 0;
};

bool starts_with(std::string_view data, size_t pos, std::string_view magic) {
  return data.size() - pos >= magic.size() && data.substr(pos, magic.size()) == magic;
}

constexpr std::string_view kGzipMagic("\x1f\x8b", 2);
constexpr std::string_view kBzip2Magic("BZh", 3);
constexpr std::string_view kXzMagic("\xfd" "7zXZ\0", 6);

class GzipDecoder final : public Decoder {
 public:
  explicit GzipDecoder(std::string_view data) : data_(data) {
    if (inflateInit2(&s_, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~GzipDecoder() override { inflateEnd(&s_); }

  tl::expected<size_t, std::string> read(char* out, size_t cap) override {
    s_.next_out = reinterpret_cast<Bytef*>(out);
    s_.avail_out = static_cast<uInt>(cap);
    while (!done_ && s_.avail_out == cap) {
      if (s_.avail_in == 0 && fed_ < data_.size()) {
        s_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data_.data() + fed_));
        s_.avail_in = static_cast<uInt>(std::min<size_t>(data_.size() - fed_, 1u << 30));
        fed_ += s_.avail_in;
      }
      const int rc = inflate(&s_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // The next member is decoded too while it begins with the magic; other bytes are ignored.
        const size_t at = fed_ - s_.avail_in;
        if (starts_with(data_, at, kGzipMagic)) {
          inflateReset(&s_);
        } else {
          done_ = true;
        }
      } else if (rc == Z_BUF_ERROR) {
        if (s_.avail_in == 0 && fed_ == data_.size()) return tl::unexpected(std::string("unexpected end of file"));
      } else if (rc != Z_OK) {
        return tl::unexpected(std::string(s_.msg != nullptr ? s_.msg : "corrupt deflate stream"));
      }
    }
    return cap - s_.avail_out;
  }
  size_t consumed() const override { return fed_ - s_.avail_in; }

 private:
  std::string_view data_;
  size_t fed_ = 0;  // bytes handed to the stream so far
  z_stream s_{};
  bool done_ = false;
};

class Bzip2Decoder final : public Decoder {
 public:
  explicit Bzip2Decoder(std::string_view data) : data_(data) { init(); }
  ~Bzip2Decoder() override { BZ2_bzDecompressEnd(&s_); }

  tl::expected<size_t, std::string> read(char* out, size_t cap) override {
    s_.next_out = out;
    s_.avail_out = static_cast<unsigned>(cap);
    while (!done_ && s_.avail_out == cap) {
      if (s_.avail_in == 0 && fed_ < data_.size()) {
        s_.next_in = const_cast<char*>(data_.data() + fed_);
        s_.avail_in = static_cast<unsigned>(std::min<size_t>(data_.size() - fed_, 1u << 30));
        fed_ += s_.avail_in;
      }
      const int rc = BZ2_bzDecompress(&s_);
      if (rc == BZ_STREAM_END) {
        const size_t at = fed_ - s_.avail_in;
        if (starts_with(data_, at, kBzip2Magic)) {
          char* next_out = s_.next_out;
          const unsigned avail_out = s_.avail_out;
          BZ2_bzDecompressEnd(&s_);
          s_ = bz_stream{};
          s_.next_out = next_out;
          s_.avail_out = avail_out;
          fed_ = at;
          init();
        } else {
          done_ = true;
        }
      } else if (rc != BZ_OK) {
        return tl::unexpected(fmt::format("bzip2 stream error {}", rc));
      } else if (s_.avail_in == 0 && fed_ == data_.size() && s_.avail_out == cap) {
        return tl::unexpected(std::string("unexpected end of input"));
      }
    }
    return cap - s_.avail_out;
  }
  size_t consumed() const override { return fed_ - s_.avail_in; }

 private:
  void init() {
    if (BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK) throw std::bad_alloc();
  }
  std::string_view data_;
  size_t fed_ = 0;  // bytes handed to the stream so far
  bz_stream s_{};
  bool done_ = false;
};

const char* lzma_message(lzma_ret rc) {
  switch (rc) {
    case LZMA_MEM_ERROR: return "cannot allocate memory";
    case LZMA_MEMLIMIT_ERROR: return "memory usage limit reached";
    case LZMA_FORMAT_ERROR: return "file format not recognized";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_DATA_ERROR: return "compressed data is corrupt";
    case LZMA_BUF_ERROR: return "unexpected end of input";
    default: return "internal error";
  }
}

// The memory liblzma's LZMA2 decoder needs beside its dictionary.
uint64_t lzma2_decoder_state() {
  static const uint64_t state = [] {
    lzma_options_lzma opt{};
    opt.dict_size = LZMA_DICT_SIZE_MIN;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    const uint64_t usage = lzma_raw_decoder_memusage(filters);
    return usage == UINT64_MAX ? uint64_t{1} << 20 : usage - LZMA_DICT_SIZE_MIN;
  }();
  return state;
}

// Room for the state of the filters that may come before LZMA2 in a block (BCJ, delta: about
// 1 KiB each, at most three of them).
constexpr uint64_t kXzFilterState = 16 << 10;

// The memory limit that admits a dictionary of up to `max_window` bytes.
uint64_t xz_memory_limit(uint64_t max_window) {
  const uint64_t state = lzma2_decoder_state() + kXzFilterState;
  return max_window > UINT64_MAX - state ? UINT64_MAX : max_window + state;
}

// The dictionary of a block that needs `memory` bytes to decode: the largest size LZMA2 can
// declare (2^n or 3 * 2^(n-1) bytes, 4 KiB at least) that leaves the decoder's own state.
uint64_t xz_dictionary_of(uint64_t memory) {
  const uint64_t room = memory > lzma2_decoder_state() ? memory - lzma2_decoder_state() : 0;
  uint64_t dict = LZMA_DICT_SIZE_MIN;
  for (int n = 12; n < 33; ++n) {
    for (const uint64_t size : {uint64_t{1} << n, uint64_t{3} << (n - 1)}) {
      if (size <= room) dict = std::max(dict, size);
    }
  }
  return std::min<uint64_t>(dict, UINT32_MAX);
}

class XzDecoder final : public Decoder {
 public:
  XzDecoder(std::string_view data, uint64_t max_window) : data_(data), memlimit_(xz_memory_limit(max_window)) {
    s_.next_in = reinterpret_cast<const uint8_t*>(data.data());
    s_.avail_in = data.size();
    init();
  }
  ~XzDecoder() override { lzma_end(&s_); }

  tl::expected<size_t, std::string> read(char* out, size_t cap) override {
    s_.next_out = reinterpret_cast<uint8_t*>(out);
    s_.avail_out = cap;
    while (!done_ && s_.avail_out == cap) {
      lzma_ret rc = lzma_code(&s_, s_.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
      if (rc == LZMA_STREAM_END) {
        size_t at = data_.size() - s_.avail_in;
        if (starts_with(data_, at, kXzMagic)) {
          const uint8_t* next_in = s_.next_in;
          const size_t avail_in = s_.avail_in;
          uint8_t* next_out = s_.next_out;
          const size_t avail_out = s_.avail_out;
          lzma_end(&s_);
          s_ = lzma_stream{};
          s_.next_in = next_in;
          s_.avail_in = avail_in;
          s_.next_out = next_out;
          s_.avail_out = avail_out;
          init();
        } else {
          done_ = true;
        }
      } else if (rc == LZMA_MEMLIMIT_ERROR) {
        refused_window_ = xz_dictionary_of(lzma_memusage(&s_));
        return tl::unexpected(std::string(lzma_message(rc)));
      } else if (rc != LZMA_OK) {
        return tl::unexpected(std::string(lzma_message(rc)));
      }
    }
    return cap - s_.avail_out;
  }
  size_t consumed() const override { return data_.size() - s_.avail_in; }

 private:
  void init() {
    lzma_ret rc = lzma_stream_decoder(&s_, memlimit_, 0);
    if (rc == LZMA_MEM_ERROR) throw std::bad_alloc();
    if (rc != LZMA_OK) throw std::runtime_error("xz decoder set-up failed");
  }
  std::string_view data_;
  uint64_t memlimit_;
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool done_ = false;
};

constexpr std::string_view kZstdMagic("\x28\xb5\x2f\xfd", 4);
constexpr int kZstdWindowLogMax = 31;  // the format's largest window on 64-bit machines

// The window that a zstd frame beginning at `frame` declares (its frame header, RFC 8878): none
// when it is no frame of the current format (a skippable or legacy frame) or its header is cut.
std::optional<uint64_t> zstd_frame_window(std::string_view frame) {
  if (frame.size() < 6 || !frame.starts_with(kZstdMagic)) return std::nullopt;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(frame[i]); };
  const uint8_t descriptor = byte(4);
  if ((descriptor & 0x20) == 0) {  // a window descriptor: exponent and mantissa
    const uint64_t base = uint64_t{1} << (10 + (byte(5) >> 3));
    return base + base / 8 * (byte(5) & 7);
  }
  // A single segment: the window is the content size.
  constexpr size_t kDictionaryIdSize[] = {0, 1, 2, 4};
  constexpr size_t kContentSizeSize[] = {1, 2, 4, 8};
  const size_t at = 5 + kDictionaryIdSize[descriptor & 3];
  const size_t n = kContentSizeSize[descriptor >> 6];
  if (frame.size() < at + n) return std::nullopt;
  uint64_t size = 0;
  for (size_t i = 0; i < n; ++i) size |= uint64_t{byte(at + i)} << (8 * i);
  return n == 2 ? size + 256 : size;
}

class ZstdDecoder final : public Decoder {
 public:
  ZstdDecoder(std::string_view data, uint64_t max_window)
      : ctx_(ZSTD_createDCtx()), in_{data.data(), data.size(), 0}, max_window_(max_window) {
    if (ctx_ == nullptr) throw std::bad_alloc();
    // Frames are checked against the output limit here, before the decoder sees them.
    if (ZSTD_isError(ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, kZstdWindowLogMax))) {
      ZSTD_freeDCtx(ctx_);
      throw std::runtime_error("zstd decoder set-up failed");
    }
  }
  ~ZstdDecoder() override { ZSTD_freeDCtx(ctx_); }

  tl::expected<size_t, std::string> read(char* out, size_t cap) override {
    ZSTD_outBuffer o{out, cap, 0};
    while (o.pos == 0) {
      if (in_.pos == in_.size && frame_done_) return 0;
      if (frame_done_) {  // a frame begins here
        const auto* next = static_cast<const char*>(in_.src) + in_.pos;
        const auto window = zstd_frame_window(std::string_view(next, in_.size - in_.pos));
        if (window && *window > max_window_) {
          refused_window_ = *window;
          return tl::unexpected(std::string("frame window too large"));
        }
      }
      const size_t before_in = in_.pos;
      size_t rc = ZSTD_decompressStream(ctx_, &o, &in_);
      if (ZSTD_isError(rc)) return tl::unexpected(std::string(ZSTD_getErrorName(rc)));
      frame_done_ = rc == 0;
      if (o.pos == 0 && in_.pos == before_in && in_.pos == in_.size) {
        if (frame_done_) return 0;
        return tl::unexpected(std::string("input ends inside a frame"));
      }
    }
    return o.pos;
  }
  size_t consumed() const override { return in_.pos; }

 private:
  ZSTD_DCtx* ctx_;
  ZSTD_inBuffer in_;
  uint64_t max_window_;
  bool frame_done_ = true;  // an empty input holds no frame
};

// The window of the xz and zstd decoders is memory of their own beside the output, filled as the
// output is made. A stream whose window is larger than the output limit is refused before the
// window is allocated, so that a call holds at most the output limit (and one step) of output and
// a window no larger than that limit. Under a smaller limit the formats' usual windows are still
// decoded (only as much of them is filled as the output limit lets through): xz's largest preset
// (64 MiB) and zstd's levels 1 to 19 (8 MiB, all that HTTP's zstd coding allows).
constexpr uint64_t kXzUsualWindow = 64 << 20;
constexpr uint64_t kZstdUsualWindow = 8 << 20;
std::unique_ptr<Decoder> open_decoder(std::string_view data, CompressionType codec, uint64_t max_output) {
  switch (codec) {
    case CompressionType::Gzip: return std::make_unique<GzipDecoder>(data);
    case CompressionType::Bzip2: return std::make_unique<Bzip2Decoder>(data);
    case CompressionType::Xz: return std::make_unique<XzDecoder>(data, std::max(max_output, kXzUsualWindow));
    case CompressionType::Zstd: return std::make_unique<ZstdDecoder>(data, std::max(max_output, kZstdUsualWindow));
    case CompressionType::None: break;
  }
  return nullptr;
}

}  // namespace

namespace {

// Strict decode of the `n` symbols that `next()` hands out one at a time (white space already
// skipped); `last` and `before_last` are the final two symbols. Offsets in messages count symbols.
template <class Next>
tl::expected<std::string, ContentTyperError> decode_symbols(size_t n, unsigned char before_last, unsigned char last,
                                                            Next next) {
  std::string out;
  if (n == 0) return out;
  if (n % 4 != 0) return tl::unexpected(ContentTyperError::base64("invalid input length"));
  size_t pad = 0;
  if (last == '=') pad = before_last == '=' ? 2 : 1;
  out.resize(n / 4 * 3 - pad);
  char* o = out.data();
  const size_t full = pad ? n - 4 : n;
  unsigned char q[4];
  runtime::StopPoints stops;  // a long layer may stop as it goes
  for (size_t i = 0; i < full; i += 4) {
    stops.at(i);
    q[0] = next();
    q[1] = next();
    q[2] = next();
    q[3] = next();
    const int a = kBase64[q[0]], b = kBase64[q[1]], c = kBase64[q[2]], d = kBase64[q[3]];
    if ((a | b | c | d) < 0) {
      for (size_t k = 0;; ++k) {
        if (kBase64[q[k]] < 0) {
          return tl::unexpected(ContentTyperError::base64(fmt::format("invalid symbol {} at offset {}", q[k], i + k)));
        }
      }
    }
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
    o += 3;
  }
  if (pad) {
    const size_t i = n - 4;
    const size_t data_symbols = 4 - pad;
    for (auto& ch : q) ch = next();
    uint32_t v = 0;
    for (size_t k = 0; k < data_symbols; ++k) {
      const unsigned char ch = q[k];
      const int s = kBase64[ch];
      if (s < 0) {
        return tl::unexpected(
            ContentTyperError::base64(ch == '=' ? std::string("invalid padding")
                                                 : fmt::format("invalid symbol {} at offset {}", ch, i + k)));
      }
      v |= uint32_t(s) << (18 - 6 * k);
    }
    // The bits of the last data symbol that carry no data must be zero.
    const uint32_t unused = pad == 2 ? 0xFFFFu : 0xFFu;
    if ((v & unused) != 0) {
      return tl::unexpected(ContentTyperError::base64(
          fmt::format("invalid last symbol {} at offset {}", q[data_symbols - 1], i + data_symbols - 1)));
    }
    o[0] = static_cast<char>(v >> 16);
    if (pad == 1) o[1] = static_cast<char>(v >> 8);
  }
  return out;
}

}  // namespace

tl::expected<std::string, ContentTyperError> decode_base64_strict(std::string_view t) {
  const auto* in = reinterpret_cast<const unsigned char*>(t.data());
  const size_t n = t.size();
  return decode_symbols(n, n >= 2 ? in[n - 2] : 0, n >= 1 ? in[n - 1] : 0, [&in] { return *in++; });
}

tl::expected<std::string, ContentTyperError> decode_base64_layer(std::string_view data) {
  // Decoded straight from the input, skipping white space as it goes: no white-space-free copy
  // of the layer is made.
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  const auto* const end = in + data.size();
  size_t n = 0;
  unsigned char tail[2] = {0, 0};
  for (const unsigned char* p = in; p != end;) {
    if (p != in) runtime::stop_point();  // a block at a time
    for (const unsigned char* to = p + std::min<size_t>(static_cast<size_t>(end - p), runtime::kStopStep); p != to;
         ++p) {
      if (is_base64_space(*p)) continue;
      ++n;
      tail[0] = tail[1];
      tail[1] = *p;
    }
  }
  return decode_symbols(n, tail[0], tail[1], [&in] {
    while (is_base64_space(*in)) ++in;
    return *in++;
  });
}

std::string sha256_hex(std::string_view data) {
  const auto d = pipeline::sha256_of(data, [] { return !runtime::interruption_point(); });
  if (!d) throw runtime::Stopped{};
  return hex_encode_lower(std::string_view(reinterpret_cast<const char*>(d->data()), d->size()));
}

std::string ratio_over_limit(double ratio, double limit) {
  for (int digits = 1; digits < 6; ++digits) {
    const std::string shown = fmt::format("{:.{}f}", ratio, digits);
    const std::string shown_limit = fmt::format("{:.{}f}", limit, digits);
    if (shown != shown_limit) return fmt::format("{}:1 > {}:1", shown, shown_limit);
  }
  return fmt::format("{}:1 > {}:1", ratio, limit);
}

tl::expected<std::string, ContentTyperError> decompress(std::string_view data, CompressionType codec,
                                                        const ContentTyperConfig& config) {
  const uint64_t max_output = config.max_output_size.value_or(kDefaultMaxOutputSize);
  const double max_ratio = config.max_expansion_ratio.value_or(kDefaultMaxExpansionRatio);
  const size_t input_length = data.size();
  std::unique_ptr<Decoder> decoder = open_decoder(data, codec, max_output);
  if (!decoder) return tl::unexpected(ContentTyperError::decompression("no codec"));
  // The checks below stop the output at most one step past max_output, so the buffer never
  // needs room for more than that: it grows along the halvings of that ceiling, never past it.
  const size_t ceiling = max_output > SIZE_MAX - kDecompressStep ? SIZE_MAX : max_output + kDecompressStep;
  std::string out;
  for (;;) {
    const size_t at = out.size();
    // (A long output moves to its larger buffer a block at a time, stopping as it goes.)
    reserve_bounded(out, at + kDecompressStep, ceiling, runtime::kStopStep, runtime::stop_point);
    out.resize(at + kDecompressStep);
    auto got = decoder->read(out.data() + at, kDecompressStep);
    if (!got) {
      if (const uint64_t window = decoder->refused_window()) {
        return tl::unexpected(ContentTyperError::window_too_large(window, max_output));
      }
      return tl::unexpected(ContentTyperError::decompression(std::move(got.error())));
    }
    out.resize(at + *got);
    if (*got == 0) break;
    runtime::stop_point();
    if (out.size() > max_output) {
      return tl::unexpected(ContentTyperError::dos_limit(fmt::format(
          "Decompressed output exceeds max_output_size ({} bytes > {} bytes)", out.size(), max_output)));
    }
    if (input_length != 0) {
      const double ratio = static_cast<double>(out.size()) / static_cast<double>(input_length);
      if (ratio > max_ratio) {
        // The whole input would expand past the limit already. The ratio shown is the one its
        // decoded part reached (output to the input it came from), never below the limit.
        const double reached = static_cast<double>(out.size()) /
                               static_cast<double>(std::clamp<size_t>(decoder->consumed(), 1, input_length));
        return tl::unexpected(ContentTyperError::dos_limit(
            fmt::format("Decompression expansion ratio exceeded ({})", ratio_over_limit(reached, max_ratio))));
      }
    }
  }
  return out;
}

}  // namespace vz::content_typer
