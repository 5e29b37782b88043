// The parsing toolkit's two costs of note:
// - runner overhead: a trivial script through execute_script against starting the same
//   interpreter on the same script directly (posix_spawn, wait), in turn;
// - converting runner output of 50,000 elements into the document model, with and without the
//   JSON parse of the output text;
// - the peak memory of taking 120 MB of runner output into the document model;
// - ontology extraction: a processor of typical patterns (word classes, boundaries, dates) and
//   keywords over paragraphs of English and of German text; patterns with assertions about the
//   text before a position over texts of two sizes; the time and memory of large patterns.
#include "common/json.h"
#include "documents/ontology.h"
#include "documents/parsers/frame.h"
#include "documents/python_runner.h"

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <tuple>
#include <utility>

extern char** environ;

namespace vz::documents {
namespace {

const char* kTrivial = "trivial_bench.py";

const PythonExecutor& executor() {
  static PythonExecutor e = [] {
    auto made = PythonExecutor::create(PythonConfig{});
    if (!made) throw std::runtime_error(made.error().to_string());
    auto dir = scripts_directory();
    if (!dir) throw std::runtime_error(dir.error().to_string());
    std::ofstream(std::filesystem::path(*dir) / kTrivial) << "pass\n";
    return std::move(*made);
  }();
  return e;
}

void run_direct(const PythonExecutor& exec, const std::string& script) {
  pid_t pid;
  char* argv[] = {const_cast<char*>(exec.python_path().c_str()), const_cast<char*>(script.c_str()), nullptr};
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("spawn failed");
  int status;
  ::waitpid(pid, &status, 0);
}

void run_through_runner(const PythonExecutor& exec) {
  auto out = exec.execute_script(kTrivial, {"--flag", "value"}, 30, {{"EXTRA", "1"}});
  if (!out) throw std::runtime_error(out.error().to_string());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The interpreter started directly and through the runner, in turn (A B A B ...), so that the
// machine's drifting speed falls on both alike; the counters are medians in milliseconds, the
// overhead the median of the pairwise differences.
void BM_RunnerOverhead(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto& exec = executor();
  const std::string script = (std::filesystem::path(*scripts_directory()) / kTrivial).string();
  std::vector<double> direct, runner, diff;
  for (auto _ : state) {
    auto t0 = Clock::now();
    run_direct(exec, script);
    auto t1 = Clock::now();
    run_through_runner(exec);
    auto t2 = Clock::now();
    direct.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    runner.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    diff.push_back(runner.back() - direct.back());
  }
  state.counters["direct_ms"] = median(direct);
  state.counters["runner_ms"] = median(runner);
  state.counters["overhead_ms"] = median(diff);
}
BENCHMARK(BM_RunnerOverhead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

// Runner output like the PDF runners print: paragraphs, headings, list items and tables,
// indented by two spaces; with `mixed`, most texts hold some non-ASCII characters (accents,
// curly quotes, dashes), otherwise all are ASCII.
std::string runner_output(size_t elements, bool mixed) {
  std::mt19937 rng(7);
  const char* mixed_words[] = {"the", "report", "shows", "growth", "in", "Q3", "revenue", "café", "naïve", "data",
                               "system", "analysis", "of", "results", "“quoted”", "effect", "model", "—", "value",
                               "fiscal"};
  const char* ascii_words[] = {"the", "report", "shows", "growth", "in", "Q3", "revenue", "cafe", "naive", "data",
                               "system", "analysis", "of", "results", "'quoted'", "effect", "model", "-", "value",
                               "fiscal"};
  const char** words = mixed ? mixed_words : ascii_words;
  Json out;
  out["metadata"] = {{"title", "Annual report"}, {"total_pages", elements / 40}, {"parser", "pymupdf"}};
  Json list = Json::array();
  Json sections = Json::array();
  for (size_t i = 0; i < elements; ++i) {
    std::string text;
    size_t n = 4 + rng() % 40;
    for (size_t w = 0; w < n; ++w) {
      if (w) text += ' ';
      text += words[rng() % 20];
    }
    Json e = {{"text", text}, {"page", 1 + i / 40}, {"order", i}};
    switch (i % 10) {
      case 0:
        e["type"] = "section";
        e["level"] = 1 + i % 3;
        sections.push_back({{"title", text}, {"level", 1 + i % 3}, {"page", 1 + i / 40}, {"order", i}});
        break;
      case 1: e["type"] = "list_item"; break;
      case 2:
        e["type"] = "table";
        e["rows"] = 3;
        e["columns"] = 4;
        e["data"] = text;
        break;
      default: e["type"] = "paragraph"; text += '.'; e["text"] = text;
    }
    list.push_back(std::move(e));
  }
  out["elements"] = std::move(list);
  out["sections"] = std::move(sections);
  return out.dump(2);
}

void BM_ConvertParsed(benchmark::State& state) {
  const Json value = Json::parse(runner_output(static_cast<size_t>(state.range(0)), state.range(1) != 0));
  for (auto _ : state) {
    ParsedDocument d = convert_runner_output(value, "/data/report.pdf", ParserType::PyMuPdf);
    benchmark::DoNotOptimize(d.elements.data());
  }
  state.counters["elements"] = static_cast<double>(state.range(0));
}
// Arguments: elements, mixed (1) or ASCII (0) text.
BENCHMARK(BM_ConvertParsed)->Args({50000, 1})->Args({50000, 0})->Unit(benchmark::kMillisecond);

void BM_ParseAndConvert(benchmark::State& state) {
  const std::string text = runner_output(static_cast<size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    auto value = parse_json(text);
    ParsedDocument d = convert_runner_output(*value, "/data/report.pdf", ParserType::PyMuPdf);
    benchmark::DoNotOptimize(d.elements.data());
  }
  state.counters["MiB"] = static_cast<double>(text.size()) / (1 << 20);
}
BENCHMARK(BM_ParseAndConvert)->Args({50000, 1})->Args({50000, 0})->Unit(benchmark::kMillisecond);

// The same text read straight into the document model, one element entry at a time.
void BM_ReadStraightIntoModel(benchmark::State& state) {
  const std::string text = runner_output(static_cast<size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    auto d = convert_runner_text(text, "/data/report.pdf", ParserType::PyMuPdf);
    benchmark::DoNotOptimize(d->elements.data());
  }
  state.counters["MiB"] = static_cast<double>(text.size()) / (1 << 20);
}
BENCHMARK(BM_ReadStraightIntoModel)->Args({50000, 1})->Args({50000, 0})->Unit(benchmark::kMillisecond);

// Runner output of about `bytes` bytes written to `path`: with `elements`, an object of element
// entries like the PDF runners print (every tenth a section, also listed under "sections");
// otherwise a top-level array of one-digit numbers.
void write_runner_output_file(const std::string& path, size_t bytes, bool elements) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string chunk;
  size_t written = 0;
  auto flush = [&] {
    out << chunk;
    written += chunk.size();
    chunk.clear();
  };
  if (!elements) {
    chunk = "[0";
    for (size_t i = 1; written + chunk.size() + 1 < bytes; ++i) {
      chunk += ',';
      chunk += static_cast<char>('0' + i % 10);
      if (chunk.size() >= (1 << 20)) flush();
    }
    chunk += ']';
    flush();
    return;
  }
  const char* words[] = {"the", "report", "shows", "growth", "in", "Q3", "revenue", "cafe", "naive", "data",
                         "system", "analysis", "of", "results", "'quoted'", "effect", "model", "-", "value", "fiscal"};
  std::mt19937 rng(7);
  std::string sections;
  chunk = "{\"metadata\": {\"title\": \"Annual report\", \"total_pages\": 1000, \"parser\": \"pymupdf\"},\n\"elements\": [";
  for (size_t i = 0; written + chunk.size() < bytes; ++i) {
    std::string text;
    const size_t n = 4 + rng() % 40;
    for (size_t w = 0; w < n; ++w) {
      if (w) text += ' ';
      text += words[rng() % 20];
    }
    const size_t page = 1 + i / 40;
    if (i) chunk += ",";
    chunk += fmt::format("\n  {{\"order\": {}, \"page\": {}, ", i, page);
    switch (i % 10) {
      case 0:
        chunk += fmt::format("\"type\": \"section\", \"level\": {}, \"text\": \"{}\"}}", 1 + i % 3, text);
        sections += fmt::format("{}\n  {{\"title\": \"{}\", \"level\": {}, \"page\": {}, \"order\": {}}}",
                                sections.empty() ? "" : ",", text, 1 + i % 3, page, i);
        break;
      case 1: chunk += fmt::format("\"type\": \"list_item\", \"text\": \"{}\"}}", text); break;
      case 2:
        chunk += fmt::format("\"type\": \"table\", \"rows\": 3, \"columns\": 4, \"data\": \"{}\", \"text\": \"{}\"}}",
                             text, text);
        break;
      default: chunk += fmt::format("\"type\": \"paragraph\", \"text\": \"{}.\"}}", text);
    }
    if (chunk.size() >= (1 << 20)) flush();
  }
  chunk += "\n],\n\"sections\": [" + sections + "\n]}\n";
  flush();
}

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Runs `work` in a child process of its own; gives back the value it returns (copied as bytes)
// and the child's peak resident size less the size this process had before it (MiB).
template <typename T, typename Work>
std::pair<T, double> in_child(Work work) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const long base = rss_kib();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const T value = work();
    (void)!::write(fds[1], &value, sizeof value);
    ::_exit(0);
  }
  ::close(fds[1]);
  T value{};
  (void)!::read(fds[0], &value, sizeof value);
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  return {value, static_cast<double>(usage.ru_maxrss - base) / 1024.0};
}

// Peak memory of the whole way from a runner's output to the document model: a script prints a
// prepared file of 120 MB, execute_script captures it, and the text is converted; in a child
// process of its own, whose peak resident size less the size it started with is reported (MiB,
// and as a multiple of the output). Arguments: the output (0: a top-level array of one-digit
// numbers, 1: element entries), the reading (0: the whole value parsed and then converted,
// 1: read straight into the model).
void BM_PeakMemoryOfRunnerOutput(benchmark::State& state) {
  const bool elements = state.range(0) != 0;
  const bool streamed = state.range(1) != 0;
  const auto& exec = executor();
  const std::filesystem::path dir = *scripts_directory();
  const std::string data = (std::filesystem::path("/tmp") / fmt::format("vz_bench_runner_{}_{}.json", ::getpid(),
                                                                        state.range(0)))
                               .string();
  write_runner_output_file(data, 120'000'000, elements);
  std::ofstream(dir / "print_file_bench.py")
      << "import shutil, sys\nwith open(sys.argv[1], 'rb') as f:\n    shutil.copyfileobj(f, sys.stdout.buffer, 1 << 20)\n";
  double peak_mib = 0;
  size_t output = 0;
  for (auto _ : state) {
    std::tie(output, peak_mib) = in_child<size_t>([&] {
      auto out = exec.execute_script("print_file_bench.py", {data}, 600, {});
      size_t got = 0;
      if (out) {
        got = out->stdout_text.size();
        if (streamed) {
          auto doc = convert_runner_text(out->stdout_text, "/data/report.pdf", ParserType::PyMuPdf);
          if (!doc) got = 0;
        } else {
          auto value = parse_json(out->stdout_text);
          if (!value) got = 0;
          else benchmark::DoNotOptimize(convert_runner_output(*value, "/data/report.pdf", ParserType::PyMuPdf));
        }
      }
      return got;
    });
  }
  std::filesystem::remove(data);
  state.counters["output_MiB"] = static_cast<double>(output) / (1 << 20);
  state.counters["peak_MiB"] = peak_mib;
  state.counters["multiple"] = output ? peak_mib * (1 << 20) / static_cast<double>(output) : 0;
}
BENCHMARK(BM_PeakMemoryOfRunnerOutput)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// Peak memory of children that write to standard output without end, each stopped at the cap
// (256 MiB), `state.range(0)` of them at once; in a process of its own as above (MiB).
void BM_PeakMemoryOfEndlessOutput(benchmark::State& state) {
  const int children = static_cast<int>(state.range(0));
  const auto& exec = executor();
  std::ofstream(std::filesystem::path(*scripts_directory()) / "endless_bench.py")
      << "import sys\nblock = b'x' * (1 << 20)\nwhile True:\n    sys.stdout.buffer.write(block)\n";
  double peak_mib = 0;
  for (auto _ : state) {
    peak_mib = in_child<int>([&] {
      std::vector<std::thread> threads;
      for (int i = 0; i < children; ++i) {
        threads.emplace_back([&exec] { (void)exec.execute_script("endless_bench.py", {}, 600, {}); });
      }
      for (auto& t : threads) t.join();
      return 0;
    }).second;
  }
  state.counters["children"] = children;
  state.counters["peak_MiB"] = peak_mib;
}
BENCHMARK(BM_PeakMemoryOfEndlessOutput)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
const char* kOntology = R"j({"@id":"o","entities":[
    {"@id":"o/Company","extractionRules":{"patterns":["\\b\\w+ (?:GmbH|AG|Inc|Ltd)\\b"],"keywords":["company"]}},
    {"@id":"o/Person","extractionRules":{"patterns":["[A-Z][a-z]+ [A-Z][a-z]+"],"keywords":["director"]}},
    {"@id":"o/Date","extractionRules":{"patterns":["\\b\\d{4}-\\d{2}-\\d{2}\\b"]}},
    {"@id":"o/Amount","extractionRules":{"patterns":["\\d+(?:\\.\\d+)?\\s*(?:EUR|USD)"]}}]})j";

// Paragraphs of about 1 KiB; German ones carry umlauts.
std::vector<std::string> paragraphs(bool german) {
  const std::string en =
      "On 2024-03-15 the board of Acme Inc met with Jane Doe, the new director, to discuss the "
      "purchase of 1200.50 USD worth of equipment from a supplier whose terms were not yet settled. ";
  const std::string de =
      "Am 2024-03-15 traf sich der Vorstand der Müller GmbH mit Jürgen Weiß, dem neuen Direktor, um "
      "den Kauf von Geräten im Wert von 1200.50 EUR bei einem Lieferanten aus Zürich zu besprechen. ";
  std::vector<std::string> out;
  for (int i = 0; i < 200; ++i) {
    std::string p;
    while (p.size() < 1024) p += german ? de : en;
    out.push_back(std::move(p));
  }
  return out;
}

void BM_OntologyExtract(benchmark::State& state) {
  auto loaded = parse_ontology_text(kOntology);
  if (!loaded) throw std::runtime_error(loaded.error().to_string());
  const OntologyEntityProcessor processor(std::vector<const LoadedOntology*>{&*loaded});
  const auto texts = paragraphs(state.range(0) != 0);
  size_t bytes = 0, found = 0;
  for (auto _ : state) {
    for (const std::string& t : texts) {
      found += processor.extract_entities(t).size();
      bytes += t.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["hits/para"] = static_cast<double>(found) / static_cast<double>(state.iterations() * texts.size());
}
BENCHMARK(BM_OntologyExtract)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Patterns with assertions about the text before a position (word boundaries, starts of lines and
// of the text), iterated over all their matches in texts of 56 and 448 KiB, against the same
// patterns without those assertions. Arguments: the case, the text's size in KiB, 1 for the
// pattern without its assertions. The time per byte should not grow with the text.
struct LookBehindCase {
  const char* pattern;
  const char* without;
  const char* unit;  // repeated to the text's size
};
const char* kWords = "Grüße aus Köln und Zürich, the quick brown fox jumps over 12 lazy dogs.\n";
const LookBehindCase kLookBehind[] = {
    {R"(\b)", "(?:)", "a,"},
    {R"(\B)", "(?:)", "a"},
    {"^|a", "(?:)|a", "a"},
    {R"(\b\w+\b)", R"(\w+)", kWords},
    {R"((?m)^\w+)", R"(\w+)", kWords},
    {R"(\bfoo\b)", "foo", "xfoo "},
    {R"(\b\p{Lu}\w+ (?:GmbH|AG)\b)", R"(\p{Lu}\w+ (?:GmbH|AG))", "die Müller GmbH und "},
    {R"(\b\d{4}-\d{2}-\d{2}\b)", R"(\d{4}-\d{2}-\d{2})", "am 2024-03-15 und "},
};

void BM_OntologyLookBehind(benchmark::State& state) {
  const LookBehindCase& c = kLookBehind[state.range(0)];
  const bool without = state.range(2) != 0;
  auto pattern = OntologyPattern::compile(without ? c.without : c.pattern);
  if (!pattern) throw std::runtime_error(pattern.error());
  std::string text;
  while (text.size() < static_cast<size_t>(state.range(1)) * 1024) text += c.unit;
  size_t found = 0;
  for (auto _ : state) {
    found = 0;
    (*pattern)->for_each_match(text, [&](size_t, size_t) { return ++found, true; });
  }
  state.SetLabel(without ? c.without : c.pattern);
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
  state.counters["ns/byte"] = benchmark::Counter(static_cast<double>(text.size()) * 1e-9,
                                                 benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
  state.counters["matches"] = static_cast<double>(found);
}
void LookBehindArgs(benchmark::internal::Benchmark* b) {
  for (int64_t c = 0; c < static_cast<int64_t>(std::size(kLookBehind)); ++c) {
    for (int64_t kib : {56, 448}) {
      for (int64_t without : {0, 1}) b->Args({c, kib, without});
    }
  }
}
BENCHMARK(BM_OntologyLookBehind)->Apply(LookBehindArgs)->Unit(benchmark::kMillisecond);

// Large patterns: compiled, then searched over German text with long words, in a process of its
// own whose peak resident size less the size it started with is reported (MiB), with the time each
// step took. Arguments: the pattern (see `large_pattern`), the text's size in KiB.
std::string large_pattern(int64_t which) {
  // Words made of German syllables, the way they run in the text searched.
  const char* syllables[] = {"ge", "schaft", "wei", "mül", "ler", "ver", "trag", "kauf", "zü", "rich", "an", "stalt",
                             "ber", "sit", "zung", "be", "am", "te", "rung", "haus", "lie", "fe", "ran", "ten"};
  std::mt19937 rng(50);
  std::string words;
  for (int i = 0; i < 50000; ++i) {
    if (i) words += '|';
    for (size_t n = 2 + rng() % 3; n > 0; --n) words += syllables[rng() % std::size(syllables)];
  }
  switch (which) {
    case 0: return R"(\w{1,100})";
    case 1: return R"([\p{L}\p{N}]{1,60}@\w{1,40})";
    case 2: return R"(\pL{200})";
    case 3: return R"(\b\pL{200}\b)";
    case 4: return R"(\pL{339})";  // the largest of its kinds that compile
    case 5: return R"(\b\pL{338}\b)";
    case 6: return words;  // 50,000 words
    default: return R"(\b(?:)" + words + R"()\b)";  // the same between word boundaries
  }
}

void BM_OntologyLargePattern(benchmark::State& state) {
  const std::string pattern = large_pattern(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1)) << 10;
  std::string text;
  for (int i = 0; text.size() < size; ++i) {
    text += "Am 2024-03-15 traf sich der Vorstand der Müller GmbH mit Jürgen Weiß (juergen@example.de). ";
    if (i % 8 == 0) {
      for (int k = 0; k < 4; ++k) text += "Donaudampfschifffahrtsgesellschaftskapitänswitwenrentenversicherungsanstalt";
      text += ' ';
    }
  }
  struct Outcome {
    double compile_ms, search_ms, compile_mib;
    size_t found;
  } outcome{};
  double peak_mib = 0;
  for (auto _ : state) {
    const long base = rss_kib();
    std::tie(outcome, peak_mib) = in_child<Outcome>([&] {
      Outcome out{};
      const auto t0 = std::chrono::steady_clock::now();
      auto compiled = OntologyPattern::compile(pattern);
      const auto t1 = std::chrono::steady_clock::now();
      out.compile_mib = static_cast<double>(rss_kib() - base) / 1024.0;
      if (compiled) (*compiled)->for_each_match(text, [&](size_t, size_t) { return ++out.found, true; });
      const auto t2 = std::chrono::steady_clock::now();
      out.compile_ms = compiled ? std::chrono::duration<double, std::milli>(t1 - t0).count() : -1;
      out.search_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
      return out;
    });
  }
  state.SetLabel(state.range(0) == 6 ? "50,000 words" : state.range(0) == 7 ? R"(\b(?:50,000 words)\b)" : pattern);
  state.counters["compile_ms"] = outcome.compile_ms;
  state.counters["search_ms"] = outcome.search_ms;
  state.counters["compiled_MiB"] = outcome.compile_mib;
  state.counters["peak_MiB"] = peak_mib;
  state.counters["matches"] = static_cast<double>(outcome.found);
}
void LargePatternArgs(benchmark::internal::Benchmark* b) {
  for (int64_t which = 0; which < 6; ++which) b->Args({which, 256});
  // 50,000 words, plain and between word boundaries
  for (int64_t which : {6, 7}) {
    for (int64_t kib : {16, 448}) b->Args({which, kib});
  }
}
BENCHMARK(BM_OntologyLargePattern)->Apply(LargePatternArgs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace vz::documents
