// The content typer: the unwrap loop over 100 MB of text (ASCII and mixed UTF-8), base64 of a
// gzip body of 50 MB of text, the refusal of a gzip bomb, charset detection of ASCII and the MIME
// classification of a declared type.
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "content_typer/charset.h"
#include "content_typer/decoders.h"
#include "content_typer/unwrap_loop.h"

namespace {

using namespace vz::content_typer;

// Deterministic text of about `size` bytes: words from `words` in lines of 40..100 bytes.
std::string make_text(const std::vector<std::string>& words, size_t size) {
  std::string out;
  out.reserve(size + 128);
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  size_t line = 0;
  while (out.size() < size) {
    const std::string& w = words[next() % words.size()];
    out += w;
    line += w.size();
    if (line > 40 + next() % 60) {
      out += '\n';
      line = 0;
    } else {
      out += ' ';
      ++line;
    }
  }
  return out;
}

const std::vector<std::string> kAsciiWords = {"the", "shipment", "left", "the", "harbour", "on", "monday", "and",
                                              "reached", "its", "port", "after", "nine", "days,", "with", "every",
                                              "container", "sealed", "and", "checked.", "Invoices", "follow", "later."};
const std::vector<std::string> kMixedWords = {"the", "caf\xC3\xA9", "na\xC3\xAFve", "Stra\xC3\x9F" "e", "shipment",
                                              "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "left", "port",
                                              "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "r\xC3\xA9sum\xC3\xA9", "and",
                                              "reached", "\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC"};

std::string gzip_of(std::string_view data) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, data.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

std::string base64_of(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(data.size() / 3 * 4 + 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (i < data.size()) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (i + 1 < data.size()) v |= uint8_t(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void unwrap_text(benchmark::State& state, const std::vector<std::string>& words) {
  const std::string text = make_text(words, 100'000'000);
  const ContentTyperConfig config = content_typer_config_from_global();
  for (auto _ : state) {
    ContentTyperInput in{text, std::nullopt, std::nullopt, std::nullopt, false};
    auto out = run_unwrap_loop(in, config);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_UnwrapAsciiText100MB(benchmark::State& state) { unwrap_text(state, kAsciiWords); }
void BM_UnwrapMixedUtf8Text100MB(benchmark::State& state) { unwrap_text(state, kMixedWords); }

// Throughput counted in bytes of output (the 50 MB of text).
void BM_UnwrapBase64Gzip50MB(benchmark::State& state) {
  const std::string text = make_text(kAsciiWords, 50'000'000);
  const std::string body = base64_of(gzip_of(text));
  ContentTyperConfig config = content_typer_config_from_global();
  config.max_expansion_ratio = 1000.0;  // this text compresses better than 100:1 allows
  for (auto _ : state) {
    ContentTyperInput in{body, std::nullopt, std::nullopt, std::nullopt, false};
    auto out = run_unwrap_loop(in, config);
    if (!out || out->unwrap_iterations != 2) state.SkipWithError("not unwrapped");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["input_MB"] = static_cast<double>(body.size()) / 1e6;
}

// A gzip body of 1 MB of zeros: how much output the decoder makes before the ratio limit stops it.
void BM_GzipBombRefusal(benchmark::State& state) {
  const std::string bomb = gzip_of(std::string(1'000'000, '\0'));
  const ContentTyperConfig config = default_content_typer_config();
  for (auto _ : state) {
    auto out = decompress(bomb, CompressionType::Gzip, config);
    if (out || out.error().kind != ContentTyperError::Kind::DosLimit) state.SkipWithError("not refused");
    benchmark::DoNotOptimize(out);
  }
  state.counters["bomb_bytes"] = static_cast<double>(bomb.size());
  // The ratio is checked after every 8192-byte step: output at refusal, in multiples of the input.
  const double steps = std::floor(100.0 * bomb.size() / kDecompressStep) + 1;
  state.counters["output_at_refusal_x_input"] = steps * kDecompressStep / bomb.size();
}

void BM_DetectCharsetAscii(benchmark::State& state) {
  const std::string text = make_text(kAsciiWords, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    CharsetDetection d = detect_charset(text, std::nullopt);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ClassifyMime(benchmark::State& state) {
  const char* types[] = {"application/json", "image/png", "application/pdf", "text/plain; charset=utf-8"};
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(classify_mime_with_global_config(types[i++ & 3]));
  }
}

}  // namespace

BENCHMARK(BM_UnwrapAsciiText100MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnwrapMixedUtf8Text100MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnwrapBase64Gzip50MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GzipBombRefusal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DetectCharsetAscii)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClassifyMime);
