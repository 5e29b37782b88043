// Redaction of content given in several blocks (an iterator's pieces, a file's blocks): chunks
// denied by the decisions are found in the content as given, across block borders and before the
// tail too; no denied byte stays in clear, the output lines up with the content, it is at most
// the content plus one marker per hidden range, and wherever the block-by-block redaction (kept
// here to compare against) hid everything and lined up, the output is exactly that.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "obo/redaction.h"
#include "pipeline/ae_chunker.h"
#include "pipeline/pipeline_core.h"
#include "pipeline/run_context.h"

using namespace vz::pipeline;
using vz::config::RedactionStrategy;
namespace obo = vz::obo;

namespace {

// Decides like the OBO processor over a graph that denies `denied` to everybody: the n-mers of a
// call's chunks that are denied are its redaction list, and the chunk is redacted by the strategy.
// `gives_ranges`: the answer names the ranges it hid, as the module's processor does.
class DenyingObo final : public OboProcessor {
 public:
  explicit DenyingObo(std::set<std::uint64_t> denied, bool gives_ranges = true)
      : denied_(std::move(denied)), gives_ranges_(gives_ranges) {}
  std::set<std::string> denied_texts;  // the texts of every denied chunk a call was given

  tl::expected<void, std::string> initialize(const vz::config::ProcessorConfig&) override { return {}; }
  Answer request_obo(const NmerChunks& chunks, std::string_view chunk, std::string_view, std::string_view user,
                     std::string_view api, const vz::config::ProcessorConfig& config, bool) override {
    return decide(chunks, chunk, user, api, config, "request_obo");
  }
  Answer response_obo(const NmerChunks& chunks, std::string_view chunk, std::string_view, std::string_view user,
                      std::string_view api, std::string_view, std::string_view,
                      const vz::config::ProcessorConfig& config, bool) override {
    return decide(chunks, chunk, user, api, config, "response_obo");
  }
  void check_and_terminate_original_call(std::string_view, std::string_view, std::string_view,
                                         std::string_view) override {}

 private:
  Answer decide(const NmerChunks& chunks, std::string_view chunk, std::string_view user, std::string_view api,
                const vz::config::ProcessorConfig& config, std::string_view op) {
    OboInfo info{std::string(user), std::string(api), {}};
    for (const auto& e : chunks) {
      if (!denied_.contains(e.key)) continue;
      info.redact_nmers.push_back(e.key);
      denied_texts.emplace(e.value);
    }
    const RedactionStrategy strategy = config.global && config.global->redaction_strategy
                                           ? *config.global->redaction_strategy
                                           : RedactionStrategy::by_nmers();
    obo::RedactedChunk redacted = obo::redact_chunk_ranges(chunk, chunks, info.redact_nmers, strategy, op);
    Answer a{std::move(redacted.text), std::move(info)};
    if (gives_ranges_) a.hidden = std::move(redacted.hidden);
    return a;
  }
  std::set<std::uint64_t> denied_;
  bool gives_ranges_;
};

struct Blocks : BlockSource {
  std::vector<std::string> blocks;
  std::size_t next = 0;
  tl::expected<std::optional<Block>, InputError> next_block() override {
    if (next == blocks.size()) return std::optional<Block>();
    return std::optional<Block>(Block(blocks[next++]));
  }
};

struct RunShape {
  std::size_t window = 64;
  RedactionStrategy strategy = RedactionStrategy::by_nmers();
  std::string direction = "request";
};

vz::config::ProcessorConfig config_of(const RunShape& s) {
  vz::config::ProcessorConfig cfg;
  cfg.dava.enabled = false;
  cfg.obo.enable_obo = true;
  cfg.cqf.enable_throm = false;
  cfg.chunker.ae_window = s.window;
  cfg.global.emplace();
  cfg.global->redaction_strategy = s.strategy;
  return cfg;
}

PipelineResult run(const RunShape& s, const std::vector<std::string>& blocks, std::shared_ptr<OboProcessor> processor,
                   bool obo) {
  PipelineServices services;
  services.obo_processor = [&]() -> tl::expected<std::shared_ptr<OboProcessor>, std::string> { return processor; };
  RunParams params;
  params.mime_type = "text/plain";
  params.direction = s.direction;
  params.api_user = obo ? "alice" : "DISABLED";
  params.api_id = "api";
  Blocks source;
  source.blocks = blocks;
  auto r = stream_process_core(source, config_of(s), params, services);
  EXPECT_TRUE(r);
  return std::move(*r);
}

// What a run gives back: the content as processed, block by block, and its redacted content.
struct Outcome {
  std::vector<std::string> processed;  // the blocks as processed
  std::string content;                 // all of them
  std::string redacted;
  std::set<std::string> denied_texts;
};

Outcome redact_blocks(const RunShape& s, const std::vector<std::string>& blocks, double share, std::mt19937_64& rng) {
  Outcome o;
  const PipelineResult plain = run(s, blocks, std::make_shared<DenyingObo>(std::set<std::uint64_t>{}), false);
  for (const auto& b : *plain.input_blocks) o.processed.emplace_back(b.view());
  for (const auto& p : o.processed) o.content += p;
  std::set<std::uint64_t> denied;
  for (const auto& [key, chunk] : *plain.fingerprints) {
    if (std::uniform_real_distribution<double>(0, 1)(rng) < share) denied.insert(key);
  }
  auto processor = std::make_shared<DenyingObo>(denied, rng() % 2 == 0);
  o.redacted = run(s, blocks, processor, true).redacted_content.str();
  o.denied_texts = processor->denied_texts;
  return o;
}

// The redaction as it was made block by block: each block's decision over the chunks it cut
// replaced its text; a chunk decided "redact" by n-mers that began in an earlier block was then
// replaced over the joined output (markers included), the part in earlier blocks of a first chunk
// of a block made one marker by values was looked for before the block's output, and the tail's
// redaction replaced the end of the output, or what of the tail stood at its end.
std::string block_by_block(const RunShape& s, const std::vector<std::string>& processed,
                           const std::set<std::string>& denied) {
  const bool by_nmers = s.strategy.kind == RedactionStrategy::Kind::ByNmers;
  AeChunker ae(s.window, 32);
  auto decide = [&](const NmerChunks& chunks, std::string_view text) {
    std::vector<std::uint64_t> redact;
    for (const auto& e : chunks) {
      if (denied.contains(std::string(e.value))) redact.push_back(e.key);
    }
    return std::pair(obo::redact_chunk(text, chunks, redact, s.strategy, "request_obo"), redact);
  };
  std::vector<std::string> out = processed;
  std::vector<std::string> spanning;
  std::set<std::uint64_t> spanning_keys;
  struct Spill {
    std::size_t block;
    std::string chunk, head;
  };
  std::vector<Spill> spills;
  for (std::size_t b = 0; b < processed.size(); ++b) {
    const std::string& text = processed[b];
    auto cut = ae.process(text);
    if (!cut || cut->empty()) continue;
    const NmerChunks chunks = to_nmer_chunks(*cut);
    auto [answer, redact] = decide(chunks, text);
    const auto& first = *chunks.begin();
    const bool listed = std::find(redact.begin(), redact.end(), first.key) != redact.end();
    if (!first.value.empty() && !text.starts_with(first.value)) {
      if (by_nmers && listed && spanning_keys.insert(first.key).second) spanning.emplace_back(first.value);
      if (!by_nmers && answer != text) {
        spills.push_back({b, std::string(first.value), text.substr(0, std::min(text.size(), first.value.size() - 1))});
      }
    }
    out[b] = answer;
  }
  std::string text;
  for (const auto& o : out) text += o;
  for (auto spill = spills.rbegin(); spill != spills.rend(); ++spill) {
    std::size_t at = 0;
    for (std::size_t b = 0; b < spill->block; ++b) at += out[b].size();
    if (at > text.size()) continue;
    const std::size_t from = at - std::min(at, spill->chunk.size() - 1);
    const std::string window = text.substr(from, at - from) + spill->head;
    const std::size_t found = window.find(spill->chunk);
    if (found == std::string::npos || found >= at - from) continue;
    const std::size_t before = at - from - found;
    text.replace(at - before, before, obo::redaction_marker(before));
  }
  if (!spanning.empty()) {
    std::vector<std::string_view> needles(spanning.begin(), spanning.end());
    std::stable_sort(needles.begin(), needles.end(), [](auto a, auto b) { return a.size() > b.size(); });
    text = obo::redact_nmers(text, needles);
  }
  auto tail = ae.finish();
  if (!tail || tail->empty()) return text;
  const std::string original(tail->begin()->value);
  const auto [redacted, redact] = decide(to_nmer_chunks(*tail), original);
  if (redacted == original) return text;
  if (text.ends_with(original)) return text.substr(0, text.size() - original.size()) + redacted;
  // What of the tail stands at the end, markers counting its bytes and bytes in clear, becomes
  // one marker.
  const std::string after_count = obo::redaction_marker(0).substr(obo::redaction_marker(0).find('0') + 1);
  std::size_t t = text.size(), o = original.size();
  while (o > 0 && t > 0) {
    if (text.substr(0, t).ends_with(after_count)) {
      std::size_t d = t - after_count.size(), digits_end = d;
      while (d > 0 && text[d - 1] >= '0' && text[d - 1] <= '9') --d;
      std::uint64_t n = 0;
      if (d < digits_end && std::from_chars(text.data() + d, text.data() + digits_end, n).ec == std::errc() && n <= o) {
        const std::string m = obo::redaction_marker(n);
        if (m.size() <= t && text.compare(t - m.size(), m.size(), m) == 0) {
          t -= m.size();
          o -= n;
          continue;
        }
      }
    }
    if (text[t - 1] != original[o - 1]) break;
    --t;
    --o;
  }
  if (o == original.size()) return text;
  return text.substr(0, t) + obo::redaction_marker(original.size() - o);
}

// The content bytes hidden by `out`, when `out` is the content (which holds no "!") with ranges of
// it replaced by markers counting their bytes; nothing otherwise. `ranges` counts the markers.
std::optional<std::vector<bool>> hidden_in(std::string_view content, std::string_view out, std::size_t* ranges) {
  const std::string_view head = " !-REDACTED ", close = "B VEVORAV-! ";
  std::vector<bool> hidden(content.size(), false);
  std::size_t p = 0, pos = 0, n_ranges = 0;
  for (;;) {
    const std::size_t hit = out.find(head, pos);
    const std::size_t lit = (hit == std::string_view::npos ? out.size() : hit) - pos;
    if (out.substr(pos, lit) != content.substr(p, lit)) return std::nullopt;
    p += lit;
    if (hit == std::string_view::npos) break;
    pos = hit + head.size();
    std::size_t n = 0, digits = 0;
    while (pos < out.size() && out[pos] >= '0' && out[pos] <= '9') n = n * 10 + (out[pos++] - '0'), ++digits;
    if (digits == 0 || n == 0 || out.substr(pos, close.size()) != close || p + n > content.size()) return std::nullopt;
    pos += close.size();
    std::fill(hidden.begin() + p, hidden.begin() + p + n, true);
    p += n;
    ++n_ranges;
  }
  if (p != content.size()) return std::nullopt;
  if (ranges != nullptr) *ranges = n_ranges;
  return hidden;
}

// The content bytes that lie in some occurrence of a denied chunk's text.
std::vector<bool> denied_bytes(std::string_view content, const std::set<std::string>& texts) {
  std::vector<bool> denied(content.size(), false);
  for (const std::string& t : texts) {
    if (t.empty()) continue;
    for (std::size_t at = content.find(t); at != std::string_view::npos; at = content.find(t, at + 1)) {
      std::fill(denied.begin() + at, denied.begin() + at + t.size(), true);
    }
  }
  return denied;
}

struct Tally {
  int redacted_and_compared = 0;  // requests in several blocks that redacted something, where the
                                  // block-by-block output hid everything and lined up
  int mended = 0;                 // cases where it did not
};

void check(const RunShape& s, const Outcome& o, const std::string& label, Tally& tally) {
  ASSERT_EQ(o.content.find('!'), std::string::npos) << label;
  std::size_t ranges = 0;
  const auto hidden = hidden_in(o.content, o.redacted, &ranges);
  ASSERT_TRUE(hidden) << label << ": the output does not line up with the content:\n"
                      << o.content << "\n" << o.redacted;
  const std::vector<bool> denied = denied_bytes(o.content, o.denied_texts);
  for (std::size_t b = 0; b < o.content.size(); ++b) {
    ASSERT_TRUE(!denied[b] || (*hidden)[b]) << label << ": denied byte " << b << " in clear:\n" << o.redacted;
    if (s.strategy.kind == RedactionStrategy::Kind::ByNmers) {
      ASSERT_TRUE(denied[b] || !(*hidden)[b]) << label << ": byte " << b << " hidden without being denied";
    }
  }
  EXPECT_LE(o.redacted.size(), o.content.size() + ranges * obo::redaction_marker(o.content.size()).size()) << label;
  // A response is decided once over all of its content, as it always was.
  const std::string before = s.direction == "request" ? block_by_block(s, o.processed, o.denied_texts) : o.redacted;
  const auto hidden_before = hidden_in(o.content, before, nullptr);
  bool hid_all = hidden_before.has_value();
  for (std::size_t b = 0; hid_all && b < o.content.size(); ++b) hid_all = !denied[b] || (*hidden_before)[b];
  if (hid_all) {
    EXPECT_EQ(o.redacted, before) << label << ": the block-by-block redaction hid everything";
    if (s.direction == "request" && o.processed.size() > 1 && o.redacted != o.content) ++tally.redacted_and_compared;
  } else {
    ++tally.mended;
  }
}

// Pieces of 1 to `most` bytes.
std::vector<std::string> pieces(const std::string& text, std::size_t most, std::mt19937_64& rng) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = 1 + rng() % most;
    out.push_back(text.substr(at, n));
    at += n;
  }
  return out;
}

TEST(OboBlockRedaction, RandomBlocksHideEveryDeniedByteInTheContentAsGiven) {
  std::mt19937_64 rng(404);
  // No "!" and no backslash: markers in the output are the redaction's own, and normalising leaves
  // the letters as they are.
  const char* const alphabets[] = {"ab", "ab -REDACTED1B VO", "abc,", "abcdefghij \n", "RED ", "AVEZz", "y,bca"};
  const std::size_t windows[] = {2, 3, 4, 5, 8, 16, 33, 64};
  Tally tally;
  for (int round = 0; round < 3000; ++round) {
    RunShape s;
    s.window = windows[rng() % std::size(windows)];
    s.direction = rng() % 4 == 0 ? "response" : "request";
    if (rng() % 5 == 0) s.strategy = RedactionStrategy::by_values();
    const std::string_view alphabet = alphabets[rng() % std::size(alphabets)];
    std::string text;
    const std::size_t length = rng() % (round % 10 == 0 ? 3000 : 400);
    for (std::size_t i = 0; i < length; ++i) text += alphabet[rng() % alphabet.size()];
    const std::size_t most = round % 7 == 0 ? 8192 : 1 + rng() % 64;
    const std::vector<std::string> blocks = pieces(text, most, rng);
    const double share = std::array{0.1, 0.3, 0.6, 1.0}[rng() % 4];
    const Outcome o = redact_blocks(s, blocks, share, rng);
    check(s, o, "round " + std::to_string(round) + " window " + std::to_string(s.window) + " " + s.direction, tally);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Both kinds of case came up often: the comparison was made where blocks redacted something,
  // and blocks left faults to mend.
  EXPECT_GT(tally.redacted_and_compared, 500);
  EXPECT_GT(tally.mended, 100);
}

// Cases each worked out by hand, window 2.
TEST(OboBlockRedaction, ChunksAcrossBordersAreFoundInTheContentAsGiven) {
  const std::string m2 = obo::redaction_marker(2), m3 = obo::redaction_marker(3), m4 = obo::redaction_marker(4);
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
    std::set<std::string> denied;
    std::string expected;
  };
  const Case cases[] = {
      // The first block is too short to cut: "yb,c" is cut with the second and began in the first.
      {"a chunk that began in an earlier block", {"y", "b,caab,cb"}, {"yb,c", "aa", "b,c"}, m4 + m2 + m3 + "b"},
      // "AV" is cut with the second block; never looked for inside the second block's marker.
      {"never inside a marker", {"AV", "EZz"}, {"AV", "EZ"}, m2 + m2 + "z"},
  };
  for (const Case& c : cases) {
    std::mt19937_64 rng(1);
    RunShape s;
    s.window = 2;
    const PipelineResult plain = run(s, c.blocks, std::make_shared<DenyingObo>(std::set<std::uint64_t>{}), false);
    std::set<std::uint64_t> denied;
    for (const auto& [key, chunk] : *plain.fingerprints) {
      if (c.denied.contains(std::string(chunk))) denied.insert(key);
    }
    ASSERT_EQ(denied.size(), c.denied.size()) << c.name;
    EXPECT_EQ(run(s, c.blocks, std::make_shared<DenyingObo>(denied), true).redacted_content.str(), c.expected)
        << c.name;
  }
}

// Only the tail is denied, and its text also stands earlier in the content: every occurrence is
// hidden, in the request as in the response.
TEST(OboBlockRedaction, TheTailsTextIsHiddenWhereverItStands) {
  // A falling run cuts nowhere once its start is cut: the input ends with its rest as the tail.
  std::string falling;
  for (int b = 'z'; b > ' '; --b)
    if (b != '\\' && b != '!') falling += static_cast<char>(b);
  std::string head;
  for (int i = 0; i < 30; ++i) head += "Some words before it, of the usual kind. ";
  const std::string content = head + falling + " and " + head + falling;
  for (const char* direction : {"request", "response"}) {
    RunShape s;
    s.direction = direction;
    std::mt19937_64 rng(3);
    const std::vector<std::string> blocks = pieces(content, 700, rng);
    const PipelineResult plain = run(s, blocks, std::make_shared<DenyingObo>(std::set<std::uint64_t>{}), false);
    std::string processed;  // the content as given (the blocks trimmed)
    for (const auto& b : *plain.input_blocks) processed += b.view();
    std::set<std::uint64_t> tail;
    std::string t;
    for (const auto& [key, chunk] : *plain.fingerprints) {
      if (processed.ends_with(chunk)) tail.insert(key), t = chunk;
    }
    ASSERT_EQ(tail.size(), 1u);
    const std::size_t earlier = processed.find(t);
    ASSERT_LT(earlier + t.size(), processed.size() - t.size());  // it stands earlier too, apart
    const std::string out = run(s, blocks, std::make_shared<DenyingObo>(tail), true).redacted_content.str();
    const std::string m = obo::redaction_marker(t.size());
    EXPECT_EQ(out, processed.substr(0, earlier) + m +
                       processed.substr(earlier + t.size(), processed.size() - 2 * t.size() - earlier) + m)
        << direction;
  }
}

// Text made of the marker's own letters, every chunk denied: in 9-byte pieces (each chunk of the
// default window spans several) and in 1-byte pieces with the smallest window, the output keeps
// its bound and lines up.
TEST(OboBlockRedaction, MarkerLettersInSmallBlocksStayBounded) {
  std::mt19937_64 rng(9);
  const std::string letters = " -REDACTED0123456789B VEVORAV";
  std::string text;
  while (text.size() < 30000) text += letters[rng() % letters.size()];
  for (const auto& [window, piece] : {std::pair<std::size_t, std::size_t>{64, 9}, {2, 9}, {2, 1}, {16, 3}}) {
    RunShape s;
    s.window = window;
    std::vector<std::string> blocks;
    for (std::size_t at = 0; at < text.size(); at += piece) blocks.push_back(text.substr(at, piece));
    Tally tally;
    const Outcome o = redact_blocks(s, blocks, 1.0, rng);
    check(s, o, "window " + std::to_string(window) + " pieces of " + std::to_string(piece), tally);
  }
}

}  // namespace
