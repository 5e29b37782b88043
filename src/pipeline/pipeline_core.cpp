#include "pipeline/pipeline_core.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "common/hex.h"
#include "common/log.h"
#include "common/runtime.h"
#include "dava/atomic_file.h"
#include "pipeline/block_intake.h"
#include "pipeline/finish.h"
#include "pipeline/json_grammar.h"
#include "pipeline/json_values.h"
#include "pipeline/obo_stage.h"
#include "pipeline/run_context.h"

namespace vz::pipeline {
namespace {

// Where the content stops being one JSON document, or nothing when it is one or holds nothing but
// white space.
std::optional<std::uint64_t> json_stops_at(const dava::BlockList& blocks) {
  JsonGrammarCheck check;
  for (const auto& b : blocks) check.feed(b.view());
  if (check.blank()) return std::nullopt;
  return check.finish();
}

// One run: sets the run up, hands each block to the stages in turn and finishes. The stages own
// their state; the context holds what they share.
class Run {
 public:
  Run(std::shared_ptr<const config::ProcessorConfig> config, RunParams params, const PipelineServices& services)
      : made_(params.made_files ? params.made_files : std::make_shared<dava::MadeFiles>()),
        ctx_(std::move(config), std::move(params), services),
        obo_(ctx_),
        json_(ctx_, obo_),
        intake_(ctx_) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  // A run that ends early: the JSON stage's worker reads blocks the intake keeps.
  ~Run() { json_.end_worker(); }

  tl::expected<PipelineResult, PipelineError> run(BlockSource& source) {
    try {
      auto out = run_blocks(source);
      // A stop that came after the index files were written (what a handler raised at a late
      // record, say) drops the result all the same: the files go with it (made_ let go).
      if (out && runtime::interruption_point()) return cancelled();
      return out;
    } catch (const runtime::Stopped&) {  // a long pass over a block stopped at one of its points
      return cancelled();
    }
  }

 private:
  tl::expected<PipelineResult, PipelineError> run_blocks(BlockSource& source) {
    set_up();
    if (ctx_.is_json) {
      json_.expect_bytes(source.size_hint());
      // The caller's code between blocks: the values' records must come out before it runs.
      if (source.runs_callers_code()) json_.values_on_run_thread();
    } else {
      intake_.expect_bytes(source.size_hint());
    }
    // Text and bytes may be chunked straight from a file's contiguous copy (see BlockIntake).
    if (!ctx_.is_json) source.want_contiguous_copy();
    if (!ctx_.is_json && intake_.may_prepare()) {
      if (auto r = blocks_in_batches(source); !r) return tl::unexpected(std::move(r.error()));
      if (runtime::interruption_point()) return cancelled();
      return finalize();
    }
    for (;;) {
      // A cancelled awaitable drops the run's result: stop before anything is written.
      if (runtime::interruption_point()) return cancelled();
      auto next = source.next_block();
      if (!next) return tl::unexpected(PipelineError{PipelineError::Kind::Input, next.error().display()});
      if (!*next) break;
      if (auto r = block_stage(std::move(**next)); !r) return tl::unexpected(std::move(r.error()));
    }
    if (runtime::interruption_point()) return cancelled();
    return finalize();
  }

  void set_up() {
    RunContext& c = ctx_;
    const RunParams& p = c.p;
    c.debug = log::enabled_settled(log::Level::Debug, kCoreTarget);
    c.enable_json = c.config.json.enable_json.value_or(true);
    c.enable_obo = c.config.obo.enable_obo.value_or(true);
    c.enable_cqf = c.config.cqf.enable_cqf.value_or(true);
    if (c.config.cqf.enable_throm) {
      c.enable_throm = *c.config.cqf.enable_throm;
    } else {
      VZ_WARN(kCoreTarget, "enable_throm not set by config system, using feature-aware default");
      c.enable_throm = false;
    }
    if ((p.direction != "request" && p.direction != "response") || p.api_user == "DISABLED" ||
        p.api_id == "DISABLED") {
      RUN_DEBUG(c, "Disabling OBO: invalid parameters, direction={}, api_user={}, api_id={}", p.direction,
                p.api_user, p.api_id);
      c.enable_obo = false;
    }
    RUN_DEBUG(c, ">>>> BEGIN stream_process with enable_json={}, enable_obo={}, enable_cqf={}, enable_throm={}",
              c.enable_json, c.enable_obo, c.enable_cqf, c.enable_throm);
    RUN_DEBUG(c,
              "Processing parameters: api_user={}, api_id={}, obo_user={}, obo_api={}, dual_fp_mode={}, direction={}",
              p.api_user, p.api_id, p.obo_user, p.obo_api, debug_form(p.dual_fp_mode), p.direction);
    c.is_json = c.enable_json && p.mime_type == "application/json";
    c.dual_active = c.is_json && p.dual_fp_mode != DualFingerprintMode::Off;
    RUN_DEBUG(c, "Using {} chunker for processing pipeline", kChunkerName);
    obo_.set_up();
    json_.set_up();
  }

  // The loop of run() for a text run whose blocks may be normalised ahead: blocks are read a batch
  // at a time and normalised side by side (BlockIntake::start_preparing), and scanned for the
  // chunker's cuts, while the batch before is taken in and chunked, one block after the other as
  // the loop takes them (and, for an iterator, the batch after is read). A batch ends after an
  // empty block, and the next is read only once that one is taken in, so that what its intake
  // writes comes before the next block is read, as it does in the loop.
  tl::expected<void, PipelineError> blocks_in_batches(BlockSource& source) {
    // Two batches in turn, never moved while one is being worked out (its thread reads it).
    std::vector<Block> batches[2];
    std::size_t cur = 0;
    // The blocks being prepared are read there until then: waited for on every way out.
    struct Finish {
      BlockIntake& intake;
      ~Finish() { intake.finish_preparing(); }
    } finish{intake_};
    bool end = false;
    std::optional<InputError> failed;
    const auto read_batch = [&](std::vector<Block>& batch) -> bool {  // false: cancelled
      constexpr std::size_t kBatchBytes = 8 << 20;
      constexpr std::size_t kBatchBlocks = 512;
      std::size_t bytes = 0;
      while (!end && batch.size() < kBatchBlocks && bytes < kBatchBytes) {
        if (runtime::interruption_point()) return false;
        auto block = source.next_block();
        if (!block) {
          failed = std::move(block.error());
          end = true;
        } else if (!*block) {
          end = true;
        } else {
          bytes += (*block)->size();
          const bool empty = (*block)->empty();
          batch.push_back(std::move(**block));
          if (empty) break;
        }
      }
      return true;
    };
    // An iterator's items are read on this thread (the caller's code runs for each): the batch after
    // is read while a batch is worked out. A file's blocks come read already: the batch after is
    // read right before it is worked out, so that working it out overlaps the taking in only.
    const bool read_early = source.runs_callers_code();
    const auto open_ended = [](const std::vector<Block>& b) { return !b.empty() && !b.back().empty(); };
    // Reads the batch at `cur` and works it out: here when nothing is read meanwhile (the whole
    // input in one batch, or a file's), else on a thread of its own.
    const auto read_current = [&]() -> bool {
      if (!read_batch(batches[cur])) return false;
      if (end || !read_early) intake_.prepare(batches[cur]);
      else intake_.start_preparing(batches[cur]);
      return true;
    };
    // Reads the batch after the current one, unless it is read already, the input has ended, or the
    // current one ends with an empty block (the next is read only once that one is taken in).
    const auto read_next = [&]() -> bool {
      if (end || !open_ended(batches[cur]) || !batches[cur ^ 1].empty()) return true;
      return read_batch(batches[cur ^ 1]);
    };
    if (!read_current()) return cancelled();
    if (read_early && !read_next()) return cancelled();
    while (!batches[cur].empty()) {
      std::vector<Block>& current = batches[cur];
      std::vector<Block>& next = batches[cur ^ 1];
      intake_.finish_preparing();  // the current batch's
      if (!read_next()) return cancelled();
      if (!next.empty()) intake_.start_preparing(next);
      for (Block& block : current) {
        if (runtime::interruption_point()) return cancelled();
        if (auto r = block_stage(std::move(block)); !r) return r;
      }
      current.clear();
      cur ^= 1;
      if (end) continue;
      if (batches[cur].empty() && !read_current()) return cancelled();  // after an empty block
      if (read_early && !read_next()) return cancelled();
    }
    if (failed) return tl::unexpected(PipelineError{PipelineError::Kind::Input, failed->display()});
    return {};
  }

  static tl::unexpected<PipelineError> cancelled() { return run_cancelled(); }

  tl::expected<void, PipelineError> block_stage(Block block) {
    const IntakeBlock in = intake_.take(std::move(block));
    if (ctx_.is_json) {
      if (auto r = json_.block_step(in); !r) return r;
      if (ctx_.dual_active) json_.raw_block_step(in);
      return {};
    }
    // Text and bytes: the main chunker's chunks of the block as processed. It may borrow the block
    // only as read (a normalised text goes when the stage ends).
    const std::shared_ptr<const void>& keeper = in.normalized ? nullptr : in.keeper;
    if (!ctx_.debug && !ctx_.enable_obo && !ae_chunker_logs_calls()) {
      // Nothing needs the block's chunks on their own: they go straight to the fingerprints. A
      // normalised text is lent too: the fingerprints keep the processed blocks at the end.
      ctx_.add_main_chunks_of(ctx_.fingerprints, in.text, keeper, in.lendable, in.cuts.get());
      processed_lent_ = processed_lent_ || in.lendable;
      return {};
    }
    auto chunks = ctx_.main_chunks(in.text, keeper);
    if (!chunks) return {};
    RUN_DEBUG(ctx_, "{} result chunks (non-JSON path): {} entries", kChunkerName, chunks->size());
    ctx_.add_main_chunks(ctx_.fingerprints, *chunks);
    // A response is decided once, over all of its chunks, at the end.
    if (ctx_.enable_obo && !chunks->empty() && ctx_.p.direction == "request") {
      obo_.block_step(to_nmer_chunks(*chunks), in.text);
    }
    return {};
  }

  tl::expected<PipelineResult, PipelineError> finalize() {
    RUN_DEBUG(ctx_, "Finalizing processors after processing {} blocks", ctx_.block_count);
    json_.finish();
    // The index's n-mers sorted while the helper thread may still be hashing a long input.
    std::optional<std::vector<std::uint64_t>> presorted = presort_index_nmers(ctx_);
    if (runtime::interruption_point()) return cancelled();
    auto digest = intake_.digest();
    if (runtime::interruption_point()) return cancelled();
    if (!digest) return tl::unexpected(PipelineError{PipelineError::Kind::Sha256, digest.error().debug()});
    PipelineResult result;
    result.sha256.assign(reinterpret_cast<const char*>(digest->data()), digest->size());
    result.index_filename = std::string();
    result.dava_filename = std::string();

    std::optional<ChunkMap> tail = ctx_.main_tail();
    RUN_DEBUG(ctx_, "{} processor finalization: {} chunks left", kChunkerName, tail ? tail->size() : 0);
    if (tail && ctx_.dual_active) {
      ctx_.add_main_chunks(ctx_.raw_fingerprints, *tail);
    } else if (tail) {
      ctx_.add_main_chunks(ctx_.fingerprints, *tail);
    }
    if (ctx_.enable_obo) {
      if (!ctx_.is_json && ctx_.p.direction == "response" && ctx_.fingerprints.size() > 0) {
        obo_.response_step(intake_.processed_text());
      } else if (tail && !ctx_.dual_active) {
        obo_.finalization_step(&*tail);
      } else if (!tail) {
        obo_.finalization_step(nullptr);
      }
    }
    // The content as processed, when the decisions are applied over all of it (taken before the
    // list of processed blocks takes their redacted texts).
    const std::string whole = obo_.wants_content() ? intake_.processed_text() : std::string();

    result.lookups = look_up_edges(ctx_, count_run_nmers(ctx_));
    // The last place to stop before an index file is begun: it is then written whole, and taken back
    // when the run stops after all.
    if (runtime::interruption_point()) return cancelled();

    if (auto r = write_dava_files(ctx_, std::move(presorted), hex_encode_lower(result.sha256), result, *made_); !r) {
      return tl::unexpected(std::move(r.error()));
    }

    auto read = intake_.take_blocks_as_read();
    if (json_.values_in_blocks()) ctx_.fingerprints.retain(read);  // chunks of JSON values point into it
    auto processed = intake_.processed_list(read, obo_.take_replaced_blocks());
    if (processed_lent_) ctx_.fingerprints.retain(processed);  // chunks of normalised blocks point into it
    auto fingerprints = std::make_shared<const dava::FingerprintMap>(std::move(ctx_.fingerprints));
    result.json_value_paths = json_.take_paths(fingerprints);
    result.source_blocks = std::move(read);
    result.input_blocks = std::move(processed);
    if (!withhold_unexamined_json(*result.source_blocks, *fingerprints, result)) {
      const obo::DocumentHiding hiding = obo_.document_hiding();
      result.redacted_content = assemble_redacted_content(result.input_blocks, result.source_blocks,
                                                          obo_.redacted_json_values(), ctx_.is_json,
                                                          ctx_.redaction_strategy(), ctx_.services, &hiding);
      obo_.apply_final_decision(result.redacted_content, whole, *result.input_blocks);
      if (ctx_.enable_obo && !ctx_.is_json && obo_.shows_escaped_denials(result.redacted_content)) {
        const std::uint64_t bytes = ctx_.main_bytes_seen();
        VZ_ERROR(kCoreTarget,
                 "Redacting the whole content ({} bytes): text it denied stands in it written with escapes", bytes);
        withhold(bytes, *fingerprints, result);
      }
    }
    enrich(ctx_, *fingerprints, *result.input_blocks, result);
    // Under OBO the blocks hold what goes out, as the redacted content has it.
    if (ctx_.enable_obo) result.input_blocks = obo_.output_blocks(result.redacted_content, result.input_blocks);
    log_metrics(ctx_, fingerprints->size(), result);

    result.input_bytes = ctx_.input_bytes;
    if (ctx_.is_json) result.json_source = json_.take_values(result.source_blocks);
    else result.json = nlohmann::json::object();
    result.fingerprints = std::move(fingerprints);
    result.obo = obo_group(ctx_, obo_.take_outcome());
    if (ctx_.dual_active) {
      result.raw_fingerprints = std::make_shared<const dava::FingerprintMap>(std::move(ctx_.raw_fingerprints));
    }
    return result;
  }

  // Under OBO, JSON content whose values the run could not all fingerprint (nested past the
  // processor's limit, text that does not read as JSON to its end, or two different values at one
  // path, where the later replaced the earlier or one path names both, in a document where something
  // was denied) was never decided on in full: none of it goes out. The whole content becomes one marker
  // counting its bytes, with one error record saying why, and the result lists every n-mer of the
  // run as redacted. Returns whether it did so.
  bool withhold_unexamined_json(const dava::BlockList& source, const dava::FingerprintMap& fingerprints,
                                PipelineResult& result) {
    if (!ctx_.enable_obo || !ctx_.is_json) return false;
    std::uint64_t bytes = 0;
    for (const auto& b : source) bytes += b.size();
    if (json_.skipped_too_deep()) {
      VZ_ERROR(kCoreTarget,
               "Redacting the whole content ({} bytes): JSON nested deeper than {} levels was not examined in full",
               bytes, JsonProcessor::kMaxValueDepth);
    } else if (const auto stop = json_stops_at(source)) {
      VZ_ERROR(kCoreTarget,
               "Redacting the whole content ({} bytes): it does not read as JSON to its end (stopped at byte {})",
               bytes, *stop);
    } else if (json_.values_collide() && obo_.json_denied_any()) {
      VZ_ERROR(kCoreTarget, "Redacting the whole content ({} bytes): two different JSON values stand at one path",
               bytes);
    } else {
      return false;
    }
    withhold(bytes, fingerprints, result);
    return true;
  }

  // None of the content goes out: one marker counting its `bytes`, and the result lists every
  // n-mer of the run as redacted.
  void withhold(std::uint64_t bytes, const dava::FingerprintMap& fingerprints, PipelineResult& result) {
    result.redacted_content = dava::JoinedContent{std::make_shared<const std::string>(obo::redaction_marker(bytes)),
                                                  nullptr};
    obo_.withhold_all(fingerprints.keys());
  }

  // The index files the run made: taken back if the run is let go while the work is to stop.
  std::shared_ptr<dava::MadeFiles> made_;
  RunContext ctx_;
  bool processed_lent_ = false;  // the chunker borrowed normalised blocks (see IntakeBlock::lendable)
  OboStage obo_;
  JsonValueStage json_;
  // Last, so that it is destroyed first: its threads read the blocks and write into its copies.
  BlockIntake intake_;
};

}  // namespace

std::string_view debug_form(DualFingerprintMode mode) {
  switch (mode) {
    case DualFingerprintMode::Merged: return "Merged";
    case DualFingerprintMode::Separate: return "Separate";
    case DualFingerprintMode::Off: break;
  }
  return "Off";
}

std::optional<DualFingerprintMode> parse_dual_fingerprint(std::string_view text) {
  if (text == "off") return DualFingerprintMode::Off;
  if (text == "merged") return DualFingerprintMode::Merged;
  if (text == "separate") return DualFingerprintMode::Separate;
  return std::nullopt;
}

PipelineServices& pipeline_services() {
  static PipelineServices services;
  return services;
}

tl::expected<PipelineResult, PipelineError> stream_process_core(BlockSource& source, RunConfig config,
                                                                RunParams params, const PipelineServices& services) {
  Run run(std::move(config).take(), std::move(params), services);
  return run.run(source);
}

tl::expected<PipelineResult, PipelineError> stream_process_bytes(RunConfig config, RunParams params, Block data,
                                                                 const PipelineServices& services) {
  SingleBlockSource source(std::move(data));
  return stream_process_core(source, std::move(config), std::move(params), services);
}

tl::expected<PipelineResult, PipelineError> stream_process_text(RunConfig config, RunParams params,
                                                                Block text, const PipelineServices& services) {
  params.mime_type = "text/plain";
  auto result = stream_process_bytes(std::move(config), std::move(params), std::move(text), services);
  if (result) shape_text_record(*result);
  return result;
}

}  // namespace vz::pipeline
