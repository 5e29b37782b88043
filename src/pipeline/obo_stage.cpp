#include "pipeline/obo_stage.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "common/log.h"
#include "common/utf8.h"
#include "config/global_state.h"
#include "obo/auth.h"
#include "obo/path_redaction.h"
#include "obo/registry.h"

namespace vz::pipeline {
namespace {

// The OBO processor of a run when no usable one is stored: no connection, never initialised.
class DisabledOboProcessor final : public OboProcessor {
 public:
  tl::expected<void, std::string> initialize(const config::ProcessorConfig& config) override {
    if (config.obo.enable_obo == std::optional<bool>(false)) return {};
    return tl::unexpected(std::string("No PostgreSQL connection pool available"));
  }
  Answer request_obo(const NmerChunks&, std::string_view chunk, std::string_view, std::string_view api_user,
                     std::string_view api_id, const config::ProcessorConfig&, bool) override {
    return Answer{std::string(chunk), OboInfo{std::string(api_user), std::string(api_id), {}}};
  }
  Answer response_obo(const NmerChunks&, std::string_view chunk, std::string_view, std::string_view api_user,
                      std::string_view api_id, std::string_view, std::string_view, const config::ProcessorConfig&,
                      bool) override {
    return Answer{std::string(chunk), OboInfo{std::string(api_user), std::string(api_id), {}}};
  }
  void check_and_terminate_original_call(std::string_view, std::string_view, std::string_view api_id,
                                         std::string_view) override {
    VZ_DEBUG("voroved::obo_processor", "check_and_terminate_original_call: No action taken for api_id={}", api_id);
  }
};

// Until the OBO subsystem installs its processor the slot is empty: whatever the gate of the
// stored configuration says (it logs when OBO is switched off there), there is no processor. A
// process without a stored configuration has none either.
tl::expected<std::shared_ptr<OboProcessor>, std::string> no_stored_obo_processor() {
  (void)config::obo_gate();
  return std::shared_ptr<OboProcessor>();
}

// The end of `text` that stands for `tail` after earlier redactions: from the end backwards,
// markers (each standing for as many tail bytes as it counts) and tail bytes still in clear.
// Returns where it begins in `text` and how many tail bytes it stands for; the walk stops where
// neither fits, as where a marker of a whole block swallowed the start of the tail.
std::pair<std::size_t, std::size_t> tail_region(std::string_view text, std::string_view tail) {
  // What follows the count in every marker.
  static const std::string kAfterCount = [] {
    const std::string zero = obo::redaction_marker(0);
    return zero.substr(zero.find('0') + 1);
  }();
  std::size_t t = text.size(), o = tail.size();
  while (o > 0 && t > 0) {
    if (text.substr(0, t).ends_with(kAfterCount)) {
      const std::size_t digits_end = t - kAfterCount.size();
      std::size_t d = digits_end;
      while (d > 0 && text[d - 1] >= '0' && text[d - 1] <= '9') --d;
      std::uint64_t n = 0;
      const auto parsed = std::from_chars(text.data() + d, text.data() + digits_end, n);
      if (d < digits_end && parsed.ec == std::errc() && n <= o) {
        const std::string marker = obo::redaction_marker(n);
        if (marker.size() <= t && text.substr(t - marker.size(), marker.size()) == marker) {
          t -= marker.size();
          o -= static_cast<std::size_t>(n);
          continue;
        }
      }
    }
    if (text[t - 1] != tail[o - 1]) break;
    --t;
    --o;
  }
  return {t, tail.size() - o};
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  utf8::decode_lossy(bytes, out);
  return out;
}

}  // namespace

void OboStage::set_up() {
  auto stored = ctx_.services.obo_processor ? ctx_.services.obo_processor() : no_stored_obo_processor();
  if (!stored) {
    RUN_DEBUG(ctx_, "Failed to get global OBO processor: {}, using disabled instance", stored.error());
  } else if (!*stored) {
    RUN_DEBUG(ctx_, "Global OBO processor not available, using disabled instance");
  } else {
    RUN_DEBUG(ctx_, "Using global OBO processor");
    obo_ = std::move(*stored);
  }
  if (!obo_ && ctx_.services.new_obo_processor) obo_ = ctx_.services.new_obo_processor();
  if (!obo_) obo_ = std::make_shared<DisabledOboProcessor>();
  obo_user_ = ctx_.p.obo_user;
  obo_api_ = ctx_.p.obo_api;

  if (ctx_.enable_obo) {
    if (auto r = obo_->initialize(ctx_.config); !r) {
      VZ_WARN(kCoreTarget, "Failed to initialize OBO processor: {}. Disabling OBO for this pipeline.", r.error());
      ctx_.enable_obo = false;
    }
    RUN_DEBUG(ctx_, "Initial OBO values: api_user={}, api_id={}, obo_user={}, obo_api={}", ctx_.p.api_user,
              ctx_.p.api_id, obo_user_, obo_api_);
  }
}

OboProcessor::Answer OboStage::call(const NmerChunks& chunks, std::string_view text, bool final_call) {
  const RunParams& p = ctx_.p;
  if (p.direction == "request") {
    return obo_->request_obo(chunks, text, p.mime_type, p.api_user, p.api_id, ctx_.config, final_call);
  }
  return obo_->response_obo(chunks, text, p.mime_type, p.api_user, p.api_id, obo_user_, obo_api_, ctx_.config,
                            final_call);
}

void OboStage::apply_override(const OboInfo& info, bool at_finalization) {
  const RunParams& p = ctx_.p;
  if (override_found_ || info.user_name.empty()) return;
  if (info.user_name == p.api_user && info.api_id == p.api_id) return;
  const bool request = p.direction == "request";
  const std::string_view from_user = request ? std::string_view(p.api_user) : std::string_view(obo_user_);
  const std::string_view from_api = request ? std::string_view(p.api_id) : std::string_view(obo_api_);
  const char* form = at_finalization ? (request ? "Found OBO override in finalization: ({}, {}) -> ({}, {})"
                                                : "Found OBO override in response finalization: ({}, {}) -> ({}, {})")
                                     : (request ? "Found OBO override: ({}, {}) -> ({}, {})"
                                                : "Found OBO override in response: ({}, {}) -> ({}, {})");
  RUN_DEBUG(ctx_, fmt::runtime(form), from_user, from_api, info.user_name, info.api_id);
  obo_user_ = info.user_name;
  obo_api_ = info.api_id;
  override_found_ = true;
}

void OboStage::apply_answer(OboInfo info) {
  apply_override(info, false);
  refresh(std::move(info));
}

void OboStage::refresh(OboInfo info) {
  decided_ = true;
  info_.user_name = obo_user_;
  info_.api_id = obo_api_;
  if (!info.redact_nmers.empty()) info_.redact_nmers = std::move(info.redact_nmers);
}

void OboStage::withhold_all(std::vector<std::uint64_t> nmers) {
  if (!decided_) {
    OboInfo identity = obo::make_obo_info(ctx_.p.api_user, obo::strip_api_id_suffix(ctx_.p.api_id), obo_user_, obo_api_);
    info_.user_name = std::move(identity.user_name);
    info_.api_id = std::move(identity.api_id);
  }
  if (!nmers.empty()) info_.redact_nmers = std::move(nmers);
}

void OboStage::block_step(const NmerChunks& chunks, std::string_view text) {
  RUN_DEBUG(ctx_, "Processing OBO for block {} with {} nmers (direction: {})", ctx_.block_count, chunks.size(),
            ctx_.p.direction);
  OboProcessor::Answer answer = call(chunks, text, false);
  // The block's first chunk may have begun in an earlier block: the block's text does not hold
  // it whole, so its redaction by n-mers is made over the whole content at the end.
  if (!chunks.empty() && !chunks.begin()->value.empty()) {
    const auto& first = *chunks.begin();
    const auto& denied = answer.info.redact_nmers;
    const bool by_nmers = ctx_.redaction_strategy().kind == config::RedactionStrategy::Kind::ByNmers;
    if (!text.starts_with(first.value) && by_nmers &&
        std::find(denied.begin(), denied.end(), first.key) != denied.end() &&
        spanning_keys_.insert(first.key).second) {
      spanning_.emplace_back(first.value);
    }
    // By values or keys the block becomes one marker, but the part of that chunk in earlier
    // blocks is hidden only at the end, where their content is known.
    if (!text.starts_with(first.value) && !by_nmers && answer.chunk != text) {
      const std::string_view chunk = first.value;
      spills_.push_back(Spill{ctx_.block_count - 1, std::string(chunk),
                              std::string(text.substr(0, std::min(text.size(), chunk.size() - 1)))});
    }
  }
  if (answer.chunk != text) {
    RUN_DEBUG(ctx_, "Content was redacted, replacing original chunk with redacted version");
    // The processed text stays where it is (the chunker may point into it); the block's entry of
    // the processed list is the redacted text.
    replaced_.insert_or_assign(ctx_.block_count - 1, std::move(answer.chunk));
  } else {
    RUN_DEBUG(ctx_, "No redaction occurred, keeping original chunk");
  }
  apply_answer(std::move(answer.info));
}

void OboStage::json_value_step(std::string_view path, std::string_view text, const NmerChunks& chunks,
                               std::string_view read, std::uint64_t hash) {
  OboProcessor::Answer answer = call(chunks, text, false);
  RUN_DEBUG(ctx_, "{} JSON processing: original size: {} bytes, processed size: {} bytes",
            ctx_.p.direction == "request" ? "request_obo" : "response_obo", text.size(), answer.chunk.size());
  if (answer.chunk != text) {
    const config::RedactionStrategy strategy = ctx_.redaction_strategy();
    std::string stored = strategy.kind == config::RedactionStrategy::Kind::ByNmers ? lossy_utf8(answer.chunk)
                                                                                   : json_value_marker(text.size());
    RUN_DEBUG(ctx_, "Stored redacted value for path '{}' ({} bytes) [strategy={}]", path, stored.size(),
              config::debug_form(strategy));
    redacted_by_hash_.insert_or_assign(hash, redact_json_value(path, std::move(stored), read));
  }
  apply_answer(std::move(answer.info));
}

void OboStage::json_value_repeat(std::string_view path, std::string_view read, std::uint64_t hash) {
  const auto it = redacted_by_hash_.find(hash);
  if (it == redacted_by_hash_.end()) return;
  const RedactedJsonValue& decided = redacted_json_values_[it->second];
  if (decided.path == path) return;
  RUN_DEBUG(ctx_, "Redacting the value at path '{}' as the same value at path '{}'", path, decided.path);
  std::string replacement = decided.replacement;
  redact_json_value(path, std::move(replacement), read);
}

std::size_t OboStage::redact_json_value(std::string_view path, std::string replacement, std::string_view read) {
  const auto [it, added] = redacted_by_path_.try_emplace(std::string(path), redacted_json_values_.size());
  if (added) {
    redacted_json_values_.push_back(RedactedJsonValue{std::string(path), std::move(replacement), std::string(read)});
  } else {
    RedactedJsonValue& v = redacted_json_values_[it->second];
    v.replacement = std::move(replacement);
    v.read = std::string(read);
  }
  return it->second;
}

void OboStage::count_json_occurrences(const std::function<std::size_t(std::string_view path)>& count) {
  for (RedactedJsonValue& v : redacted_json_values_) v.occurrences = count(v.path);
}

// The call at the end of a run. Its decision counts like that of a block: the identity override
// (with the finalisation's texts), the result's OBO info, and its redaction.
OboProcessor::Answer OboStage::final_call(const NmerChunks& chunks, std::string_view text) {
  RUN_DEBUG(ctx_, "Processing OBO for {} finalization with {} chunks", kChunkerName, chunks.size());
  OboProcessor::Answer answer = call(chunks, text, true);
  RUN_DEBUG(ctx_, "{} finalization: processed_chunk_final size: {} bytes",
            ctx_.p.direction == "request" ? "request_obo" : "response_obo", answer.chunk.size());
  apply_override(answer.info, true);
  refresh(answer.info);
  return answer;
}

void OboStage::response_step(std::string content) {
  NmerChunks all;
  all.reserve(ctx_.fingerprints.size());
  for (const auto& [key, chunk] : ctx_.fingerprints) all.insert_or_assign(key, chunk);
  OboProcessor::Answer answer = final_call(all, content);
  if (answer.chunk != content) final_content_ = std::move(answer.chunk);
}

void OboStage::apply_final_decision(dava::JoinedContent& content, const dava::BlockList& processed) {
  if (final_content_) {
    content = dava::JoinedContent{std::make_shared<const std::string>(std::move(*final_content_)), nullptr};
    return;
  }
  if (!final_tail_ && spanning_.empty() && spills_.empty()) return;
  std::string text = content.str();
  // Latest block first, so that what is replaced leaves the places of earlier blocks as they are.
  for (auto spill = spills_.rbegin(); spill != spills_.rend(); ++spill) {
    std::size_t at = 0;  // where the block's output begins
    for (std::size_t b = 0; b < spill->block && b < processed.size(); ++b) at += processed[b].size();
    if (at > text.size()) continue;
    // The chunk straddles `at`: its start lies in the earlier blocks' output, its rest begins the
    // block's text as it was before its redaction.
    const std::size_t from = at - std::min(at, spill->chunk.size() - 1);
    const std::string window = text.substr(from, at - from) + spill->head;
    const std::size_t found = window.find(spill->chunk);
    if (found == std::string::npos || found >= at - from) continue;
    const std::size_t before = at - from - found;
    RUN_DEBUG(ctx_, "Redacting {} bytes of a chunk of block {} that stood in earlier blocks", before, spill->block);
    text.replace(at - before, before, obo::redaction_marker(before));
  }
  if (!spanning_.empty()) {
    RUN_DEBUG(ctx_, "Redacting {} chunks that began in an earlier block over the whole content", spanning_.size());
    std::vector<std::string_view> needles(spanning_.begin(), spanning_.end());
    std::stable_sort(needles.begin(), needles.end(),
                     [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    text = obo::redact_nmers(text, needles);
  }
  if (!final_tail_) {
    content = dava::JoinedContent{std::make_shared<const std::string>(std::move(text)), nullptr};
    return;
  }
  const FinalTail& t = *final_tail_;
  if (text.size() >= t.original.size() && std::string_view(text).substr(text.size() - t.original.size()) == t.original) {
    text.resize(text.size() - t.original.size());
    text += t.redacted;
  } else {
    // A block's redaction changed bytes of the tail: what of the tail still stands at the end of
    // the content, with the markers that replaced parts of it, becomes one marker.
    RUN_DEBUG(ctx_, "The tail was changed by an earlier redaction; redacting what is left of it");
    const auto [start, covered] = tail_region(text, t.original);
    if (covered > 0) {
      text.resize(start);
      text += obo::redaction_marker(covered);
    }
  }
  content = dava::JoinedContent{std::make_shared<const std::string>(std::move(text)), nullptr};
}

void OboStage::finalization_step(const ChunkMap* tail) {
  if (tail != nullptr) {
    NmerChunks pending = to_nmer_chunks(*tail);
    const std::string_view text = tail->begin()->value;
    OboProcessor::Answer answer = final_call(pending, text);
    if (answer.chunk != text) final_tail_ = FinalTail{text, std::move(answer.chunk)};
    return;
  }
  RUN_DEBUG(ctx_, "No finalization results for {} processor for direction {}", kChunkerName, ctx_.p.direction);
  obo_->check_and_terminate_original_call(ctx_.p.direction, ctx_.p.api_user, ctx_.p.api_id, obo_api_);
}

tl::expected<std::string, std::string> apply_path_redactions(const PipelineServices& services, std::string_view json,
                                                             const std::vector<PathRedaction>& redactions,
                                                             const config::RedactionStrategy& strategy) {
  if (services.apply_path_redactions) return services.apply_path_redactions(json, redactions, strategy);
  // A record that this run decided and that cannot be applied fails the whole call.
  return obo::apply_path_redactions(json, redactions, strategy,
                                    redactions.empty() ? obo::OnRecordFailure::Skip : obo::OnRecordFailure::Fail);
}

}  // namespace vz::pipeline
