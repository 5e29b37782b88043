// The content typer: the unwrap loop over 100 MB of text (ASCII and mixed UTF-8), base64 of a
// gzip body of 50 MB of text, the refusal of a gzip bomb, charset detection of ASCII and the MIME
// classification of a declared type, the decoding of text in a labelled legacy charset, and what
// the reader order of untyped text (structured parsing) costs on text of several shapes.
#include <benchmark/benchmark.h>
#include <unicode/ucnv.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "content_typer/charset.h"
#include "content_typer/decoders.h"
#include "content_typer/structured.h"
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

// About 16 MB of text in a legacy charset, given by its label: words of the script mixed with
// ASCII words in lines, encoded from UTF-8 by the library's converter.
struct LabelledText {
  const char* label;
  const char* converter;
  std::vector<std::string> words;
};

const LabelledText kLabelledTexts[] = {
    {"gb18030", "gb18030", {"\xE4\xB8\xAD\xE6\x96\x87", "\xE6\xB1\x89\xE5\xAD\x97\xE7\xBC\x96\xE7\xA0\x81", "\xE5\x8C\x97\xE4\xBA\xAC", "invoice", "\xE5\x8F\x91\xE7\xA5\xA8", "2024", "\xE6\xB8\xAF\xE5\x8F\xA3"}},
    {"big5", "Big5", {"\xE4\xB8\xAD\xE6\x96\x87", "\xE8\x87\xBA\xE5\x8C\x97", "\xE6\xBC\xA2\xE5\xAD\x97", "invoice", "\xE7\x99\xBC\xE7\xA5\xA8", "2024", "\xE6\xB8\xAF\xE5\x8F\xA3"}},
    {"euc-jp", "EUC-JP", {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xE6\x9D\xB1\xE4\xBA\xAC", "\xE3\x81\xB2\xE3\x82\x89\xE3\x81\x8C\xE3\x81\xAA", "invoice", "\xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3\x83\x8A", "2024", "\xE6\xB8\xAF"}},
    {"iso-2022-jp", "ISO-2022-JP", {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xE6\x9D\xB1\xE4\xBA\xAC", "\xE3\x81\xB2\xE3\x82\x89\xE3\x81\x8C\xE3\x81\xAA", "invoice", "\xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3\x83\x8A", "2024", "\xE6\xB8\xAF"}},
    {"shift_jis", "Shift_JIS", {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xE6\x9D\xB1\xE4\xBA\xAC", "\xE3\x81\xB2\xE3\x82\x89\xE3\x81\x8C\xE3\x81\xAA", "invoice", "\xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3\x83\x8A", "2024", "\xE6\xB8\xAF"}},
    {"euc-kr", "EUC-KR", {"\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", "\xEC\x84\x9C\xEC\x9A\xB8", "invoice", "\xEC\x86\xA1\xEC\x9E\xA5", "2024", "\xED\x95\xAD\xEA\xB5\xAC"}},
    {"windows-1253", "windows-1253", {"\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC", "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1", "invoice", "\xCF\x84\xCE\xB9\xCE\xBC\xCE\xBF\xCE\xBB\xCF\x8C\xCE\xB3\xCE\xB9\xCE\xBF", "2024"}},
};

std::string encode_from_utf8(const std::string& utf8, const char* converter) {
  UErrorCode err = U_ZERO_ERROR;
  std::string out(utf8.size() * 2 + 16, '\0');
  const int32_t n = ucnv_convert(converter, "UTF-8", out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                 static_cast<int32_t>(utf8.size()), &err);
  if (U_FAILURE(err)) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

void BM_DecodeLabelled(benchmark::State& state) {
  const LabelledText& t = kLabelledTexts[state.range(0)];
  state.SetLabel(t.label);
  // Converted in 1 MB pieces (the library's lengths are 32-bit), each ending at a line.
  const std::string piece = encode_from_utf8(make_text(t.words, 2'000'000), t.converter);
  std::string data;
  while (data.size() < 16'000'000) data += piece;
  const std::optional<std::string> hint = t.label;
  for (auto _ : state) {
    CharsetDetection d = detect_charset(data, hint);
    if (d.charset != t.label) state.SkipWithError("not decoded by the label");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_ClassifyMime(benchmark::State& state) {
  const char* types[] = {"application/json", "image/png", "application/pdf", "text/plain; charset=utf-8"};
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(classify_mime_with_global_config(types[i++ & 3]));
  }
}

// About 16 MiB of text of one shape: lines of words (prose; with a tab for some of the spaces; led by
// four spaces or by a tab; ended by CR LF or by a lone CR), rows of six fields separated by commas
// or by tabs, or one line of words (ending in a space or not).
const char* const kShapes[] = {"prose", "prose_tabs", "csv", "tsv", "space_led", "tab_led", "crlf", "cr",
                               "one_line", "one_line_space"};

std::string make_shape(std::string_view shape, size_t size) {
  std::mt19937 rng(1);
  const auto& words = kAsciiWords;
  auto word = [&] { return words[rng() % words.size()]; };
  const std::string end = shape == "crlf" ? "\r\n" : shape == "cr" ? "\r" : shape.starts_with("one_line") ? " " : "\n";
  std::string block;
  while (block.size() < (size_t{1} << 20)) {
    if (shape == "csv" || shape == "tsv") {
      const char sep = shape == "csv" ? ',' : '\t';
      block += word() + sep + std::to_string(rng() % 100000) + sep + word() + ' ' + word() + ' ' + word() + sep +
               std::to_string(rng() % 1000) + ".25" + sep + word() + sep + "2026-12-15";
    } else {
      if (shape == "space_led") block += "    ";
      if (shape == "tab_led") block += '\t';
      const int n = 6 + static_cast<int>(rng() % 11);
      for (int i = 0; i < n; ++i) {
        if (i) block += shape == "prose_tabs" && rng() % 7 == 0 ? '\t' : ' ';
        block += word();
      }
    }
    block += end;
  }
  std::string out;
  while (out.size() + block.size() <= size) out += block;
  if (shape == "one_line") {
    while (out.back() == ' ') out.pop_back();
  }
  return out;
}

// What the reader order adds to a text/plain body that detection gives no format: the readers
// that decline it, and the YAML reader's (its fast path's) plain scalar.
void BM_ReaderOrder(benchmark::State& state) {
  const char* shape = kShapes[state.range(0)];
  state.SetLabel(shape);
  const std::string text = make_shape(shape, size_t{16} << 20);
  for (auto _ : state) {
    auto r = parse_structured_text(text, "text/plain", kDefaultMinValueLength, kDefaultMaxJsonReparseDepth);
    if (!r || r->format != 3) state.SkipWithError("not read as a YAML scalar");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_UnwrapAsciiText100MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnwrapMixedUtf8Text100MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnwrapBase64Gzip50MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GzipBombRefusal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DetectCharsetAscii)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeLabelled)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClassifyMime);
BENCHMARK(BM_ReaderOrder)->DenseRange(0, 9)->Unit(benchmark::kMillisecond)->UseRealTime();
