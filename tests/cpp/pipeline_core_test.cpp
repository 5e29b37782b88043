#include "pipeline/pipeline_core.h"
#include "pipeline/rehash.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/utf8.h"
#include "config/config.h"
#include "config_log_capture.h"
#include "pipeline/ae_chunker.h"
#include "pipeline/text_normalizer.h"

using namespace vz::pipeline;
using vz::config::RedactionStrategy;
using vz::dava::BlockList;

namespace {

std::shared_ptr<const BlockList> blocks(BlockList b) { return std::make_shared<const BlockList>(std::move(b)); }

PipelineResult result_of(BlockList read, BlockList processed, std::vector<std::pair<uint64_t, std::string>> fps) {
  PipelineResult r;
  r.source_blocks = blocks(std::move(read));
  r.input_blocks = blocks(std::move(processed));
  auto map = std::make_shared<vz::dava::FingerprintMap>();
  for (auto& [k, v] : fps) map->insert_or_assign(k, v);
  r.fingerprints = map;
  return r;
}

NmerSet set_of(std::initializer_list<uint64_t> keys) {
  NmerSet s;
  for (auto k : keys) s.insert(k);
  return s;
}

// A fixed falling run of printable bytes: one AE chunk of its own (longer than the window, no cut).
std::string one_chunk_text() {
  std::string s;
  for (int b = 122; b > 32; --b)
    if (b != '\\') s += static_cast<char>(b);
  return s;
}

}  // namespace

TEST(RehashSelection, KeepsBlocksWhoseProcessedFormIsATargetedChunk) {
  // Read blocks of 5, 3 and 4 bytes; the processed forms of the first and last are chunks.
  auto r = result_of({"AAAAA", "bbb", "CCCC"}, {"aaaaa", "bbb", "cccc"}, {{7, "aaaaa"}, {9, "cccc"}, {11, "bb"}});
  auto picked = select_rehash_chunks(r, set_of({9, 7, 11}));
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].start_byte, 0u);
  EXPECT_EQ(picked[0].end_byte, 5u);
  EXPECT_EQ(picked[0].nmer_hash, 7u);
  EXPECT_EQ(picked[0].chunk_bytes, "AAAAA");  // the block as read
  EXPECT_EQ(picked[1].start_byte, 8u);        // offsets count the blocks as read
  EXPECT_EQ(picked[1].end_byte, 12u);
  EXPECT_EQ(picked[1].chunk_bytes, "CCCC");

  EXPECT_TRUE(select_rehash_chunks(r, set_of({})).empty());
  EXPECT_TRUE(select_rehash_chunks(r, set_of({11})).empty());  // "bb" is not a whole block
  ASSERT_EQ(select_rehash_chunks(r, set_of({9})).size(), 1u);
  // A read block without a processed counterpart is never selected, but still moves the offset.
  auto shorter = result_of({"xx", "aaaaa"}, {"xx"}, {{7, "aaaaa"}});
  EXPECT_TRUE(select_rehash_chunks(shorter, set_of({7})).empty());
}

TEST(RehashSelection, ThroughARunOverOneDocument) {
  auto cfg = vz::config::ProcessorConfig{};
  cfg.dava.enabled = false;
  RunParams params;
  params.mime_type = "text/plain";
  const std::string doc = one_chunk_text() + "  \n";  // trimmed by normalisation
  auto r = stream_process_bytes(cfg, params, Block(doc));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->fingerprints->size(), 1u);
  const uint64_t nmer = r->fingerprints->begin()->first;
  auto picked = select_rehash_chunks(*r, set_of({nmer}));
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].end_byte, doc.size());
  EXPECT_EQ(picked[0].chunk_bytes, doc);
}

namespace {

// A path redaction as the service saw it (the views it gets live only for the call).
struct SeenRedaction {
  std::vector<std::string> segments;
  std::string replacement;
  std::size_t depth;
  std::optional<std::string> decided;
  std::size_t occurrences;
};

// A redacted JSON value without what the run read of it.
RedactedJsonValue redacted(std::string path, std::string replacement) {
  return RedactedJsonValue{std::move(path), std::move(replacement), std::nullopt, 1};
}

struct Assembly {
  std::vector<std::vector<SeenRedaction>> calls;
  bool fail = false;
  PipelineServices services() {
    PipelineServices s;
    s.apply_path_redactions = [this](std::string_view json, const std::vector<PathRedaction>& r,
                                      const RedactionStrategy&) -> tl::expected<std::string, std::string> {
      auto& call = calls.emplace_back();
      for (const auto& p : r) {
        call.push_back({std::vector<std::string>(p.segments.begin(), p.segments.end()), std::string(p.replacement),
                        p.depth, p.decided ? std::optional<std::string>(*p.decided) : std::nullopt, p.occurrences});
      }
      if (fail) return tl::unexpected(std::string("Key 'x' not found in object"));
      return "rebuilt:" + std::string(json);
    };
    return s;
  }
};

}  // namespace

TEST(RedactedContent, ChoosesOneOfFourWays) {
  const auto by_nmers = RedactionStrategy::by_nmers();
  const auto by_keys = RedactionStrategy::by_keys({});
  auto same = blocks({"ab", "cd"});

  Assembly a;
  // Nothing changed: the content as read (shared, not copied, for a single block).
  auto single = blocks({"only"});
  auto out = assemble_redacted_content(single, single, {}, false, by_nmers, a.services());
  EXPECT_EQ(out.str(), "only");
  EXPECT_EQ(out.whole.get(), single->front().owned_string().get());
  // Several blocks stay a list, joined only when read.
  auto listed = assemble_redacted_content(same, same, {}, true, by_nmers, a.services());
  EXPECT_EQ(listed.parts, same);
  EXPECT_EQ(listed.str(), "abcd");
  EXPECT_TRUE(a.calls.empty());

  // JSON under by_keys with nothing changed: a marker scan with no path redactions.
  EXPECT_EQ(assemble_redacted_content(same, same, {}, true, by_keys, a.services()).str(), "rebuilt:abcd");
  ASSERT_EQ(a.calls.size(), 1u);
  EXPECT_TRUE(a.calls[0].empty());

  // Changed JSON values: one path redaction per value, the path split at every dot.
  const std::vector<RedactedJsonValue> two{redacted("a..b", "X"), RedactedJsonValue{"", "Y", "y", 2}};
  EXPECT_EQ(assemble_redacted_content(same, same, two, true, by_nmers, a.services()).str(), "rebuilt:abcd");
  ASSERT_EQ(a.calls.size(), 2u);
  ASSERT_EQ(a.calls[1].size(), 2u);
  EXPECT_EQ(a.calls[1][0].depth, 3u);
  EXPECT_EQ(a.calls[1][0].replacement, "X");
  EXPECT_EQ(a.calls[1][0].segments, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(a.calls[1][1].depth, 1u);
  EXPECT_EQ(a.calls[1][1].segments, (std::vector<std::string>{""}));
  // What the run read of a value goes with its record.
  EXPECT_EQ(a.calls[1][0].decided, std::nullopt);
  EXPECT_EQ(a.calls[1][1].decided, std::optional<std::string>("y"));
  EXPECT_EQ(a.calls[1][1].occurrences, 2u);

  // Changed blocks outside JSON: the processed blocks joined; only the common length is compared.
  auto processed = blocks({"ab", "XX"});
  EXPECT_EQ(assemble_redacted_content(processed, same, {}, false, by_nmers, a.services()).str(), "abXX");
  auto longer = blocks({"ab", "cd", "ef"});
  EXPECT_EQ(assemble_redacted_content(longer, same, {}, false, by_nmers, a.services()).str(), "abcd");

  // A failing path redaction of decided values redacts the whole document; a failing marker scan
  // leaves it as read (here the module's own path redaction, which cannot read "abcd").
  a.fail = true;
  EXPECT_EQ(assemble_redacted_content(same, same, {redacted("a", "X")}, true, by_nmers, a.services()).str(),
            " !-REDACTED 4B VEVORAV-! ");
  EXPECT_EQ(assemble_redacted_content(same, same, {}, true, by_keys, PipelineServices{}).str(), "abcd");
  EXPECT_EQ(assemble_redacted_content(same, same, {redacted("a", "X")}, true, by_nmers, PipelineServices{}).str(),
            " !-REDACTED 4B VEVORAV-! ");
  auto doc = blocks({"{\"b\": 1, ", "\"a\": \"x\"}"});
  EXPECT_EQ(assemble_redacted_content(doc, doc, {redacted("a", "X")}, true, by_nmers, PipelineServices{}).str(),
            R"({"a":"X","b":1})");
}

namespace {

// An OBO processor that redacts every text holding "secret" and answers with scripted identities.
class FakeObo final : public OboProcessor {
 public:
  std::vector<OboInfo> answers;  // consumed in order; then the caller's identity
  std::vector<bool> final_flags;
  std::vector<std::string> seen_obo_users;
  std::vector<std::size_t> seen_sizes;  // chunk-map sizes of responses
  int terminate_checks = 0;

  tl::expected<void, std::string> initialize(const vz::config::ProcessorConfig&) override { return {}; }
  Answer request_obo(const NmerChunks& chunks, std::string_view chunk, std::string_view, std::string_view api_user,
                     std::string_view api_id, const vz::config::ProcessorConfig&, bool final_call) override {
    return answer(chunks, chunk, api_user, api_id, final_call);
  }
  Answer response_obo(const NmerChunks& chunks, std::string_view chunk, std::string_view, std::string_view api_user,
                      std::string_view api_id, std::string_view obo_user, std::string_view,
                      const vz::config::ProcessorConfig&, bool final_call) override {
    seen_obo_users.emplace_back(obo_user);
    seen_sizes.push_back(chunks.size());
    return answer(chunks, chunk, api_user, api_id, final_call);
  }
  void check_and_terminate_original_call(std::string_view, std::string_view, std::string_view,
                                         std::string_view) override {
    ++terminate_checks;
  }

 private:
  Answer answer(const NmerChunks& chunks, std::string_view chunk, std::string_view user, std::string_view api,
                bool final_call) {
    final_flags.push_back(final_call);
    EXPECT_FALSE(chunks.empty());
    Answer a{std::string(chunk), OboInfo{std::string(user), std::string(api), {}}};
    if (!answers.empty()) {
      a.info = answers.front();
      answers.erase(answers.begin());
    }
    if (chunk.find("secret") != std::string_view::npos) a.chunk = " !-REDACTED 6B VEVORAV-! ";
    return a;
  }
};

struct OboRun {
  std::shared_ptr<FakeObo> obo = std::make_shared<FakeObo>();
  vz::config::ProcessorConfig cfg;
  PipelineServices services;
  RunParams params;
  OboRun() {
    cfg.dava.enabled = false;
    cfg.obo.enable_obo = true;
    services.obo_processor = [this]() -> tl::expected<std::shared_ptr<OboProcessor>, std::string> { return obo; };
    params.api_user = "alice";
    params.api_id = "api-1";
    params.mime_type = "text/plain";
  }
  PipelineResult run(std::vector<std::string> input) {
    struct Source : BlockSource {
      std::vector<std::string> blocks;
      size_t next = 0;
      tl::expected<std::optional<Block>, InputError> next_block() override {
        if (next == blocks.size()) return std::optional<Block>();
        return std::optional<Block>(Block(blocks[next++]));
      }
    } source;
    source.blocks = std::move(input);
    auto r = stream_process_core(source, cfg, params, services);
    EXPECT_TRUE(r);
    return std::move(*r);
  }
};

// Distinct 200-byte texts that are cut into chunks.
std::string text_block(char c, bool secret) {
  std::string s;
  for (int i = 0; i < 200; ++i) s += static_cast<char>('a' + (i * 7 + c) % 26);
  if (secret) s.replace(50, 6, "secret");
  return s;
}

}  // namespace

TEST(OboDecisions, BlocksAreReplacedAndTheFirstOverrideHolds) {
  OboRun t;
  t.obo->answers = {OboInfo{"alice", "api-1", {1, 2}}, OboInfo{"bob", "api-9", {}}, OboInfo{"carol", "api-7", {5}}};
  // The last block, a falling run, leaves a tail chunk for the final call.
  auto r = t.run({text_block('a', false), text_block('b', true), text_block('c', false), one_chunk_text()});
  ASSERT_EQ(r.input_blocks->size(), 4u);
  EXPECT_EQ((*r.input_blocks)[1], " !-REDACTED 6B VEVORAV-! ");
  EXPECT_EQ((*r.source_blocks)[1], text_block('b', true));
  EXPECT_EQ((*r.input_blocks)[0], text_block('a', false));
  EXPECT_EQ(r.redacted_content.str(), text_block('a', false) + " !-REDACTED 6B VEVORAV-! " + text_block('c', false) +
                                     one_chunk_text());
  // (alice, api-1) is the caller itself; bob is the first override; carol is ignored.
  EXPECT_EQ(r.obo->user_name, "bob");
  EXPECT_EQ(r.obo->api_id, "api-9");
  EXPECT_EQ(r.obo->redact_nmers, (std::vector<uint64_t>{5}));  // the last non-empty list
  // One call per block with chunks, then the final call over the tail.
  ASSERT_GE(t.obo->final_flags.size(), 2u);
  EXPECT_TRUE(t.obo->final_flags.back());
  EXPECT_EQ(t.obo->terminate_checks, 0);
}

// A response is decided once, at the end, over all of its chunks and its whole content; a run
// without chunks only has its original call checked.
TEST(OboDecisions, ResponsesAreDecidedOnceAndWithoutChunksTheOriginalCallIsChecked) {
  OboRun t;
  t.params.direction = "response";
  t.params.obo_user = "u0";
  t.obo->answers = {OboInfo{"dave", "api-2", {4}}};
  auto r = t.run({text_block('a', false), text_block('b', true), one_chunk_text()});
  EXPECT_EQ(t.obo->seen_obo_users, std::vector<std::string>{"u0"});
  EXPECT_EQ(t.obo->final_flags, std::vector<bool>{true});
  EXPECT_EQ(t.obo->seen_sizes, std::vector<std::size_t>{r.fingerprints->size()});
  EXPECT_EQ(r.obo->user_name, "dave");
  EXPECT_EQ(r.obo->redact_nmers, std::vector<uint64_t>{4});
  EXPECT_EQ(r.redacted_content.str(), " !-REDACTED 6B VEVORAV-! ");  // the decision over the whole content
  // The processor's own text stands for all of the content: in the first block, the others empty.
  EXPECT_EQ(*r.input_blocks, (vz::dava::BlockList{" !-REDACTED 6B VEVORAV-! ", "", ""}));

  OboRun quiet;
  quiet.params.direction = "response";
  auto none = quiet.run({"short"});
  EXPECT_EQ(quiet.obo->terminate_checks, 1);
  EXPECT_TRUE(quiet.obo->final_flags.empty());
  EXPECT_EQ(none.obo->user_name, "");  // no call, no identity
}

// The record's OBO group is the identity the run settled on and what its decisions redacted;
// with neither it is empty. An extracted-text run keeps only its digest, blocks, fingerprints and
// names.
TEST(OboDecisions, TheRecordHoldsAnOboGroupWithAnIdentityOrARedaction) {
  OboRun anonymous;  // a request whose answers name nobody: the identity stays the empty OBO pair
  anonymous.obo->answers = {OboInfo{"", "", {4}}};
  auto r = anonymous.run({text_block('a', false)});
  ASSERT_TRUE(r.obo);
  EXPECT_EQ(r.obo->user_name, "");
  EXPECT_EQ(r.obo->redact_nmers, std::vector<uint64_t>{4});
  OboRun nothing;
  nothing.obo->answers = {OboInfo{"", "", {}}};
  auto n = nothing.run({text_block('a', false)});
  ASSERT_TRUE(n.obo);
  EXPECT_EQ(n.obo->user_name, "");
  EXPECT_TRUE(n.obo->redact_nmers.empty());
  EXPECT_EQ(r.index_filename, std::optional<std::string>(""));
  EXPECT_EQ(r.dava_filename, std::optional<std::string>(""));  // DAVA files off: named "" all the same
  EXPECT_EQ(r.json, nlohmann::json::object());
  EXPECT_FALSE(r.raw_dava_filename || r.raw_index_filename || r.raw_fingerprints);

  OboRun text;
  text.obo->answers = {OboInfo{"bob", "api-9", {5}}};
  auto t = stream_process_text(text.cfg, text.params, text_block('b', true), text.services);
  ASSERT_TRUE(t);
  EXPECT_FALSE(text.obo->final_flags.empty());  // OBO was asked all the same
  ASSERT_TRUE(t->obo);
  EXPECT_EQ(t->obo->user_name, "");
  EXPECT_FALSE(t->json);
  EXPECT_FALSE(t->redacted_content);
  EXPECT_TRUE(t->source_blocks->empty());
  EXPECT_EQ(t->input_blocks->size(), 1u);
  EXPECT_FALSE(t->fingerprints->empty());
  EXPECT_EQ(t->input_bytes, text_block('b', true).size());
}

TEST(OboDecisions, JsonValuesAreRecordedByStrategy) {
  for (auto strategy : {RedactionStrategy::by_values(), RedactionStrategy::by_nmers()}) {
    OboRun t;
    t.params.mime_type = "application/json";
    t.cfg.global = vz::config::GlobalConfig{};
    t.cfg.global->redaction_strategy = strategy;
    std::vector<std::pair<std::vector<std::string>, std::string>> seen;  // segments, replacement
    t.services.apply_path_redactions = [&](std::string_view, const std::vector<PathRedaction>& r,
                                           const RedactionStrategy&) -> tl::expected<std::string, std::string> {
      for (const auto& p : r) seen.emplace_back(std::vector<std::string>(p.segments.begin(), p.segments.end()),
                                                std::string(p.replacement));
      return std::string("{}");
    };
    const std::string value = "this value holds a secret and is long enough to be fingerprinted here....";
    auto r = t.run({R"({"keep": "a plain value that is long enough to be fingerprinted by the core....", "hide": ")" +
                    value + "\"}"});
    EXPECT_EQ(r.redacted_content.str(), "{}");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, std::vector<std::string>{"hide"});
    if (strategy.kind == RedactionStrategy::Kind::ByValues) {
      EXPECT_EQ(seen[0].second, json_value_marker(value.size()));
      EXPECT_EQ(json_value_marker(12), "!-REDACTED 12B VEVORAV-!");
    } else {
      EXPECT_EQ(seen[0].second, " !-REDACTED 6B VEVORAV-! ");
    }
    // The document written back does not line up with the blocks read: it stands whole in the first.
    EXPECT_EQ(*r.input_blocks, vz::dava::BlockList{"{}"});
    EXPECT_NE(*r.source_blocks, vz::dava::BlockList{"{}"});
  }
}

// Under OBO, a JSON document the run could not read in full leaves as one marker counting all
// of its bytes, whatever blocks it came in; a document that reads to its end, and any document
// of a run without OBO, is handled as before.
TEST(OboDecisions, JsonTheRunCannotReadInFullLeavesAsOneMarker) {
  const std::string long_value(80, 'v');
  const std::string valid = R"({"a": [1, {"b": ")" + long_value + R"("}], "c": null})";
  const std::string deep = std::string(600, '[') + "\"" + long_value + "\"" + std::string(600, ']');
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
    bool withheld;
  };
  const std::vector<Case> cases = {
      {"valid, in blocks with an empty one", {valid.substr(0, 9), "", valid.substr(9, 40), valid.substr(49)}, false},
      {"valid, one block", {valid}, false},
      {"unterminated string", {R"({"note": ")", long_value}, true},
      {"missing colon", {R"({"note" ")" + long_value + R"("})"}, true},
      {"unclosed object", {R"({"note": ")" + long_value + "\""}, true},
      {"two documents", {valid, valid}, true},
      {"nested past the limit", {deep.substr(0, 700), deep.substr(700)}, true},
      {"empty", {""}, false},
      {"white space", {" \n", "\t "}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string whole;
    for (const auto& b : c.blocks) whole += b;
    OboRun t;
    t.params.mime_type = "application/json";
    auto r = t.run(c.blocks);
    EXPECT_EQ(r.redacted_content.str(), c.withheld ? " !-REDACTED " + std::to_string(whole.size()) + "B VEVORAV-! "
                                                   : whole);
    if (c.withheld) {
      ASSERT_TRUE(r.obo);
      EXPECT_EQ(r.obo->redact_nmers.size(), r.fingerprints->size());
      if (t.obo->final_flags.empty()) {  // nothing asked: the caller's identity
        EXPECT_EQ(r.obo->user_name, "alice");
        EXPECT_EQ(r.obo->api_id, "api-1");
      }
    }
    OboRun off;
    off.params.mime_type = "application/json";
    off.cfg.obo.enable_obo = false;
    EXPECT_EQ(off.run(c.blocks).redacted_content.str(), whole);
  }
}

namespace {

// An OBO processor that denies every chunk whose text is a part of `secret`, redacting as the
// module's own does, and notes the texts it denied.
class DeniesSecrets final : public OboProcessor {
 public:
  std::string secret;
  std::vector<std::string> denied;
  RedactionStrategy strategy = RedactionStrategy::by_nmers();

  tl::expected<void, std::string> initialize(const vz::config::ProcessorConfig&) override { return {}; }
  Answer request_obo(const NmerChunks& chunks, std::string_view chunk, std::string_view, std::string_view api_user,
                     std::string_view api_id, const vz::config::ProcessorConfig&, bool) override {
    Answer a{std::string(chunk), OboInfo{std::string(api_user), std::string(api_id), {}}};
    for (const auto& e : chunks) {
      if (e.value.empty() || secret.find(e.value) == std::string::npos) continue;
      a.info.redact_nmers.push_back(e.key);
      denied.emplace_back(e.value);
    }
    auto r = vz::obo::redact_chunk_ranges(chunk, chunks, a.info.redact_nmers, strategy, "request_obo");
    a.chunk = std::move(r.text);
    a.hidden = std::move(r.hidden);
    return a;
  }
  Answer response_obo(const NmerChunks& chunks, std::string_view chunk, std::string_view mime,
                      std::string_view api_user, std::string_view api_id, std::string_view, std::string_view,
                      const vz::config::ProcessorConfig& config, bool final_call) override {
    return request_obo(chunks, chunk, mime, api_user, api_id, config, final_call);
  }
  void check_and_terminate_original_call(std::string_view, std::string_view, std::string_view,
                                         std::string_view) override {}
};

}  // namespace

// Under OBO, a text a decision denied is hidden wherever it stands in a JSON document: inside other
// values (also in strings holding JSON), in member names; two values at one path withhold the
// document only when something in it is denied.
TEST(OboDecisions, DeniedJsonTextsAreHiddenWhereverTheyStand) {
  const std::string secret = "the folder with the secret launch code stays sealed in the northern vault always";
  const std::string plain = "the cafeteria on the second floor serves lunch from noon until two every day here";
  for (auto strategy : {RedactionStrategy::by_nmers(), RedactionStrategy::by_values()}) {
    auto obo = std::make_shared<DeniesSecrets>();
    obo->secret = secret;
    obo->strategy = strategy;
    OboRun t;
    t.services.obo_processor = [&]() -> tl::expected<std::shared_ptr<OboProcessor>, std::string> { return obo; };
    t.params.mime_type = "application/json";
    t.cfg.global = vz::config::GlobalConfig{};
    t.cfg.global->redaction_strategy = strategy;
    const std::string doc = R"({"a": ")" + secret + R"(", "b": "Note: )" + secret + R"x( (copied)", "c": "{\"k\": \")x" +
                            secret + R"(\"} and more", ")" + secret + R"(": 1})";
    auto r = t.run({doc.substr(0, 70), doc.substr(70)});
    ASSERT_FALSE(obo->denied.empty());
    const std::string out = r.redacted_content.str();
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
    for (const std::string& d : obo->denied) EXPECT_EQ(out.find(d), std::string::npos) << out;
    if (strategy.kind == RedactionStrategy::Kind::ByNmers) EXPECT_NE(out.find(R"("Note: )"), std::string::npos) << out;

    // Two values at one path: passed as they are when nothing is denied, withheld otherwise.
    const std::string twice = R"({"p": ")" + plain + R"(", "p": ")" + plain + R"( too"})";
    OboRun u;
    u.services.obo_processor = t.services.obo_processor;
    u.params.mime_type = "application/json";
    EXPECT_EQ(u.run({twice}).redacted_content.str(), twice);
    const std::string denied_first = R"({"p": ")" + secret + R"(", "p": ")" + plain + R"("})";
    EXPECT_EQ(u.run({denied_first}).redacted_content.str(), vz::obo::redaction_marker(denied_first.size()));
  }
}

TEST(PipelineCore, DurationsAndModes) {
  EXPECT_EQ(duration_debug_form(1500000000), "1.5s");
  EXPECT_EQ(duration_debug_form(12043000), "12.043ms");
  EXPECT_EQ(duration_debug_form(1234567), "1.234567ms");
  EXPECT_EQ(duration_debug_form(7200), "7.2\xC2\xB5s");
  EXPECT_EQ(duration_debug_form(15), "15ns");
  EXPECT_EQ(duration_debug_form(2000000000), "2s");
  EXPECT_EQ(parse_dual_fingerprint("merged"), DualFingerprintMode::Merged);
  EXPECT_EQ(parse_dual_fingerprint("Merged"), std::nullopt);
  EXPECT_EQ(debug_form(DualFingerprintMode::Separate), "Separate");
}

TEST(PipelineCore, BlockSourceErrorsEndTheRun) {
  struct Failing : BlockSource {
    tl::expected<std::optional<Block>, InputError> next_block() override {
      return tl::unexpected(std::string("ValueError: boom"));
    }
  } source;
  auto r = stream_process_core(source, vz::config::ProcessorConfig{}, RunParams{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Input error: ValueError: boom");
}

// The quick test that lets text blocks skip normalisation must never say "unchanged" for a text
// the two steps change; and it must say so for plain text, or blocks pay for nothing.
TEST(TextFastPath, ClaimsOnlyTextsThatNormaliseToThemselves) {
  for (const char* text : {"", "Plain words. And more.\n\nNext paragraph", "a/b_ c", "x /a_", "path /a/_b"}) {
    EXPECT_TRUE(normalizes_to_itself(text)) << text;
    EXPECT_EQ(normalize_text_block(decode_all_escapes(text)), text);
  }
  for (const char* text : {" lead", "trail ", "line \nnext", "line\t\nnext", "a\rb", "tab\there", "back\\slash",
                           "id /a_b here", "caf\xC3\xA9", "\nx", "x\n", "v\x0B\nx"}) {
    EXPECT_FALSE(normalizes_to_itself(text)) << text;
  }
  // Random texts over the characters every rule looks at, at every offset of the 16-byte scan.
  const std::string alphabet = "ab_/ \n\t\r\\\x0B\x0C.xZ\xC3\xA9";
  std::mt19937 rng(7);
  int claimed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 48, ' ');
    for (char& c : text) c = alphabet[rng() % (round % 2 ? alphabet.size() : 6)];
    if (!normalizes_to_itself(text)) continue;
    ++claimed;
    ASSERT_EQ(normalize_text_block(decode_all_escapes(text)), text) << text;
  }
  EXPECT_GT(claimed, 100);
}

// The one-shot cutting of JSON values must cut exactly what a fresh chunker does.
TEST(TextFastPath, OneShotCutsMatchAFreshChunker) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    const std::size_t window = round % 3 == 0 ? 4 : 64;
    std::string text(1 + rng() % 2000, ' ');
    const bool repetitive = round % 4 == 1;  // repeated chunks: the same n-mer met again
    for (std::size_t i = 0; i < text.size(); ++i)
      text[i] = repetitive ? "abcab\xC3\xA9 xyz"[i % 11] : static_cast<char>(rng() % 256);
    AeChunker fresh(window, 32);
    ChunkMap merged;
    if (auto c = fresh.process(text, AeChunker::Retain::Borrow)) merged = std::move(*c);
    if (auto tail = fresh.finish()) merged.merge(*tail);

    std::vector<ChunkMap::Entry> cuts;
    ae_chunks_of(text, window, 32, cuts);
    // In order, the cuts tile the text from its start; folded like a map they give the same entries.
    std::size_t at = 0;
    NmerMap<std::string_view> folded;
    for (const auto& c : cuts) {
      ASSERT_EQ(c.value.data(), text.data() + at);
      at += c.value.size();
      folded.insert_or_assign(c.key, c.value);
    }
    ASSERT_EQ(folded.size(), merged.size());
    auto it = merged.begin();
    for (const auto& e : folded) {
      EXPECT_EQ(e.key, it->key);
      EXPECT_EQ(e.value, it->value);
      ++it;
    }
  }
}

namespace {

using vz::config::testing::LogCapture;

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A run over one text block that is cut into chunks, with the DAVA files switched off.
struct HandOffRun {
  vz::config::ProcessorConfig cfg;
  PipelineServices services;
  int availability_asked = 0;
  std::vector<std::vector<uint64_t>> lookups;
  std::vector<std::size_t> edges_seen_by_transformer;
  HandOffRun() {
    cfg.dava.enabled = false;
    cfg.cqf.enable_throm = true;
    services.api_available = [this] {
      ++availability_asked;
      return true;
    };
    services.throm_lookup = [this](const std::vector<uint64_t>& nmers) -> tl::expected<LookupResult, std::string> {
      lookups.push_back(nmers);
      LookupResult r;
      r.nmer_to_edges[nmers.front()] = {"e1"};
      r.edge_to_auth["e1"] = nlohmann::json{{"auth.allow", {"bob"}}};
      return r;
    };
    services.transform_results = [this](const vz::config::TransformerConfig&, const vz::dava::FingerprintMap& fps,
                                         const LookupResult& found,
                                         const BlockList&) -> tl::expected<nlohmann::json, std::string> {
      edges_seen_by_transformer.push_back(found.nmer_to_edges.size());
      return nlohmann::json{{"chunks", fps.size()}};
    };
  }
  PipelineResult run() {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "plain words for a text long enough to be cut into chunks " + std::to_string(i);
    RunParams params;
    params.mime_type = "text/plain";
    auto r = stream_process_bytes(cfg, params, Block(text), services);
    EXPECT_TRUE(r);
    return std::move(*r);
  }
};

}  // namespace

TEST(HandOffs, LookupsRunWhenSwitchedOnAndTheirFailuresAreSoft) {
  {
    HandOffRun t;
    LogCapture logs;
    auto r = t.run();
    ASSERT_EQ(t.lookups.size(), 1u);  // every n-mer in one call
    EXPECT_EQ(t.lookups[0].size(), r.fingerprints->size());
    EXPECT_EQ(r.lookups.nmer_to_edges.size(), 1u);
    EXPECT_EQ(r.lookups.edge_to_auth.at("e1"), (nlohmann::json{{"auth.allow", {"bob"}}}));
    EXPECT_EQ(t.edges_seen_by_transformer, std::vector<std::size_t>{1});
    ASSERT_TRUE(r.enriched_results);
    EXPECT_EQ((*r.enriched_results)["chunks"], r.fingerprints->size());
    const auto lines = logs.messages();
    EXPECT_TRUE(has(lines, "Querying Quorl API for " + std::to_string(r.fingerprints->size()) + " nmers"));
    EXPECT_TRUE(has(lines, "Calling transformer for enrichment only (redaction already applied in pipeline):"));
    EXPECT_TRUE(has(lines, "  nmer_to_edges count: 1"));
    EXPECT_TRUE(has(lines, "Transformer enrichment complete, using pipeline-generated redacted content"));
  }
  {
    // A failing lookup and a failing transformer: warnings, empty maps, no enrichment; the run succeeds.
    HandOffRun t;
    t.services.throm_lookup = [](const std::vector<uint64_t>&) -> tl::expected<LookupResult, std::string> {
      return tl::unexpected(std::string("Service unavailable after 3 attempts"));
    };
    t.services.transform_results = [](const vz::config::TransformerConfig&, const vz::dava::FingerprintMap&,
                                      const LookupResult&, const BlockList&) -> tl::expected<nlohmann::json, std::string> {
      return tl::unexpected(std::string("bad thresholds"));
    };
    LogCapture logs;
    auto r = t.run();
    EXPECT_TRUE(r.lookups.nmer_to_edges.empty() && r.lookups.edge_to_auth.empty());
    EXPECT_FALSE(r.enriched_results);
    EXPECT_EQ(logs.messages_at(vz::log::Level::Warn),
              (std::vector<std::string>{
                  "Failed to lookup nmer data: Service unavailable after 3 attempts. Continuing without edge/auth data.",
                  "Failed to process enriched results: bad thresholds"}));
  }
  {
    // An unconfigured API client: no lookup, and the transformer still runs, with empty maps.
    HandOffRun t;
    t.services.api_available = [] { return false; };
    LogCapture logs;
    auto r = t.run();
    EXPECT_TRUE(t.lookups.empty());
    EXPECT_EQ(t.edges_seen_by_transformer, std::vector<std::size_t>{0});
    EXPECT_TRUE(r.enriched_results);
    EXPECT_TRUE(has(logs.messages(),
                    "API not initialized, skipping throm_lookup for " + std::to_string(r.fingerprints->size()) + " nmers"));
  }
  {
    // Lookups switched off (here: unset, which warns): the API client is not even asked.
    HandOffRun t;
    t.cfg.cqf.enable_throm.reset();
    LogCapture logs;
    auto r = t.run();
    EXPECT_EQ(t.availability_asked, 0);
    EXPECT_TRUE(t.lookups.empty() && t.edges_seen_by_transformer.empty());
    EXPECT_FALSE(r.enriched_results);
    EXPECT_EQ(logs.messages_at(vz::log::Level::Warn),
              std::vector<std::string>{"enable_throm not set by config system, using feature-aware default"});
    const auto lines = logs.messages();
    EXPECT_TRUE(has(lines, "THROM lookups disabled, skipping throm_lookup for " +
                               std::to_string(r.fingerprints->size()) + " nmers"));
    EXPECT_TRUE(has(lines, "THROM lookups disabled, skipping transformer step"));
  }
}

// Without a stored OBO processor (none is installed, and here no configuration is stored either) a
// run that OBO applies to uses a disabled instance: its initialisation fails, OBO is off for the run.
TEST(HandOffs, WithoutAStoredOboProcessorRunsUseADisabledOne) {
  vz::config::ProcessorConfig cfg;
  cfg.dava.enabled = false;
  cfg.obo.enable_obo = true;
  cfg.cqf.enable_throm = false;
  RunParams params;
  params.api_user = "alice";
  params.api_id = "api-1";
  params.obo_user = "bob";
  LogCapture logs;
  auto r = stream_process_bytes(cfg, params, Block(one_chunk_text()), PipelineServices{});
  ASSERT_TRUE(r);
  const auto lines = logs.messages();
  EXPECT_TRUE(has(lines, "Global OBO processor not available, using disabled instance"));
  EXPECT_TRUE(has(lines, "Initial OBO values: api_user=alice, api_id=api-1, obo_user=bob, obo_api="));
  EXPECT_EQ(logs.messages_at(vz::log::Level::Warn),
            std::vector<std::string>{"Failed to initialize OBO processor: No PostgreSQL connection pool available. "
                                     "Disabling OBO for this pipeline."});
  for (const auto& line : lines) {
    EXPECT_EQ(line.rfind("Failed to get global OBO processor", 0), std::string::npos) << line;
    EXPECT_EQ(line.rfind("Processing OBO for", 0), std::string::npos) << line;
    EXPECT_EQ(line.rfind("No finalization results for", 0), std::string::npos) << line;
  }
  EXPECT_EQ(r->obo->user_name, "");
  EXPECT_EQ(r->fingerprints->size(), 1u);  // the tail chunk, without an OBO call
}

// The finalisation's call may override the identity (with its own texts), and its decision counts:
// the result's OBO info takes it, and a redacted tail replaces the end of the content.
TEST(OboDecisions, TheFinalCallOverridesWithItsOwnTextsAndItsDecisionIsApplied) {
  struct Case {
    const char* direction;
    const char* expected;
  };
  for (const Case c : {Case{"request", "Found OBO override in finalization: (alice, api-1) -> (zed, api-z)"},
                       Case{"response", "Found OBO override in response finalization: (u0, a0) -> (zed, api-z)"}}) {
    OboRun t;
    t.params.direction = c.direction;
    t.params.obo_user = "u0";
    t.params.obo_api = "a0";
    t.obo->answers = {OboInfo{"zed", "api-z", {9}}};
    LogCapture logs;
    const std::string text = one_chunk_text();
    auto r = t.run({text});  // no cut in the loop: only the tail, at finalisation
    EXPECT_EQ(t.obo->final_flags, std::vector<bool>{true});
    EXPECT_TRUE(has(logs.messages(), c.expected)) << c.direction;
    EXPECT_TRUE(has(logs.messages(), std::string(c.direction) + "_obo finalization: processed_chunk_final size: " +
                                         std::to_string(text.size()) + " bytes"));
    EXPECT_EQ(r.obo->user_name, "zed");
    EXPECT_EQ(r.obo->api_id, "api-z");
    EXPECT_EQ(r.obo->redact_nmers, std::vector<uint64_t>{9});
    EXPECT_EQ(t.obo->terminate_checks, 0);
  }
  // A request whose tail is redacted: the blocks before it stay, the tail becomes the marker.
  OboRun t;
  const std::string head = text_block('a', false);
  auto r = t.run({head, "the end holds a secret"});
  EXPECT_TRUE(t.obo->final_flags.back());
  const std::string content = r.redacted_content.str();
  EXPECT_EQ(content.substr(content.size() - 25), " !-REDACTED 6B VEVORAV-! ");
  EXPECT_EQ(content.substr(0, 100), head.substr(0, 100));
  // The blocks hold the same: the marker where the tail begins, nothing of the secret after it.
  std::string joined;
  for (const auto& b : *r.input_blocks) joined += b.view();
  EXPECT_EQ(joined, content);
  ASSERT_EQ(r.input_blocks->size(), 2u);
  EXPECT_EQ(r.input_blocks->back().view().find("secret"), std::string_view::npos);
}

// A value returned unchanged records nothing to redact, but its redact list still reaches the result.
TEST(OboDecisions, AnUnchangedValueRecordsNothing) {
  OboRun t;
  t.params.mime_type = "application/json";
  t.params.direction = "response";
  t.params.obo_user = "u0";
  t.obo->answers = {OboInfo{"erin", "api-3", {4, 2}}};
  int redaction_calls = 0;
  t.services.apply_path_redactions = [&](std::string_view, const std::vector<PathRedaction>&,
                                         const RedactionStrategy&) -> tl::expected<std::string, std::string> {
    ++redaction_calls;
    return std::string("{}");
  };
  const std::string doc = R"({"v": "a plain value that is long enough to be fingerprinted by the core, twice over"})";
  LogCapture logs;
  auto r = t.run({doc});
  EXPECT_EQ(redaction_calls, 0);
  EXPECT_EQ(r.redacted_content.str(), doc);
  EXPECT_EQ(r.obo->user_name, "erin");
  EXPECT_EQ(r.obo->redact_nmers, (std::vector<uint64_t>{4, 2}));
  EXPECT_TRUE(has(logs.messages(), "Found OBO override in response: (u0, ) -> (erin, api-3)"));
  EXPECT_EQ(t.obo->seen_obo_users.front(), "u0");
}

// OBO applies only to the exact directions "request" and "response" and to callers other than the
// exact word "DISABLED"; everything else switches it off for the run, whatever the configuration says.
TEST(OboDecisions, ApplicabilityIsByteExact) {
  struct Case {
    const char* direction;
    const char* api_user;
    bool applies;
  };
  for (const Case c : {Case{"Request", "alice", false}, Case{"upload", "alice", false}, Case{"", "alice", false},
                       Case{"request", "DISABLED", false}, Case{"request", "disabled", true},
                       Case{"response", "alice", true}}) {
    OboRun t;
    t.params.direction = c.direction;
    t.params.api_user = c.api_user;
    LogCapture logs;
    t.run({text_block('a', false)});
    EXPECT_EQ(!t.obo->final_flags.empty(), c.applies) << c.direction << " " << c.api_user;
    const std::string line = fmt::format("Disabling OBO: invalid parameters, direction={}, api_user={}, api_id=api-1",
                                         c.direction, c.api_user);
    EXPECT_EQ(has(logs.messages(), line), !c.applies) << line;
  }
}

namespace {

// A JSON document of over 2 MiB in 8 KiB blocks: every seventh value holds an escaped backslash
// (normalising it writes debug records of the normaliser) and one byte past the first MiB is not
// UTF-8 (the JSON reader warns of it, once).
std::vector<std::string> long_json_blocks() {
  std::mt19937 rng(5);
  const char* words[] = {"alpha", "beta", "gamma", "delta", "omega", "kappa", "sigma", "theta"};
  std::string doc = "[";
  for (int i = 0; i < 6000; ++i) {
    std::string text;
    const int n = 15 + static_cast<int>(rng() % 46);
    for (int w = 0; w < n; ++w) {
      if (w) text += (i % 7 == 0 && w < 3) ? "\\\\n" : " ";
      text += words[rng() % 8] + std::to_string(rng() % 1000000);
    }
    doc += fmt::format("{}{{\"id\": {}, \"content\": \"{}\"}}", i ? ", " : "", i, text);
  }
  doc += "]";
  doc[doc.find("\"content\": \"", doc.size() * 7 / 12) + 13] = '\xFF';
  std::vector<std::string> out;
  for (std::size_t at = 0; at < doc.size(); at += 8192) out.push_back(doc.substr(at, 8192));
  return out;
}

struct VectorSource : BlockSource {
  explicit VectorSource(std::vector<std::string> b) : blocks(std::move(b)) {}
  std::vector<std::string> blocks;
  std::size_t next = 0;
  std::size_t fail_at = SIZE_MAX;  // the block whose read fails
  std::optional<std::uint64_t> hint;  // the size it foretells
  std::optional<std::uint64_t> size_hint() const override { return hint; }
  tl::expected<std::optional<Block>, InputError> next_block() override {
    if (next == fail_at) return tl::unexpected(InputError("OSError", "gone"));
    if (next == blocks.size()) return std::optional<Block>();
    return std::optional<Block>(Block(blocks[next++]));
  }
};

// Wants warnings, the normaliser's debug records and, when asked, the chunker's; keeps each
// record with the thread that wrote it.
class ThreadSink : public vz::log::Sink {
 public:
  explicit ThreadSink(bool chunker_records) : chunker_records_(chunker_records) { vz::log::set_sink(this); }
  ~ThreadSink() override { vz::log::set_sink(nullptr); }
  bool enabled(vz::log::Level level, std::string_view target) override {
    if (level <= vz::log::Level::Warn) return true;
    if (target == "voroved::ae_processor") return chunker_records_;
    return target == "voroved::text_normalizer" && level == vz::log::Level::Debug;
  }
  void write(const vz::log::Record& r) override {
    std::lock_guard lock(mu_);
    if (std::this_thread::get_id() != writer_) ++other_threads;
    if (r.target != "voroved::ae_processor") records.push_back(std::string(r.target) + " " + std::string(r.message));
  }
  std::vector<std::string> records;
  int other_threads = 0;

 private:
  bool chunker_records_;
  std::thread::id writer_ = std::this_thread::get_id();
  std::mutex mu_;
};

struct JsonRun {
  std::vector<std::string> records;
  std::vector<std::pair<std::uint64_t, std::string>> fingerprints;
  std::vector<std::pair<std::uint64_t, std::string>> paths;
};

JsonRun run_json(std::vector<std::string> blocks, bool chunker_records) {
  ThreadSink sink(chunker_records);
  VectorSource source(std::move(blocks));
  vz::config::ProcessorConfig cfg;
  cfg.dava.enabled = false;
  RunParams params;
  params.mime_type = "application/json";
  auto r = stream_process_core(source, cfg, params);
  EXPECT_TRUE(r);
  EXPECT_EQ(sink.other_threads, 0);  // records reach the sink from the run's thread only
  JsonRun out;
  out.records = sink.records;
  for (const auto& [k, v] : *r->fingerprints) out.fingerprints.emplace_back(k, std::string(v));
  r->json_value_paths->for_each([&](std::uint64_t k, std::string_view p) { out.paths.emplace_back(k, std::string(p)); });
  return out;
}

JsonRun run_long_json(bool chunker_records) { return run_json(long_json_blocks(), chunker_records); }

// Over 2 MiB of records whose strings the fingerprint worker hands out to its helpers, in blocks of
// `block_size`: plain prose, prose with escapes (an escaped backslash makes the normaliser write
// debug records; "\u00e9" and "\u2014" decode to non-ASCII), prose that only needs its ends
// trimmed, non-ASCII prose with decomposed accents (normalised to composed ones), strings repeated
// from earlier records and one note shared by all of them (fingerprinted once, where first met),
// and strings too short to fingerprint; and the records reading them writes (see below).
std::vector<std::string> varied_json_blocks(std::size_t block_size) {
  std::mt19937 rng(11);
  const char* words[] = {"river", "stone", "Ωμέγα", "café", "naïve", "日本語", "lantern", "e\xcc\x81" "clair", "copper"};
  const auto prose = [&](int n) {
    std::string text;
    for (int w = 0; w < n; ++w) {
      if (w) text += ' ';
      text += words[rng() % 9];
      text += std::to_string(rng() % 100000);
    }
    return text;
  };
  std::vector<std::string> texts;
  std::string doc = "[";
  for (int i = 0; i < 9000; ++i) {
    std::string text;
    switch (i % 6) {
      case 0: text = prose(12 + static_cast<int>(rng() % 30)); break;
      case 1: text = prose(6) + " \\\\n " + prose(4) + " \\u00e9t\\u00e9 \\u2014 \\\"" + prose(8) + "\\\""; break;
      case 2: text = "   " + prose(10 + static_cast<int>(rng() % 10)) + "  "; break;
      case 3: text = prose(5) + " déjà vu " + prose(7); break;
      case 4: text = i > 100 ? texts[static_cast<std::size_t>(i) - 1 - rng() % 90] : prose(9); break;
      default: text = prose(2); break;  // too short
    }
    texts.push_back(text);
    // Bare literals (a block's end now and then cuts one in two, which the reader warns about),
    // a token that is no literal, and a byte that is not UTF-8: records of the reading's own.
    const char* flags[] = {"true", "false", "null"};
    doc += fmt::format("{}{{\"id\": {}, \"text\": \"{}\", \"note\": \"{}\", \"flag\": {}{}{}}}", i ? ", " : "", i,
                       text,
                       i % 3 ? "one note that every record carries and that is long enough to be fingerprinted"
                             : "short",
                       flags[i % 3], i % 97 == 5 ? ", \"odd\": nope" : "",
                       i % 499 == 7 ? ", \"raw\": \"a byte \xff that is not UTF-8 in a string long enough to be kept\"" : "");
  }
  doc += "]";
  std::vector<std::string> out;
  for (std::size_t at = 0; at < doc.size(); at += block_size) out.push_back(doc.substr(at, block_size));
  return out;
}

}  // namespace

// A long document's values are fingerprinted beside the reading of its blocks unless the chunker's
// own records are wanted (then all on the run's thread): the same fingerprints in the same order,
// the same paths, and the records of both threads in one order, the reader's warning among the
// normaliser's records of the values before and after it.
TEST(JsonValueWorker, AlikeWhicheverThreadFingerprintsTheValues) {
  const JsonRun beside = run_long_json(false);
  const JsonRun here = run_long_json(true);
  const auto warning = std::find_if(beside.records.begin(), beside.records.end(), [](const std::string& r) {
    return r.starts_with("voroved::json_processor Invalid UTF-8");
  });
  ASSERT_NE(warning, beside.records.end());
  EXPECT_GT(warning - beside.records.begin(), 100);
  EXPECT_GT(beside.records.end() - warning, 100);
  EXPECT_EQ(beside.records, here.records);
  EXPECT_GT(beside.fingerprints.size(), 10000u);
  EXPECT_EQ(beside.fingerprints, here.fingerprints);
  EXPECT_EQ(beside.paths, here.paths);
}

// The fingerprint worker's helpers pick and cut the strings of its batches beside it: whatever
// share of them each thread took, the run's fingerprints (n-mers in order, with the bytes of their
// chunks), the path of every n-mer and the records come out as when the run's thread does it all;
// the records the run's thread writes reading tokens meanwhile too.
TEST(JsonValueWorker, HelpersLeaveValuesAsOneThreadFingerprintsThem) {
  for (const std::size_t block_size : {std::size_t{8} << 10, std::size_t{64} << 10}) {
    const JsonRun beside = run_json(varied_json_blocks(block_size), false);
    const JsonRun here = run_json(varied_json_blocks(block_size), true);
    EXPECT_GT(beside.fingerprints.size(), 10000u) << block_size;
    EXPECT_GT(beside.records.size(), 1000u) << block_size;
    // The reader's own warnings, written on the run's thread while the workers hold theirs, keep
    // their places among them.
    const auto count = [&](std::string_view text) {
      return std::count_if(beside.records.begin(), beside.records.end(),
                           [&](const std::string& r) { return r.find(text) != std::string::npos; });
    };
    EXPECT_GT(count("Invalid literal encountered: nope"), 80) << block_size;
    EXPECT_GT(count("Invalid UTF-8 sequence in buffer"), 10) << block_size;
    EXPECT_TRUE(beside.fingerprints == here.fingerprints) << block_size;
    EXPECT_TRUE(beside.paths == here.paths) << block_size;
    EXPECT_TRUE(beside.records == here.records) << block_size;
  }
}

// A run that fails once the worker has values in hand ends with its own error; the worker's
// records of the blocks before still come out.
TEST(JsonValueWorker, RunsThatFailLateEndCleanly) {
  for (const bool oversized : {false, true}) {
    ThreadSink sink(false);
    VectorSource source(long_json_blocks());
    const std::size_t at = source.blocks.size() * 3 / 4;
    vz::config::ProcessorConfig cfg;
    cfg.dava.enabled = false;
    cfg.json.max_buffer_size = 10000;
    if (oversized) source.blocks[at] = std::string(20000, ' ');
    else source.fail_at = at;
    RunParams params;
    params.mime_type = "application/json";
    {
      auto r = stream_process_core(source, cfg, params);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, oversized ? "JSON processing error: Buffer size limit exceeded: 0 + 20000 > 10000"
                                             : "OSError: gone");
    }
    EXPECT_EQ(sink.other_threads, 0);
    const auto normaliser = std::count_if(sink.records.begin(), sink.records.end(), [](const std::string& r) {
      return r.starts_with("voroved::text_normalizer");
    });
    EXPECT_GT(normaliser, 500);  // three quarters of the document's values with escapes
  }
}

namespace {

// Wants warnings and, when asked, the normaliser's debug records (which keep a text run's blocks
// normalised one at a time, on the run's thread); keeps the warnings with the thread that wrote them.
class TextRunSink : public vz::log::Sink {
 public:
  explicit TextRunSink(bool normaliser_debug) : normaliser_debug_(normaliser_debug) { vz::log::set_sink(this); }
  ~TextRunSink() override { vz::log::set_sink(nullptr); }
  bool enabled(vz::log::Level level, std::string_view target) override {
    return level <= vz::log::Level::Warn || (normaliser_debug_ && target == "voroved::text_normalizer");
  }
  void write(const vz::log::Record& r) override {
    std::lock_guard lock(mu_);
    if (std::this_thread::get_id() != writer_) ++other_threads;
    if (r.level <= vz::log::Level::Warn) warnings.push_back(std::string(r.target) + " " + std::string(r.message));
  }
  std::vector<std::string> warnings;
  int other_threads = 0;

 private:
  bool normaliser_debug_;
  std::thread::id writer_ = std::this_thread::get_id();
  std::mutex mu_;
};

struct TextRun {
  std::string error;
  std::string sha256;
  std::vector<std::string> processed;
  // follows[i]: block i as processed lies right after block i - 1 in memory, both not empty.
  std::vector<bool> follows;
  std::vector<std::pair<std::uint64_t, std::string>> fingerprints;
  std::vector<std::string> warnings;
};

TextRun run_text(const std::vector<std::string>& blocks, bool one_at_a_time, std::size_t fail_at = SIZE_MAX,
                 std::optional<std::uint64_t> size_hint = std::nullopt) {
  TextRunSink sink(one_at_a_time);
  VectorSource source(blocks);
  source.fail_at = fail_at;
  source.hint = size_hint;
  vz::config::ProcessorConfig cfg;
  cfg.dava.enabled = false;
  RunParams params;
  params.mime_type = "text/plain";
  auto r = stream_process_core(source, cfg, params);
  EXPECT_EQ(sink.other_threads, 0);  // records reach the sink from the run's thread only
  TextRun out;
  out.warnings = sink.warnings;
  if (!r) {
    out.error = r.error().display();
    return out;
  }
  out.sha256 = r->sha256;
  const char* end_before = nullptr;
  for (const auto& b : *r->input_blocks) {
    out.processed.emplace_back(b.view());
    out.follows.push_back(!b.view().empty() && end_before != nullptr && b.view().data() == end_before);
    end_before = b.view().empty() ? nullptr : b.view().data() + b.view().size();
  }
  for (const auto& [k, v] : *r->fingerprints) out.fingerprints.emplace_back(k, std::string(v));
  return out;
}

// Blocks of every kind the intake tells apart: plain text, text cut inside white space, escapes
// over several passes, Latin-1 mis-decoding the repair undoes, non-Latin text NFC changes, look-alike
// punctuation, invalid UTF-8, white space alone, empty blocks, and one long enough to be normalised
// in pieces on its own.
std::vector<std::string> mixed_text_blocks(unsigned seed) {
  std::mt19937 rng(seed);
  const std::vector<std::string> kinds = {
      "Plain words in a plain line.\nAnd another one.",
      "  cut inside white space  \n",
      "escaped \\\"quotes\\\" and \\\\\\\\n runs \\u00c3\\u00a9 \\x41\\n\\tnext",
      "caf\xC3\x83\xC2\xA9 cr\xC3\x83\xC2\xA8me",
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xCE\xB1\xCC\x81 e\xCC\x81 \xE1\x84\x80\xE1\x85\xA1",
      "\xE2\x80\x9Cquoted\xE2\x80\x9D \xEF\xAC\x81ne /a_b\r\nx\t \n",
      "bad \xC3 byte \xFF here",
      " \t\n\n  ",
      ""};
  std::vector<std::string> blocks;
  for (int i = 0; i < 1500; ++i) {
    std::string block;
    const std::size_t parts = rng() % 40;
    for (std::size_t p = 0; p < parts; ++p) block += kinds[rng() % kinds.size()];
    if (rng() % 50 == 0) block.clear();
    blocks.push_back(std::move(block));
  }
  std::string long_block;
  while (long_block.size() < (3 << 20)) long_block += kinds[long_block.size() % 6] + "\n";
  blocks.insert(blocks.begin() + 700, long_block);
  return blocks;
}

}  // namespace

// Blocks of a text run normalised ahead, side by side, give what they give one at a time on the
// run's thread: the same processed blocks, fingerprints in the same order, digest and warnings
// (the empty blocks' among them), and the same error when a read fails midway.
TEST(TextBatches, AlikeWhetherNormalisedAheadOrOneAtATime) {
  const std::vector<std::string> blocks = mixed_text_blocks(31);
  const TextRun ahead = run_text(blocks, false);
  const TextRun here = run_text(blocks, true);
  ASSERT_EQ(ahead.error, "");
  EXPECT_EQ(ahead.sha256, here.sha256);
  ASSERT_EQ(ahead.processed.size(), blocks.size());
  EXPECT_EQ(ahead.processed, here.processed);
  EXPECT_GT(ahead.fingerprints.size(), 1000u);
  EXPECT_EQ(ahead.fingerprints, here.fingerprints);
  EXPECT_GT(ahead.warnings.size(), 10u);
  EXPECT_EQ(ahead.warnings, here.warnings);
  // Each kind of block normalised as a block on its own would be.
  for (std::size_t i = 0; i < blocks.size(); i += 97) {
    if (!vz::utf8::is_valid(blocks[i])) {
      EXPECT_EQ(ahead.processed[i], blocks[i]);
    } else {
      EXPECT_EQ(ahead.processed[i], decode_escapes_and_normalize(blocks[i])) << i;
    }
  }
  for (const std::size_t fail_at : {std::size_t{0}, std::size_t{5}, std::size_t{1200}}) {
    const TextRun failed_ahead = run_text(blocks, false, fail_at);
    const TextRun failed_here = run_text(blocks, true, fail_at);
    EXPECT_EQ(failed_ahead.error, "Input error: OSError: gone");
    EXPECT_EQ(failed_ahead.error, failed_here.error);
    EXPECT_EQ(failed_ahead.warnings, failed_here.warnings);
  }
}

namespace {

// Cyrillic prose without a byte below 0x80 but for a "!a" now and then: a cut falls only after a
// '!' (the least byte of its chunk; elsewhere the cut would split a letter), so chunks run on for
// about `gap` bytes, over many blocks.
std::string long_chunk_prose(std::size_t bytes, std::size_t gap, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < bytes) {
    const unsigned letter = 0x430 + rng() % 32;  // а..я
    out += static_cast<char>(0xC0 | (letter >> 6));
    out += static_cast<char>(0x80 | (letter & 0x3F));
    if (out.size() % gap < 2) out += "!a";
  }
  return out;
}

// The chunks a fresh chunker cuts from `text` whole, in the order a run's fingerprints list them.
std::vector<std::pair<std::uint64_t, std::string>> chunks_of_whole(const std::string& text) {
  AeChunker ae;
  vz::dava::FingerprintMap map;
  ae.process_into(text, AeChunker::Retain::Copy, map);
  if (auto tail = ae.finish()) {
    for (const auto& e : *tail) map.insert_or_assign(e.key, e.value);
  }
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (const auto& [k, v] : map) out.emplace_back(k, std::string(v));
  return out;
}

// Checks a text run's blocks as processed (each block that `check` picks must be the block
// normalised on its own) and its chunks (as a fresh chunker cuts the processed blocks joined).
void expect_blocks_and_chunks(const TextRun& run, const std::vector<std::string>& blocks,
                              const std::function<bool(std::size_t)>& check, std::size_t min_chunks) {
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.processed.size(), blocks.size());
  std::string whole;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (check(i)) {
      EXPECT_EQ(run.processed[i], vz::utf8::is_valid(blocks[i]) ? decode_escapes_and_normalize(blocks[i]) : blocks[i])
          << i;
    }
    whole += run.processed[i];
  }
  const auto expected = chunks_of_whole(whole);
  EXPECT_GT(expected.size(), min_chunks);
  EXPECT_EQ(run.fingerprints.size(), expected.size());
  EXPECT_TRUE(run.fingerprints == expected);  // (a failure would print the whole text)
}

}  // namespace

// A text run in many blocks, some of which normalising changes, keeps its blocks as processed one
// after the other and chunks them as one text: chunks that run over hundreds of blocks (changed,
// unchanged, invalid UTF-8, empty, some with their cuts scanned ahead, one long block normalised
// on its own) come out as a chunker cuts the processed text whole, and every block as processed is
// the block normalised on its own. The source foretells far too few bytes: the input runs past the
// first stretch of memory the blocks go to, and a second one is begun.
TEST(TextBatches, BlocksOverLongChunksChunkAsTheProcessedTextWhole) {
  const std::string prose = long_chunk_prose(36 << 20, 256 << 10, 7);
  std::vector<std::string> blocks;
  std::mt19937 rng(5);
  for (std::size_t at = 0; at < prose.size();) {
    // Some long enough for their cuts to be scanned ahead.
    const std::size_t want = rng() % 16 == 0 ? (64 << 10) + rng() % (192 << 10) : 4096 + rng() % 8192;
    const std::size_t len = std::min<std::size_t>(prose.size() - at, want);
    std::string block = prose.substr(at, len);
    at += len;
    switch (rng() % 8) {
      case 0: block.insert(block.size() / 2 & ~std::size_t{1}, "e\xCC\x81"); break;  // NFC composes it
      case 1: block.insert(block.size() / 2 & ~std::size_t{1}, "\\u0416\\u0430"); break;  // escapes
      case 2: block.insert(0, "  "); break;                                            // trimmed
      case 3: block += "\xFF"; break;                                                  // not UTF-8
      default: break;
    }
    blocks.push_back(std::move(block));
  }
  blocks.insert(blocks.begin() + 3, "");
  blocks.insert(blocks.begin() + 40, long_chunk_prose(3 << 20, 256 << 10, 8) + "\\u0416");  // normalised on its own
  const TextRun run = run_text(blocks, false, SIZE_MAX, 1 << 20);
  expect_blocks_and_chunks(run, blocks, [](std::size_t i) { return i % 41 == 0 || i == 40; }, 100);
}

// Chunks that run long, then short ones, then long ones again, and so on: where they run long, the
// blocks as processed lie one after the other in memory; where they are short again, the blocks
// whose cuts were scanned ahead keep texts of their own; and a chunk that runs long again begins
// a new stretch after the last. Every kind of block comes in every part (changed by NFC, by
// escapes, trimmed, not UTF-8, unchanged, empty, short ones whose cuts are not scanned ahead, one
// long enough to be normalised on its own). Whatever lies where, the run's chunks are those the
// processed text whole gives, and every block as processed is the block normalised on its own.
TEST(TextBatches, StretchEndsWhereChunksRunShortAndBeginsAnewWhereTheyRunLong) {
  struct Part {
    std::size_t bytes;
    std::size_t gap;  // about how long its chunks run
  };
  const std::vector<Part> parts = {
      {5 << 20, 256 << 10}, {4 << 20, 300}, {6 << 20, 384 << 10}, {3 << 20, 200}, {4 << 20, 256 << 10}};
  std::vector<std::string> blocks;
  std::vector<std::size_t> part_of;  // the part each block is cut from
  std::mt19937 rng(11);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const std::string text = long_chunk_prose(parts[k].bytes, parts[k].gap, static_cast<unsigned>(20 + k));
    for (std::size_t at = 0, j = 0; at < text.size(); ++j) {
      // Most long enough for their cuts to be scanned ahead; a few short ones, not at a part's start
      // (one that differs would begin the stretch on its own). The end of the second part and the
      // start of the third are blocks that do not differ from the blocks as read, which begin no
      // stretch: the chunk found running long after them is carried into a stretch begun anew.
      // Cut between letters: a block is valid UTF-8 but where it is made otherwise (a letter cut
      // in two would keep the white space put at its start, which ends no chunk short).
      const bool plain = (k == 1 && at + (700 << 10) >= text.size()) || (k == 2 && j < 3);
      const bool short_block = !plain && j >= 6 && rng() % 6 == 0;
      const std::size_t want = (short_block ? 4096 + rng() % 8192 : (64 << 10) + rng() % (256 << 10)) & ~std::size_t{1};
      const std::size_t len = std::min<std::size_t>(text.size() - at, want);
      std::string block = text.substr(at, len);
      at += len;
      switch (plain ? 3 : rng() % 7) {
        case 0: block.insert(block.size() / 2 & ~std::size_t{1}, "e\xCC\x81"); break;      // NFC composes it
        case 1: block.insert(block.size() / 2 & ~std::size_t{1}, "\\u0416\\u0430"); break;  // escapes
        case 2: block.insert(0, "  "); break;                                                // trimmed
        case 3: block += "\xFF"; break;                                                     // not UTF-8
        case 4: break;                                                                       // unchanged
        default: block += "\\u0416"; break;                                                  // an escape at its end
      }
      blocks.push_back(std::move(block));
      part_of.push_back(k);
    }
  }
  // An empty block and a long one in a part of short chunks, and the same in one of long chunks.
  const auto first_of = [&](std::size_t k) {
    return static_cast<std::size_t>(std::find(part_of.begin(), part_of.end(), k) - part_of.begin());
  };
  for (const std::size_t k : {std::size_t{2}, std::size_t{1}}) {
    const std::size_t at = first_of(k) + 4;
    blocks.insert(blocks.begin() + at, {"", long_chunk_prose(3 << 20, parts[k].gap, 40) + "\\u0416"});
    part_of.insert(part_of.begin() + at, {k, k});
  }
  std::uint64_t total = 0;
  for (const std::string& b : blocks) total += b.size();
  const TextRun run = run_text(blocks, false, SIZE_MAX, total);
  expect_blocks_and_chunks(run, blocks, [](std::size_t) { return true; }, 5000);
  if (::testing::Test::HasFatalFailure()) return;

  // The case is the one meant: in every part of long chunks most blocks lie one after the other
  // (in the third and the fifth, a stretch begun anew), and in each part of short ones most blocks
  // whose cuts were scanned ahead keep texts of their own.
  for (std::size_t k = 0; k < parts.size(); ++k) {
    std::size_t scanned_ahead = 0, following = 0;
    for (std::size_t i = first_of(k) + 1; i < blocks.size() && part_of[i] == k; ++i) {
      if (blocks[i].size() < (64 << 10) || blocks[i].size() >= (2 << 20)) continue;
      ++scanned_ahead;
      following += run.follows[i];
    }
    ASSERT_GT(scanned_ahead, 5u) << k;
    if (parts[k].gap > (16 << 10)) {
      EXPECT_GT(following, scanned_ahead * 3 / 4) << k;
    } else {
      EXPECT_LT(following, scanned_ahead / 4) << k;
    }
  }
}
