// JSON path redaction of a 1 MiB document: 100 and 10,000 records (also of keys that hold dots),
// by_keys groups, 100 records through one string value that holds the whole document as JSON
// text, and 100 records with 100 denied texts hidden wherever they stand.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "obo/path_redaction.h"
#include "obo/redaction.h"
#include "pipeline/obo_stage.h"

namespace {

using vz::config::RedactionStrategy;
using vz::obo::PathRedaction;

constexpr std::size_t kUsers = 4600;  // about 1 MiB of users

// {"users":[{"email":...,"id":i,"name":...,"notes":...,"phone":...,"score":...}, ...]}, indented.
const std::string& document() {
  static const std::string doc = [] {
    std::string s = "{\n \"users\": [\n";
    for (std::size_t i = 0; i < kUsers; ++i) {
      if (i) s += ",\n";
      s += "  {\"id\": " + std::to_string(i) + ", \"name\": \"User number " + std::to_string(i) +
           "\", \"email\": \"user" + std::to_string(i) + "@example.org\", \"phone\": \"+1 555 0100 " +
           std::to_string(i % 1000) + "\", \"score\": " + std::to_string(i % 97) +
           ".25, \"notes\": \"Prefers contact by mail; account opened in the spring, reviewed twice since.\"}";
    }
    return s + "\n ]\n}";
  }();
  return doc;
}

// The document with the keys "contact.email" and "contact.phone" in place of "email" and "phone".
const std::string& dotted_document() {
  static const std::string doc = [] {
    std::string s = document();
    for (const std::string key : {"\"email\"", "\"phone\""}) {
      const std::string with = "\"contact." + key.substr(1);
      for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + with.size())) {
        s.replace(at, key.size(), with);
      }
    }
    return s;
  }();
  return doc;
}

// The document as the string value of "payload".
const std::string& wrapped() {
  static const std::string doc = vz::obo::write_json_compact(nlohmann::json{{"payload", document()}});
  return doc;
}

struct Records {
  std::deque<std::string> texts;
  std::vector<PathRedaction> list;
};

// `count` records at distinct paths of users (email, then phone, ...), in a shuffled order,
// behind `prefix` segments; with `dotted`, email and phone are recorded as contact.email and
// contact.phone (four segments).
Records records(std::size_t count, std::vector<std::string> prefix = {}, bool dotted = false) {
  static const char* fields[] = {"email", "phone", "name", "notes"};
  std::vector<std::size_t> picks(count);
  for (std::size_t i = 0; i < count; ++i) picks[i] = i;
  std::shuffle(picks.begin(), picks.end(), std::mt19937_64(7));
  Records r;
  const std::string& marker = r.texts.emplace_back(vz::obo::json_value_marker(20));
  for (std::size_t pick : picks) {
    PathRedaction p;
    for (const auto& s : prefix) p.segments.push_back(r.texts.emplace_back(s));
    p.segments.push_back("users");
    p.segments.push_back(r.texts.emplace_back(std::to_string((pick * 7919) % kUsers)));
    if (dotted && pick / kUsers % 4 < 2) p.segments.push_back("contact");
    p.segments.push_back(fields[pick / kUsers % 4]);
    p.replacement = marker;
    p.depth = p.segments.size();
    r.list.push_back(std::move(p));
  }
  return r;
}

void run(benchmark::State& state, const std::string& doc, const Records& r, const RedactionStrategy& strategy,
         const vz::obo::DocumentHiding& hiding = {}) {
  for (auto _ : state) {
    auto out = vz::obo::apply_path_redactions(doc, r.list, strategy, vz::obo::OnRecordFailure::Skip, hiding);
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_Document1MiB_100Records(benchmark::State& state) {
  run(state, document(), records(100), RedactionStrategy::by_values());
}
void BM_Document1MiB_10000Records(benchmark::State& state) {
  run(state, document(), records(10000), RedactionStrategy::by_values());
}
// Keys that hold dots: the records name them by the way of reading their dots that the document
// has (the other reading, all dots separators, names nothing).
void BM_Document1MiB_DottedKeys_10000Records(benchmark::State& state) {
  run(state, dotted_document(), records(10000, {}, true), RedactionStrategy::by_values());
}
void BM_Document1MiB_ByKeys_100Records(benchmark::State& state) {
  run(state, document(), records(100), RedactionStrategy::by_keys({{{"email", "phone"}}, {{"name"}}}));
}
void BM_Document1MiB_ReadAndWriteOnly(benchmark::State& state) {
  run(state, document(), Records{}, RedactionStrategy::by_keys({}));
}
// The same with 100 texts denied, hidden by n-mers wherever they stand: 99 e-mail addresses (one
// value each) and a phrase of every user's notes (4,600 values).
void BM_Document1MiB_100Records_DeniedTexts(benchmark::State& state) {
  std::deque<std::string> texts;
  vz::obo::DocumentHiding hiding;
  hiding.denied.push_back(texts.emplace_back("reviewed twice since"));
  for (std::size_t i = 0; i < 99; ++i) hiding.denied.push_back(texts.emplace_back("user" + std::to_string(i * 41) + "@example.org"));
  std::stable_sort(hiding.denied.begin(), hiding.denied.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  run(state, document(), records(100), RedactionStrategy::by_nmers(), hiding);
}
// The same with every string also read as a run reads it (escapes decoded, normalised, characters
// beyond the basic plane as "uu" and normalised first): /0 the document as it is, /1 with an emoji
// in every user's notes, which are then read both ways.
void BM_Document1MiB_100Records_DeniedTexts_Readings(benchmark::State& state) {
  static const std::string with_emoji = [] {
    std::string s = document();
    const std::string from = "reviewed twice since.", to = "reviewed twice since \U0001F600.";
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
    return s;
  }();
  std::deque<std::string> texts;
  vz::obo::DocumentHiding hiding;
  hiding.denied.push_back(texts.emplace_back("reviewed twice since"));
  for (std::size_t i = 0; i < 99; ++i) {
    hiding.denied.push_back(texts.emplace_back("user" + std::to_string(i * 41) + "@example.org"));
  }
  std::stable_sort(hiding.denied.begin(), hiding.denied.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  hiding.readings = vz::pipeline::string_readings;
  run(state, state.range(0) == 0 ? document() : with_emoji, records(100), RedactionStrategy::by_nmers(), hiding);
}
void BM_NestedString1MiB_100Records(benchmark::State& state) {
  run(state, wrapped(), records(100, {"payload"}), RedactionStrategy::by_values());
}
// For comparison: the same records one at a time, the string read and written for each.
void BM_NestedString1MiB_100Records_OneAtATime(benchmark::State& state) {
  const Records r = records(100, {"payload"});
  for (auto _ : state) {
    auto doc = *vz::obo::read_json_document(wrapped());
    for (const auto& p : r.list) (void)vz::obo::redact_at_path(doc, p.segments, p.replacement);
    benchmark::DoNotOptimize(vz::obo::write_json_compact(doc));
  }
}

}  // namespace

BENCHMARK(BM_Document1MiB_100Records)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Document1MiB_10000Records)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Document1MiB_DottedKeys_10000Records)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Document1MiB_ByKeys_100Records)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Document1MiB_ReadAndWriteOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Document1MiB_100Records_DeniedTexts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Document1MiB_100Records_DeniedTexts_Readings)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedString1MiB_100Records)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedString1MiB_100Records_OneAtATime)->Unit(benchmark::kMillisecond)->Iterations(2);
