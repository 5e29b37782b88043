// Throughput of the text normaliser on ASCII and mixed Unicode text, at the pipeline's file
// block size (8 KiB) and as one large in-memory block (1 MiB).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/text_normalizer.h"

namespace {

// A fixed sequence of pseudo-random numbers (xorshift), so that every run times the same text.
struct XorShift {
  uint64_t x;
  uint64_t operator()() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
};

// Deterministic text of about `size` bytes: words from `words`, lines of 40..100 bytes, now and
// then a tab, trailing blanks or a blank line.
std::string make_text(const std::vector<std::string>& words, std::size_t size) {
  std::string out;
  out.reserve(size + 128);
  XorShift next{0x9E3779B97F4A7C15ULL};
  std::size_t line = 0;
  while (out.size() < size) {
    const std::string& w = words[next() % words.size()];
    out += w;
    line += w.size();
    const uint64_t r = next() % 100;
    if (line > 40 + next() % 60) {
      if (r < 10) out += "  ";
      out += r < 5 ? "\n\n" : "\n";
      line = 0;
    } else {
      out += r < 3 ? '\t' : ' ';
      ++line;
    }
  }
  return out;
}

const std::vector<std::string> kAsciiWords = {
    "the", "pipeline", "reads", "blocks", "of", "text,", "and", "cuts", "them", "into", "chunks.",
    "Each", "chunk", "is", "hashed;", "see", "/usr/local/share", "for", "files", "(with", "options)",
    "a", "request_id", "value", "http://example.test/v1/items?id=42", "is", "not", "rewritten", "API",
    "\"quoted\"", "it's", "2026-12-12", "3.14159", "x/y_z", "done."};

const std::vector<std::string> kMixedWords = {
    "the", "caf\xC3\xA9", "na\xC3\xAFve", "\xE2\x80\x9Cquoted\xE2\x80\x9D", "it\xE2\x80\x99s", "Stra\xC3\x9F" "e",
    "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xD0\xBC\xD0\xB8\xD1\x80",
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE6\x9C\xAC",
    "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", "\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC",
    "\xD8\xA7\xD9\x84\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A\xD8\xA9", "\xF0\x9F\x98\x80", "wait\xE2\x80\xA6",
    "\xE2\x80\x94", "data", "value", "r\xC3\xA9sum\xC3\xA9", "\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\x82\xE0\xA4\xA6\xE0\xA5\x80",
    "text", "and", "more", "words", "here"};

std::vector<std::string> with_decomposed(std::vector<std::string> words) {
  words.push_back("cafe\xCC\x81");  // e + combining acute: the text is not NFC
  return words;
}

// Times `step` over `text`, counting the text's bytes.
template <class Step>
void run_step(benchmark::State& state, const std::string& text, Step step) {
  for (auto _ : state) {
    auto out = step(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void run_normalize(benchmark::State& state, const std::string& text) {
  run_step(state, text, [](const std::string& t) { return vz::pipeline::normalize_text_block(t); });
}

void run_escapes(benchmark::State& state, const std::string& text) {
  run_step(state, text, [](const std::string& t) { return vz::pipeline::decode_all_escapes(t); });
}

void BM_NormalizeAscii(benchmark::State& state) {
  run_normalize(state, make_text(kAsciiWords, static_cast<std::size_t>(state.range(0))));
}
void BM_NormalizeMixed(benchmark::State& state) {
  run_normalize(state, make_text(kMixedWords, static_cast<std::size_t>(state.range(0))));
}
void BM_NormalizeMixedNotNfc(benchmark::State& state) {
  run_normalize(state, make_text(with_decomposed(kMixedWords), static_cast<std::size_t>(state.range(0))));
}
void BM_DecodeEscapesAscii(benchmark::State& state) {
  run_escapes(state, make_text(kAsciiWords, static_cast<std::size_t>(state.range(0))));
}
void BM_DecodeEscapesMixed(benchmark::State& state) {
  run_escapes(state, make_text(kMixedWords, static_cast<std::size_t>(state.range(0))));
}
void BM_DecodeEscapesEscaped(benchmark::State& state) {
  std::vector<std::string> words = kAsciiWords;
  words.insert(words.end(), {"line\\nbreak", "\\\"q\\\"", "\\u00e9t\\u00e9", "\\u4e2d\\u6587", "a\\\\\\\\b"});
  run_escapes(state, make_text(words, static_cast<std::size_t>(state.range(0))));
}

// The pipeline's order on one block: escapes, then normalisation.
void BM_PipelineMixed(benchmark::State& state) {
  run_step(state, make_text(kMixedWords, static_cast<std::size_t>(state.range(0))), [](const std::string& t) {
    return vz::pipeline::normalize_text_block(vz::pipeline::decode_all_escapes(t));
  });
}

// Prose as documents have it: indented and tab-led lines, trailing blanks, and now and then
// (one word in `accent_every`, 0 for none) a word with an accented letter.
std::string make_prose(std::size_t size, unsigned accent_every) {
  std::string out;
  out.reserve(size + 128);
  XorShift next{0x2545F4914F6CDD1DULL};
  static const char* const kLeads[] = {"", "", "", "    ", "\t", "        "};
  static const char* const kTails[] = {"", "", "", " ", "  ", "\t"};
  while (out.size() < size) {
    out += kLeads[next() % 6];
    const std::size_t line_start = out.size();
    while (out.size() - line_start < 60 + next() % 30) {
      out += accent_every != 0 && next() % accent_every == 0 ? "caf\xC3\xA9" : kAsciiWords[next() % kAsciiWords.size()];
      out += ' ';
    }
    out.pop_back();
    out += kTails[next() % 6];
    out += next() % 10 == 0 ? "\n\n" : "\n";
  }
  return out;
}

// What the pipeline runs on a text block it cannot pass as it is: the block form (line by line
// when long), and the fused call on the whole block for comparison.
void run_block(benchmark::State& state, const std::string& text) {
  run_step(state, text, [](const std::string& t) { return vz::pipeline::decode_escapes_and_normalize_block(t); });
}
void run_whole(benchmark::State& state, const std::string& text) {
  run_step(state, text, [](const std::string& t) { return vz::pipeline::decode_escapes_and_normalize(t); });
}

// Prose with about 3 accented letters in 10,000 characters (one word in 500), and without any.
void BM_BlockProse(benchmark::State& state) { run_block(state, make_prose(8 << 20, 500)); }
void BM_WholeProse(benchmark::State& state) { run_whole(state, make_prose(8 << 20, 500)); }
void BM_BlockProseAscii(benchmark::State& state) { run_block(state, make_prose(8 << 20, 0)); }
void BM_WholeProseAscii(benchmark::State& state) { run_whole(state, make_prose(8 << 20, 0)); }
// An accented letter on about one line in ten (the line-wise form still runs), on most lines,
// and text that is non-ASCII throughout (both normalised whole).
void BM_BlockProseSome(benchmark::State& state) { run_block(state, make_prose(8 << 20, 120)); }
void BM_WholeProseSome(benchmark::State& state) { run_whole(state, make_prose(8 << 20, 120)); }
void BM_BlockProseDense(benchmark::State& state) { run_block(state, make_prose(8 << 20, 12)); }
void BM_WholeProseDense(benchmark::State& state) { run_whole(state, make_prose(8 << 20, 12)); }
void BM_BlockMixed(benchmark::State& state) { run_block(state, make_text(kMixedWords, 8 << 20)); }
// A long block of prose as the pipeline takes it in: checked as UTF-8 and normalised in pieces of
// lines on several threads, against the block form on one (32 MiB).
void BM_InputBlockProse(benchmark::State& state) {
  run_step(state, make_prose(32 << 20, 500), [](const std::string& t) {
    bool valid = false;
    return vz::pipeline::normalize_input_block(t, nullptr, &valid);
  });
}
void BM_BlockProseLong(benchmark::State& state) { run_block(state, make_prose(32 << 20, 500)); }
void BM_WholeMixed(benchmark::State& state) { run_whole(state, make_text(kMixedWords, 8 << 20)); }

// Real text from a file named by VZ_BENCH_TEXT (bench/real_inputs.py writes one: English with markup,
// non-Latin prose), as the pipeline takes it in: one block whole (a bytes input), and blocks of
// 1 MiB and of 8 KiB one after the other on one thread (an iterator's and a file's). Skipped
// without the variable.
const std::string& real_text() {
  static const std::string text = [] {
    const char* path = std::getenv("VZ_BENCH_TEXT");
    if (path == nullptr) return std::string();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }();
  return text;
}
void run_real_blocks(benchmark::State& state, std::size_t block) {
  const std::string& text = real_text();
  if (text.empty()) {
    state.SkipWithError("VZ_BENCH_TEXT names no file");
    return;
  }
  run_step(state, text, [block](const std::string& t) {
    std::size_t bytes = 0;
    for (std::size_t at = 0; at < t.size(); at += block) {
      bool valid = false;
      const auto out = vz::pipeline::normalize_input_block(std::string_view(t).substr(at, block), nullptr, &valid);
      bytes += out ? out->text.size() : 0;
    }
    return bytes;
  });
}
void BM_RealWhole(benchmark::State& state) { run_real_blocks(state, std::string::npos); }
void BM_RealBlocks(benchmark::State& state) { run_real_blocks(state, static_cast<std::size_t>(state.range(0))); }

}  // namespace

BENCHMARK(BM_NormalizeAscii)->Arg(8192)->Arg(1 << 20);
BENCHMARK(BM_NormalizeMixed)->Arg(8192)->Arg(1 << 20);
BENCHMARK(BM_NormalizeMixedNotNfc)->Arg(8192)->Arg(1 << 20);
BENCHMARK(BM_DecodeEscapesAscii)->Arg(8192)->Arg(1 << 20);
BENCHMARK(BM_DecodeEscapesMixed)->Arg(8192)->Arg(1 << 20);
BENCHMARK(BM_DecodeEscapesEscaped)->Arg(8192)->Arg(1 << 20);
BENCHMARK(BM_PipelineMixed)->Arg(8192)->Arg(1 << 20);
BENCHMARK(BM_BlockProse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeProse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockProseAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeProseAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockProseSome)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeProseSome)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockProseDense)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeProseDense)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InputBlockProse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlockProseLong)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlockMixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeMixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealWhole)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RealBlocks)->Arg(1 << 20)->Arg(8192)->Unit(benchmark::kMillisecond)->UseRealTime();
