// The second phase of the doc-parser branch over a document tree whose JSON is 1 MB (sections with
// paragraphs, list items and tables, both full texts, named entities), against the pipeline run
// alone over the same bytes; and over a 4 MB tree.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>

#include "ingest/region_phase.h"
#include "pipeline/pipeline_core.h"

using nlohmann::json;

namespace {

std::string sentence(std::size_t n) {
  static const char* words[] = {"region", "ledger", "harbour", "quartz", "meadow", "signal", "copper", "lantern",
                                "orbit",  "thicket", "velvet", "anchor", "ripple", "summit", "cinder", "walnut"};
  std::string out;
  std::size_t x = n * 2654435761u + 12345;
  for (int i = 0; i < 18; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    if (i) out += ' ';
    out += words[(x >> 33) % 16];
  }
  return out + fmt::format(" number {}.", n);
}

json node(const char* type, std::string content) {
  return json{{"type", type}, {"id", "2d06800538d394c2"}, {"content", std::move(content)}};
}

// A tree in its JSON form (the doc-parser JSON is its compact encoding) of about `bytes` bytes.
json make_tree(std::size_t bytes) {
  json children = json::array();
  std::string with, without;
  std::size_t n = 0, size = 0;
  while (size * 3 < bytes) {  // the two full texts repeat the nodes' text
    json sec = node("title", "section heading " + sentence(n++));
    sec["level"] = 1;
    with += sec["content"].get<std::string>() + "\n";
    json kids = json::array();
    for (int k = 0; k < 8; ++k) {
      json c = k == 5 ? node("table", sentence(n) + "\t" + sentence(n + 1)) : node("paragraph", sentence(n) + " " + sentence(n + 1));
      if (k == 6) c = node("list_item", sentence(n)), c["seq"] = 0;
      n += 2;
      const std::string& text = c["content"].get_ref<const std::string&>();
      with += text + "\n";
      without += text + "\n";
      size += text.size() + 60;
      kids.push_back(std::move(c));
    }
    sec["children"] = std::move(kids);
    children.push_back(std::move(sec));
  }
  json entities = json::array();
  for (int i = 0; i < 50; ++i) {
    entities.push_back({{"id", "1"}, {"text", sentence(i)}, {"label", "ORG"}, {"content_entity_ids", json::array()}});
  }
  return json{{"id", std::string(64, 'a')},
              {"type", "document"},
              {"content", "a title"},
              {"metadata", {{"file_type", "pdf"}, {"parser_used", "docling"}, {"total_pages", 12}}},
              {"children", std::move(children)},
              {"full_text_with_titles", with},
              {"full_text_without_titles", without},
              {"named_entities", std::move(entities)},
              {"statistics", {{"section_count", 1}, {"content_count", n}, {"total_word_count", n * 18}}},
              {"schema_version", "4.0"}};
}

struct Fixture {
  explicit Fixture(std::size_t size) : tree(make_tree(size)), bytes(tree.dump()) {}
  json tree;
  std::string bytes;
};

// 1 MB: one block of the pipeline; 4 MB: above the JSON block limit, handed over in slices.
const Fixture& fixture(std::int64_t size) {
  static const Fixture one(1000000), four(4000000);
  return size <= 1000000 ? one : four;
}

vz::config::ProcessorConfig config() {
  vz::config::ProcessorConfig cfg;
  cfg.dava.enabled = false;  // no index files: the same for both
  return cfg;
}

const std::uint8_t kDigest[32] = {1, 2, 3, 4, 5, 6, 7, 8};

void BM_StreamProcess(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  vz::pipeline::RunParams params;
  params.mime_type = "application/json";
  std::size_t fingerprints = 0;
  for (auto _ : state) {
    auto r = vz::pipeline::stream_process_bytes(config(), params, vz::pipeline::Block(std::string(f.bytes)),
                                                vz::pipeline::PipelineServices{});
    if (!r) state.SkipWithError(r.error().display().c_str());
    else fingerprints = r->fingerprints->size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
  state.counters["json_bytes"] = static_cast<double>(f.bytes.size());
  state.counters["fingerprints"] = static_cast<double>(fingerprints);
}

void BM_SecondPhase(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  std::size_t regions = 0;
  for (auto _ : state) {
    auto r = vz::ingest::run_second_phase(config(), std::string(f.bytes), kDigest, f.tree,
                                          vz::pipeline::PipelineServices{});
    if (!r) state.SkipWithError(r.error().c_str());
    else regions = r->regions.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
  state.counters["regions"] = static_cast<double>(regions);
}

}  // namespace

BENCHMARK(BM_StreamProcess)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecondPhase)->Arg(1000000)->Arg(4000000)->Unit(benchmark::kMillisecond);
