// The content typer: the unwrap loop over 100 MB of text (ASCII and mixed UTF-8), base64 of a
// gzip body of 50 MB of text, the refusal of a gzip bomb, charset detection of ASCII and the MIME
// classification of a declared type.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "content_typer/charset.h"
#include "content_typer/decoders.h"
#include "content_typer/unwrap_loop.h"
#include "../tests/cpp/content_typer_test_util.h"

namespace {

using namespace vz::content_typer;
using namespace vz::content_typer::testing;

// About `size` bytes of text: a 1 MB block of words in random order, in lines of 6 to 16 words,
// repeated (text that compresses the way prose does: gzip sees 32 KiB at a time).
std::string make_text(const std::vector<std::string>& words, size_t size) {
  std::mt19937 rng(1);
  std::string block;
  while (block.size() < 1'000'000) {
    const int n = 6 + static_cast<int>(rng() % 11);
    for (int i = 0; i < n; ++i) {
      if (i) block += ' ';
      block += words[rng() % words.size()];
    }
    block += '\n';
  }
  std::string out;
  out.reserve(size + block.size());
  while (out.size() + block.size() <= size) out += block;
  return out;
}

const std::vector<std::string> kAsciiWords = {"the", "shipment", "left", "the", "harbour", "on", "monday", "and",
                                              "reached", "its", "port", "after", "nine", "days,", "with", "every",
                                              "container", "sealed", "and", "checked.", "Invoices", "follow", "later."};
const std::vector<std::string> kMixedWords = {"the", "caf\xC3\xA9", "na\xC3\xAFve", "Stra\xC3\x9F" "e", "shipment",
                                              "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "left", "port",
                                              "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "r\xC3\xA9sum\xC3\xA9", "and",
                                              "reached", "\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC"};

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
  const std::string body = base64(gzip(text));
  const ContentTyperConfig config = content_typer_config_from_global();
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
  const std::string bomb = gzip(std::string(1'000'000, '\0'));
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
