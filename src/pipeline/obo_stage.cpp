#include "pipeline/obo_stage.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "common/log.h"
#include "common/utf8.h"
#include "config/global_state.h"
#include "obo/auth.h"
#include "obo/path_redaction.h"
#include "obo/registry.h"
#include "pipeline/json_extract.h"
#include "pipeline/text_normalizer.h"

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

// Whether `content` is the concatenation of `blocks`.
bool same_bytes(const dava::JoinedContent& content, const dava::BlockList& blocks) {
  if (content.parts.get() == &blocks) return true;
  if (content.whole && blocks.size() == 1 && blocks.front().data() == content.whole->data() &&
      blocks.front().size() == content.whole->size()) {
    return true;  // the only block's own string
  }
  std::vector<std::string_view> parts;
  if (content.whole) parts.emplace_back(*content.whole);
  else if (content.parts) parts.assign(content.parts->begin(), content.parts->end());
  // Both sides piece by piece, wherever their pieces end.
  std::size_t p = 0, b = 0, in_p = 0, in_b = 0;
  for (;;) {
    while (p < parts.size() && in_p == parts[p].size()) ++p, in_p = 0;
    while (b < blocks.size() && in_b == blocks[b].size()) ++b, in_b = 0;
    if (p == parts.size() || b == blocks.size()) return p == parts.size() && b == blocks.size();
    const std::size_t n = std::min(parts[p].size() - in_p, blocks[b].size() - in_b);
    if (parts[p].substr(in_p, n) != blocks[b].view().substr(in_b, n)) return false;
    in_p += n;
    in_b += n;
  }
}

// `s` (valid UTF-8) with every character beyond the basic plane as the letters "uu", as the run
// reads such a character written as an escaped pair of surrogates; none when it has none.
std::optional<std::string> with_uu(std::string_view s) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) < 0xF0 || i + 4 > s.size()) continue;
    out.append(s.substr(done, i - done)).append("uu");
    done = i + 4;
    i += 3;
  }
  if (done == 0) return std::nullopt;
  out.append(s.substr(done));
  return out;
}

// `text` with the control characters inside its JSON strings written as escapes (a quotation mark
// opens or closes a string unless a backslash escapes it); the bytes outside strings as they are.
std::string with_controls_escaped_in_strings(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string || static_cast<unsigned char>(c) >= 0x20) {
      out += c;
      if (c == '"') {
        in_string = !in_string;
      } else if (in_string && c == '\\' && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x20) {
        out += text[++i];
      }
      continue;
    }
    // As the JSON writer escapes it, without its quotation marks.
    const std::string escaped = obo::write_json_compact(nlohmann::json(std::string(1, c)));
    out.append(escaped, 1, escaped.size() - 2);
  }
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  utf8::decode_lossy(bytes, out);
  return out;
}

}  // namespace

std::optional<std::string> uu_reading(std::string_view read) {
  std::optional<std::string> uu = with_uu(read);
  if (!uu) return std::nullopt;
  return normalize_text_block(*uu);
}

std::vector<std::string> string_readings(std::string_view s) {
  std::vector<std::string> out;
  const std::optional<std::string> uu = with_uu(s);
  // "uu" before normalising: as the run reads a value that escapes every such character.
  PickedString first = take_json_string(uu ? std::string_view(*uu) : s, {}, false);
  if (first.normalized) out.push_back(std::move(*first.normalized));
  else if (uu) out.emplace_back(first.text());
  // Normalised first: as it reads a value that writes them as themselves, in the form its denied
  // texts are looked for in. A string that normalises to itself reads so as above.
  if (!uu) return out;
  PickedString normal = take_json_string(s, {}, false);
  if (!normal.normalized) return out;
  std::string second = uu_reading(*normal.normalized).value_or(*normal.normalized);
  const auto is_new = [&](const std::string& r) {
    return r != s && std::find(out.begin(), out.end(), r) == out.end();
  };
  if (is_new(second)) out.push_back(std::move(second));
  // Normalised, without "uu": where a chunk of a value written raw ends next to such a character
  // ("/a_" before it, a mark after it), putting "uu" in rewrites the bytes around the cut ("/a_uu"
  // joins into "auu", "uu" and a mark compose), and only this reading holds the chunk whole.
  if (is_new(*normal.normalized)) out.push_back(std::move(*normal.normalized));
  return out;
}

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
  OboProcessor::Answer answer =
      p.direction == "request"
          ? obo_->request_obo(chunks, text, p.mime_type, p.api_user, p.api_id, ctx_.config, final_call)
          : obo_->response_obo(chunks, text, p.mime_type, p.api_user, p.api_id, obo_user_, obo_api_, ctx_.config,
                               final_call);
  // Said once per run, however many of its decisions were made without the database.
  if (answer.identity_unknown && !identity_unknown_) {
    identity_unknown_ = true;
    obo::warn_identity_unknown();
  }
  return answer;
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
  output_.reset();  // the blocks a decision made are not what goes out
}

void OboStage::note_denied(const NmerChunks& chunks, const std::vector<std::uint64_t>& denied) {
  ++calls_;
  if (denied.empty()) return;
  NmerSet listed;
  for (std::uint64_t n : denied) listed.insert(n);
  for (const auto& e : chunks) {
    if (e.value.empty() || !listed.contains(e.key)) continue;
    const std::string_view* seen = denied_keys_.find(e.key);
    if (seen == nullptr) {
      denied_keys_.insert_or_assign(e.key, e.value);
      denied_.emplace_back(e.value, calls_);
    } else if (*seen != e.value && denied_others_.insert(e.value).second) {
      denied_.emplace_back(e.value, calls_);
    }
  }
}

OboStage::Decision OboStage::decision_of(const NmerChunks& chunks, OboProcessor::Answer& answer) const {
  Decision d;
  d.call = calls_;
  d.any_denied = !answer.info.redact_nmers.empty();
  if (answer.hidden) d.hidden = std::move(answer.hidden);
  else d.denied = obo::listed_texts(chunks, answer.info.redact_nmers);
  return d;
}

std::optional<std::vector<obo::HiddenRange>> OboStage::hidden_by(const Decision& d, std::string_view text,
                                                                 std::string_view redacted) const {
  if (d.hidden) {  // the processor's own (ascending), in the text it was given
    if (d.hidden->empty() || d.hidden->back().second > text.size()) return std::nullopt;
    return d.hidden;
  }
  std::vector<obo::HiddenRange> ranges;
  if (ctx_.redaction_strategy().kind == config::RedactionStrategy::Kind::ByNmers) {
    if (!d.denied.empty()) ranges = obo::hidden_ranges(text, d.denied);
  } else if (d.any_denied) {
    ranges.emplace_back(0, text.size());
  }
  if (ranges.empty() || obo::render_hidden(text, ranges) != redacted) return std::nullopt;
  return ranges;
}

void OboStage::block_step(const NmerChunks& chunks, std::string_view text) {
  RUN_DEBUG(ctx_, "Processing OBO for block {} with {} nmers (direction: {})", ctx_.block_count, chunks.size(),
            ctx_.p.direction);
  OboProcessor::Answer answer = call(chunks, text, false);
  const std::size_t at = ctx_.main_bytes_seen() - text.size();  // where the block begins in the content
  note_denied(chunks, answer.info.redact_nmers);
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
      spills_.push_back(
          Spill{at, std::string(chunk), std::string(text.substr(0, std::min(text.size(), chunk.size() - 1)))});
    }
  }
  if (answer.chunk != text) {
    RUN_DEBUG(ctx_, "Content was redacted, replacing original chunk with redacted version");
    changed_.push_back(BlockDecision{ctx_.block_count - 1, at, text.size(), decision_of(chunks, answer)});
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
  note_json_denied(chunks, answer.info.redact_nmers);
  if (answer.chunk != text) {
    json_denied_any_ = true;
    const config::RedactionStrategy strategy = ctx_.redaction_strategy();
    const bool by_nmers = strategy.kind == config::RedactionStrategy::Kind::ByNmers;
    std::string stored = by_nmers ? lossy_utf8(answer.chunk) : json_value_marker(text.size());
    RUN_DEBUG(ctx_, "Stored redacted value for path '{}' ({} bytes) [strategy={}]", path, stored.size(),
              config::debug_form(strategy));
    const std::size_t at = redact_json_value(path, std::move(stored), read);
    redacted_by_hash_.insert_or_assign(hash, at);
    if (by_nmers) {
      auto decided = std::make_shared<DecidedText>();
      decided->text = std::string(text);
      decided->hidden = hidden_by(decision_of(chunks, answer), text, answer.chunk);
      decided_texts_[at] = std::move(decided);
    }
  }
  apply_answer(std::move(answer.info));
}

void OboStage::json_value_check(std::string_view path, std::string_view text, const NmerChunks& chunks) {
  RUN_DEBUG(ctx_, "Deciding on the value at path '{}' that a later value at the same path replaced", path);
  OboProcessor::Answer answer = call(chunks, text, false);
  note_json_denied(chunks, answer.info.redact_nmers);
  if (answer.chunk != text) json_denied_any_ = true;
  apply_answer(std::move(answer.info));
}

void OboStage::note_json_denied(const NmerChunks& chunks, const std::vector<std::uint64_t>& denied) {
  if (denied.empty()) return;
  json_denied_any_ = true;
  NmerSet listed;
  for (std::uint64_t n : denied) listed.insert(n);
  for (const auto& e : chunks) {
    if (e.value.empty() || !listed.contains(e.key) || json_denied_seen_.contains(e.value)) continue;
    json_denied_seen_.insert(json_denied_.emplace_back(e.value));
    // Looked for also as strings are read with every character beyond the basic plane as "uu"
    // (see string_readings).
    std::optional<std::string> read = uu_reading(e.value);
    if (read && !read->empty() && !json_denied_seen_.contains(*read)) {
      json_denied_seen_.insert(json_denied_.emplace_back(std::move(*read)));
    }
  }
}

void OboStage::hide_denied_texts_in_json_values() {
  if (json_denied_.empty() || ctx_.redaction_strategy().kind != config::RedactionStrategy::Kind::ByNmers) return;
  const obo::DocumentHiding hiding = document_hiding();
  const obo::HiddenTexts texts(hiding.denied);
  std::unordered_map<const DecidedText*, std::string> done;
  for (std::size_t i = 0; i < redacted_json_values_.size(); ++i) {
    const DecidedText* d = decided_texts_[i].get();
    if (d == nullptr || !d->hidden) continue;
    auto it = done.find(d);
    if (it == done.end()) {
      std::vector<obo::HiddenRange> ranges = texts.ranges(d->text, *d->hidden);
      if (ranges == *d->hidden) continue;
      RUN_DEBUG(ctx_, "Redacting in the value at path '{}' what other values' decisions denied",
                redacted_json_values_[i].path);
      it = done.emplace(d, lossy_utf8(obo::render_hidden(d->text, ranges))).first;
    }
    redacted_json_values_[i].replacement = it->second;
  }
}

obo::DocumentHiding OboStage::document_hiding() const {
  obo::DocumentHiding hiding;
  hiding.members_by_length = ctx_.enable_obo;
  if (json_denied_.empty()) return hiding;
  hiding.denied.assign(json_denied_.begin(), json_denied_.end());
  // Longest first, texts of one length in byte order: the order decides which of the occurrences
  // that overlap become one marker, and the order the values were decided in follows where the
  // blocks of the document end.
  std::sort(hiding.denied.begin(), hiding.denied.end(), [](std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  // A string is read as the run reads a value, both ways round (see string_readings).
  hiding.readings = string_readings;
  // A chunk and its "uu" form are one text (see note_json_denied).
  hiding.same_text = uu_reading;
  return hiding;
}

void OboStage::json_value_repeat(std::string_view path, std::string_view read, std::uint64_t hash) {
  const auto it = redacted_by_hash_.find(hash);
  if (it == redacted_by_hash_.end()) return;
  const RedactedJsonValue& decided = redacted_json_values_[it->second];
  if (decided.path == path) return;
  RUN_DEBUG(ctx_, "Redacting the value at path '{}' as the same value at path '{}'", path, decided.path);
  std::string replacement = decided.replacement;
  std::shared_ptr<const DecidedText> text = decided_texts_[it->second];
  decided_texts_[redact_json_value(path, std::move(replacement), read)] = std::move(text);
}

std::size_t OboStage::redact_json_value(std::string_view path, std::string replacement, std::string_view read) {
  const auto [it, added] = redacted_by_path_.try_emplace(std::string(path), redacted_json_values_.size());
  if (added) {
    redacted_json_values_.push_back(RedactedJsonValue{std::string(path), std::move(replacement), std::string(read)});
    decided_texts_.emplace_back();
  } else {
    RedactedJsonValue& v = redacted_json_values_[it->second];
    v.replacement = std::move(replacement);
    v.read = std::string(read);
    decided_texts_[it->second].reset();
  }
  return it->second;
}

void OboStage::count_json_occurrences(const std::function<std::size_t(std::string_view path)>& count) {
  for (RedactedJsonValue& v : redacted_json_values_) v.occurrences = count(v.path);
}

void OboStage::hide_strings_holding_redacted_values() {
  if (ctx_.redaction_strategy().kind != config::RedactionStrategy::Kind::ByNmers) return;
  if (redacted_json_values_.size() < 2) return;
  std::vector<std::string_view> paths;
  paths.reserve(redacted_json_values_.size());
  for (const RedactedJsonValue& v : redacted_json_values_) paths.push_back(v.path);
  std::sort(paths.begin(), paths.end());
  std::string inside;
  for (RedactedJsonValue& v : redacted_json_values_) {
    inside.assign(v.path).push_back('.');
    const auto next = std::lower_bound(paths.begin(), paths.end(), std::string_view(inside));
    if (next == paths.end() || !next->starts_with(inside)) continue;
    // A key with a dot in it names no value inside a string that is not JSON.
    if (!v.read || !nlohmann::json::accept(*v.read)) continue;
    RUN_DEBUG(ctx_, "Redacting the value at path '{}' whole: values inside it are redacted too", v.path);
    v.replacement = json_value_marker(v.read->size());
  }
}

void OboStage::keep_held_json_readable() {
  if (ctx_.redaction_strategy().kind != config::RedactionStrategy::Kind::ByNmers) return;
  for (RedactedJsonValue& v : redacted_json_values_) {
    if (!v.read) continue;
    const std::size_t first = v.read->find_first_not_of(" \t\n\r");
    if (first == std::string::npos || ((*v.read)[first] != '{' && (*v.read)[first] != '[' && (*v.read)[first] != '"')) {
      continue;
    }
    if (nlohmann::json::accept(v.replacement) || !nlohmann::json::accept(*v.read)) continue;
    std::string escaped = with_controls_escaped_in_strings(v.replacement);
    if (!nlohmann::json::accept(escaped)) continue;
    RUN_DEBUG(ctx_, "Escaping control characters in the redacted JSON text of the value at path '{}'", v.path);
    v.replacement = std::move(escaped);
  }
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
  for (std::string_view t : obo::listed_texts(all, answer.info.redact_nmers)) response_denied_.emplace_back(t);
  if (answer.chunk == content) return;
  // Kept to place the decision's redactions in the blocks they stand in.
  const Decision d = decision_of(all, answer);
  std::optional<std::vector<obo::HiddenRange>> hidden = hidden_by(d, content, answer.chunk);
  response_ = FinalResponse{std::move(content), std::move(hidden), std::move(answer.chunk)};
}

bool OboStage::wants_content() const {
  if (response_) return false;
  if (changed_.empty() && denied_.empty() && !final_tail_ && spanning_.empty() && spills_.empty()) return false;
  // One decision over all of the content, which alone denied chunks, hid every occurrence of
  // what it denied: the content stays as its redaction made it.
  const BlockDecision* over_all = decision_over_all(ctx_.main_bytes_seen());
  const bool alone = over_all != nullptr && !final_tail_ && spanning_.empty() && spills_.empty() &&
                     std::all_of(denied_.begin(), denied_.end(),
                                 [&](const auto& e) { return e.second == over_all->decision.call; });
  return !alone;
}

// After the blocks' own redactions (`ranges`): a block made one marker whose first chunk began in
// earlier blocks hides that chunk's part in them (latest block first, in the content still in
// clear before the block); chunks decided "redact" that began in an earlier block are hidden where
// they stand in clear; and the tail's redaction (`tail`, its ranges in the tail; none when the
// processor's text is not theirs) takes the end of the content, or, where earlier redactions
// reached into the tail, what of it follows them becomes one marker.
void OboStage::apply_in_turn(std::string_view whole, std::vector<obo::HiddenRange>& ranges,
                             const std::optional<std::vector<obo::HiddenRange>>& tail) const {
  // The spills go into an ordered set, each in O(log n): a run of many small blocks has as many
  // spills and ranges, and inserting each into the middle of the list would move the rest.
  std::multiset<obo::HiddenRange> ordered;
  if (!spills_.empty()) ordered.insert(ranges.begin(), ranges.end());
  for (auto spill = spills_.rbegin(); spill != spills_.rend(); ++spill) {
    const std::size_t at = spill->at;
    if (at > whole.size()) continue;
    std::size_t from = at - std::min(at, spill->chunk.size() - 1);
    auto after = ordered.lower_bound(obo::HiddenRange{at, 0});
    if (after != ordered.begin()) {
      const obo::HiddenRange& last = *std::prev(after);
      if (last.second > at) continue;
      from = std::max(from, last.second);
    }
    // The chunk straddles `at`: its start lies in the clear content before the block, its rest
    // begins the block's text.
    const std::string window = std::string(whole.substr(from, at - from)) + spill->head;
    const std::size_t found = window.find(spill->chunk);
    if (found == std::string::npos || found >= at - from) continue;
    const std::size_t before = at - from - found;
    RUN_DEBUG(ctx_, "Redacting {} bytes of a chunk that began before byte {} in earlier blocks", before, at);
    ordered.insert(obo::HiddenRange{at - before, at});  // after any equal one, as upper_bound
  }
  if (!spills_.empty()) ranges.assign(ordered.begin(), ordered.end());
  if (!spanning_.empty()) {
    RUN_DEBUG(ctx_, "Redacting {} chunks that began in an earlier block over the whole content", spanning_.size());
    std::vector<std::string_view> needles(spanning_.begin(), spanning_.end());
    std::stable_sort(needles.begin(), needles.end(),
                     [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    ranges = obo::hidden_ranges(whole, needles, ranges, obo::EarlierRanges::Apart);
  }
  if (!final_tail_) return;
  const std::size_t start = whole.size() - final_tail_->original.size();
  auto meets = std::upper_bound(ranges.begin(), ranges.end(), start,
                                [](std::size_t b, const obo::HiddenRange& r) { return b < r.second; });
  if (meets == ranges.end()) {
    if (!tail) ranges.emplace_back(start, whole.size());
    else for (const auto& [a, e] : *tail) ranges.emplace_back(start + a, start + e);
    return;
  }
  RUN_DEBUG(ctx_, "The tail was changed by an earlier redaction; redacting what is left of it");
  // A range that reaches into the tail from before it stays as it is.
  const std::size_t rest = meets->first < start ? meets->second : start;
  if (rest < whole.size()) {
    ranges.erase(meets->first < start ? std::next(meets) : meets, ranges.end());
    ranges.emplace_back(rest, whole.size());
  }
}

void OboStage::apply_final_decision(dava::JoinedContent& content, std::string_view whole,
                                    const dava::BlockList& processed) {
  if (response_) {  // one decision over all of the content
    const FinalResponse& r = *response_;
    ReplacedTexts texts;
    std::vector<obo::HiddenRange> ranges;
    if (r.hidden) {
      ranges = *r.hidden;
    } else {  // the processor's own text stands for all of it
      ranges.emplace_back(0, r.whole.size());
      texts.emplace(0, std::make_pair(r.whole.size(), std::string_view(r.redacted)));
    }
    set_output(content, r.whole, processed, ranges, texts);
    return;
  }
  if (!wants_content()) return;
  const bool fits = std::all_of(changed_.begin(), changed_.end(),
                                [&](const BlockDecision& d) {
                                  return d.at + d.size <= whole.size() && d.block < processed.size();
                                }) &&
                    (!final_tail_ || final_tail_->original.size() <= whole.size());
  if (!fits) {  // never so: the blocks' places are those of the content the chunker was given
    VZ_ERROR(kCoreTarget, "Redacting the whole content ({} bytes): its redactions do not line up with it",
             whole.size());
    content = dava::JoinedContent{std::make_shared<const std::string>(obo::redaction_marker(whole.size())), nullptr};
    return;
  }
  // The blocks' own redactions, as ranges of the content; a block whose redacted text no ranges
  // give (a processor's own) is one range standing for that text.
  std::vector<obo::HiddenRange> blocks;
  ReplacedTexts texts;
  for (const BlockDecision& d : changed_) {
    const std::string_view redacted = processed[d.block].view();
    if (auto r = hidden_by(d.decision, whole.substr(d.at, d.size), redacted)) {
      for (const auto& [a, e] : *r) blocks.emplace_back(d.at + a, d.at + e);
    } else {
      blocks.emplace_back(d.at, d.at + d.size);
      texts.emplace(d.at, std::make_pair(d.at + d.size, redacted));
    }
  }
  std::optional<std::vector<obo::HiddenRange>> tail;
  if (final_tail_) {
    const FinalTail& t = *final_tail_;
    tail = hidden_by(t.decision, t.original, t.redacted);
    if (!tail) {
      texts.emplace(whole.size() - t.original.size(), std::make_pair(whole.size(), std::string_view(t.redacted)));
    }
  }
  std::vector<obo::HiddenRange> ranges = blocks;
  apply_in_turn(whole, ranges, tail);
  // Every occurrence of a denied chunk's text that those leave in clear, wholly or in part. (A
  // decision over all of the content hid every occurrence of what it denied already, and what is
  // hidden stays so.)
  const BlockDecision* over_all = decision_over_all(whole.size());
  std::vector<std::string_view> needles;
  needles.reserve(denied_.size());
  for (const auto& [text, call] : denied_) {
    if (over_all == nullptr || call != over_all->decision.call) needles.push_back(text);
  }
  std::stable_sort(needles.begin(), needles.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  ranges = obo::hidden_ranges(whole, needles, ranges, obo::EarlierRanges::Join);
  if (ranges == blocks) return;  // the blocks' redactions, as the processed list holds them
  RUN_DEBUG(ctx_, "Redacting {} ranges over the whole content, against {} of the blocks' own redactions",
            ranges.size(), blocks.size());
  set_output(content, whole, processed, ranges, texts);
}

void OboStage::set_output(dava::JoinedContent& content, std::string_view whole, const dava::BlockList& processed,
                          const std::vector<obo::HiddenRange>& ranges, const ReplacedTexts& texts) {
  // Where each block lies in the content as processed: its processed text, or the text its own
  // decision replaced.
  std::vector<std::size_t> sizes(processed.size());
  std::vector<bool> replaced(processed.size());
  for (std::size_t i = 0; i < processed.size(); ++i) sizes[i] = processed[i].size();
  for (const BlockDecision& d : changed_) {
    sizes[d.block] = d.size;
    replaced[d.block] = true;
  }
  std::size_t total = 0;
  for (std::size_t n : sizes) total += n;
  if (total != whole.size()) {  // never so: the processed list is the content's blocks
    VZ_ERROR(kCoreTarget, "Redacting the whole content ({} bytes): its blocks do not line up with it", whole.size());
    content = dava::JoinedContent{std::make_shared<const std::string>(obo::redaction_marker(whole.size())), nullptr};
    return;
  }
  auto out = std::make_shared<dava::BlockList>();
  out->reserve(processed.size());
  std::size_t start = 0, done = 0, r = 0;  // done: the end of the last range placed
  std::string piece;
  for (std::size_t i = 0; i < processed.size(); ++i) {
    const std::size_t end = start + sizes[i];
    if ((r == ranges.size() || ranges[r].first >= end) && done <= start && !replaced[i]) {
      out->push_back(processed[i]);  // nothing of it changed: shared as it is
      start = end;
      continue;
    }
    // A range stands in the block where it begins; the bytes it covers in later blocks are gone
    // from them.
    piece.clear();
    std::size_t at = std::max(done, start);
    for (; r < ranges.size() && ranges[r].first < end; ++r) {
      const auto [a, e] = ranges[r];
      piece.append(whole.substr(at, a - at));
      const auto text = texts.find(a);
      if (text != texts.end() && text->second.first == e) piece += text->second.second;
      else piece += obo::redaction_marker(e - a);
      at = done = e;
    }
    if (at < end) piece.append(whole.substr(at, end - at));
    out->emplace_back(std::string(piece));
    start = end;
  }
  output_ = out;
  content = dava::JoinedContent{nullptr, std::move(out)};
}

bool OboStage::shows_escaped_denials(const dava::JoinedContent& content) const {
  std::vector<std::string_view> needles(response_denied_.begin(), response_denied_.end());
  for (const auto& [text, call] : denied_) needles.push_back(text);
  if (needles.empty() || !content) return false;
  // Without a backslash there is no escape to read (the content is not copied to see that).
  const auto has_escape = [](std::string_view text) { return text.find('\\') != std::string_view::npos; };
  if (content.whole ? !has_escape(*content.whole)
                    : std::none_of(content.parts->begin(), content.parts->end(),
                                   [&](const auto& b) { return has_escape(b.view()); })) {
    return false;
  }
  const std::string out = content.str();
  std::string read;
  if (!decode_all_escapes_into(out, read)) return false;
  if (!obo::HiddenTexts(needles).occur_in(read)) return false;
  // What the content shows of them as it is (inside markers, for the shortest texts) stays so.
  const auto count = [](std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
      ++n;
    }
    return n;
  };
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view t) { return !t.empty() && count(read, t) > count(out, t); });
}

std::shared_ptr<const dava::BlockList> OboStage::output_blocks(const dava::JoinedContent& content,
                                                               std::shared_ptr<const dava::BlockList> blocks) const {
  if (output_) return output_;
  if (same_bytes(content, *blocks)) return blocks;
  // The output does not line up with the blocks (a JSON document written back, content withheld
  // whole): it stands whole in the first block that holds bytes, as a marker over all of them
  // would, and the other blocks are empty.
  std::size_t first = 0;
  while (first < blocks->size() && (*blocks)[first].empty()) ++first;
  auto out = std::make_shared<dava::BlockList>(blocks->size());
  if (first == out->size()) first = 0;
  if (out->empty()) out->emplace_back();
  (*out)[first] = content.whole ? dava::HeldBytes(content.whole) : dava::HeldBytes(content.str());
  RUN_DEBUG(ctx_, "The redacted content ({} bytes) does not line up with the {} input blocks: block {} holds it",
            (*out)[first].size(), blocks->size(), first);
  return out;
}

void OboStage::finalization_step(const ChunkMap* tail) {
  if (tail != nullptr) {
    NmerChunks pending = to_nmer_chunks(*tail);
    const std::string_view text = tail->begin()->value;
    OboProcessor::Answer answer = final_call(pending, text);
    note_denied(pending, answer.info.redact_nmers);
    if (answer.chunk != text) {
      final_tail_ = FinalTail{text, std::move(answer.chunk), decision_of(pending, answer)};
    }
    return;
  }
  RUN_DEBUG(ctx_, "No finalization results for {} processor for direction {}", kChunkerName, ctx_.p.direction);
  obo_->check_and_terminate_original_call(ctx_.p.direction, ctx_.p.api_user, ctx_.p.api_id, obo_api_);
}

tl::expected<std::string, std::string> apply_path_redactions(const PipelineServices& services, std::string_view json,
                                                             const std::vector<PathRedaction>& redactions,
                                                             const config::RedactionStrategy& strategy,
                                                             const obo::DocumentHiding& hiding) {
  if (services.apply_path_redactions) return services.apply_path_redactions(json, redactions, strategy);
  // A record that this run decided and that cannot be applied fails the whole call.
  return obo::apply_path_redactions(json, redactions, strategy,
                                    redactions.empty() ? obo::OnRecordFailure::Skip : obo::OnRecordFailure::Fail,
                                    hiding);
}

}  // namespace vz::pipeline
