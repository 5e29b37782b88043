// The OBO stage of a run: finds the OBO processor (the process-wide one, else a disabled stand-in
// that decides nothing), asks it about the chunks of every block and of every JSON value and once
// more at finalisation, follows the identity it settles on, and keeps what it redacted: blocks
// replaced by their redacted text and JSON values (path -> replacement). It also hands JSON
// documents to the path redaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pipeline/ae_chunker.h"
#include "pipeline/pipeline_core.h"
#include "pipeline/run_context.h"

namespace vz::pipeline {

class OboStage {
 public:
  explicit OboStage(RunContext& ctx) : ctx_(ctx) {}

  // Takes the process-wide processor (or the disabled one) and initialises it when OBO applies;
  // a failed initialisation switches OBO off for the run (ctx.enable_obo).
  void set_up();

  // The chunks of a block (the `ctx.block_count`th) whose processed text is `text`.
  void block_step(const NmerChunks& chunks, std::string_view text);
  // The chunks of one JSON value at `path`, whose text (as normalised) is `text`; `read`: the
  // value as the run read it, `hash` its hash in the run's seen strings.
  void json_value_step(std::string_view path, std::string_view text, const NmerChunks& chunks, std::string_view read,
                       std::uint64_t hash);
  // The same value (`read`, of `hash`) met again at `path`, where it is not decided on again: it
  // is redacted there as it was where it was decided.
  void json_value_repeat(std::string_view path, std::string_view read, std::uint64_t hash);
  // Sets, for every redacted JSON value, how many times it stood at its path (`count`).
  void count_json_occurrences(const std::function<std::size_t(std::string_view path)>& count);
  // At the end of the input: the main chunker's last chunks (`tail`, none when it had none). The
  // tail's decision counts like a block's; its redaction replaces the end of the content.
  void finalization_step(const ChunkMap* tail);
  // At the end of a response: the one decision over all of the run's chunks and its whole
  // content (`content`, as processed).
  void response_step(std::string content);
  // Brings the final decision's redaction into the run's redacted content.
  // `processed` is the run's list of processed blocks, as redacted block by block.
  void apply_final_decision(dava::JoinedContent& content, const dava::BlockList& processed);

  // The whole content is withheld (it could not be examined in full): the run's outcome lists
  // `nmers` (every n-mer of the run) as redacted, and names the caller's identity as a decision
  // would report it when the run asked for none.
  void withhold_all(std::vector<std::uint64_t> nmers);

  // Block index -> its text after redaction, handed over.
  std::unordered_map<std::size_t, std::string> take_replaced_blocks() { return std::move(replaced_); }
  // Every redacted JSON value, in the order first redacted (each path once).
  const std::vector<RedactedJsonValue>& redacted_json_values() const { return redacted_json_values_; }
  // The identity the run settled on and the n-mers to redact, handed over.
  OboInfo take_outcome() { return std::move(info_); }

 private:
  OboProcessor::Answer call(const NmerChunks& chunks, std::string_view text, bool final_call);
  OboProcessor::Answer final_call(const NmerChunks& chunks, std::string_view text);
  void apply_override(const OboInfo& info, bool at_finalization);
  void apply_answer(OboInfo info);
  void refresh(OboInfo info);
  // Records the replacement of the value at `path` (a later one at the same path replaces it).
  std::size_t redact_json_value(std::string_view path, std::string replacement, std::string_view read);

  RunContext& ctx_;
  std::shared_ptr<OboProcessor> obo_;
  std::string obo_user_, obo_api_;
  bool override_found_ = false;
  bool decided_ = false;  // a decision was asked for
  OboInfo info_;
  std::unordered_map<std::size_t, std::string> replaced_;  // block index -> text after OBO redaction
  std::vector<RedactedJsonValue> redacted_json_values_;
  std::unordered_map<std::string, std::size_t> redacted_by_path_;       // into redacted_json_values_
  std::unordered_map<std::uint64_t, std::size_t> redacted_by_hash_;     // the value's hash -> the same
  // What the final decision changed: the tail (the text after the last cut; views into the
  // chunker's text, alive until the run ends) or a response's whole content.
  struct FinalTail {
    std::string_view original;
    std::string redacted;
  };
  std::optional<FinalTail> final_tail_;
  // Chunks decided "redact" (by n-mers) that began before the block that cut them, each once.
  std::vector<std::string> spanning_;
  std::unordered_set<std::uint64_t> spanning_keys_;
  // Blocks made one marker (by values or keys) whose first chunk began in an earlier block: that
  // chunk, and the start of the block's text before its redaction.
  struct Spill {
    std::size_t block;
    std::string chunk;
    std::string head;
  };
  std::vector<Spill> spills_;
  std::optional<std::string> final_content_;
};

// Applies path redactions to a JSON document through the run's redaction service, else through
// the JSON path redaction itself, where a record that cannot be applied fails the call.
tl::expected<std::string, std::string> apply_path_redactions(const PipelineServices& services, std::string_view json,
                                                             const std::vector<PathRedaction>& redactions,
                                                             const config::RedactionStrategy& strategy);

}  // namespace vz::pipeline
