/*
 * Closes a run: gathers its n-mer keys, looks up their edges, writes and pushes the DAVA files,
 * builds the redacted content and enriches the result. The functions read the RunContext and pass
 * data on through the PipelineResult, so enrich needs result.lookups filled and log_metrics the
 * file names. The list from presort_index_nmers goes to write_dava_files, which merges in later
 * keys. A failed lookup, push or enrichment is only a warning, while a file that cannot be written
 * or a stop ends the run with an error.
 */
#include "pipeline/finish.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/log.h"
#include "common/runtime.h"
#include "config/global_state.h"
#include "dava/atomic_file.h"
#include "dava/format.h"
#include "dava/workspace.h"
#include "pipeline/obo_stage.h"

namespace vz::pipeline {
namespace {

// The whole of a block list: the only block's own string when there is one (shared), else the
// list, joined when it is read.
dava::JoinedContent joined(const std::shared_ptr<const dava::BlockList>& blocks) {
  if (blocks->size() == 1) {
    if (auto owned = blocks->front().owned_string()) return {std::move(owned), nullptr};
  }
  return {nullptr, blocks};
}

dava::JoinedContent whole(std::string text) { return {std::make_shared<const std::string>(std::move(text)), nullptr}; }

// The size of content, without joining it.
std::size_t size_of(const dava::JoinedContent& content) {
  if (content.whole) return content.whole->size();
  std::size_t total = 0;
  if (content.parts)
    for (const auto& b : *content.parts) total += b.size();
  return total;
}

}  // namespace

// A key found in both maps is kept once, at its place among the fingerprints: keys 5, 9 with raw
// keys 9, 2 give 5, 9, 2.
std::vector<std::uint64_t> run_nmers(const RunContext& ctx) {
  std::vector<std::uint64_t> nmers = ctx.fingerprints.keys();
  if (ctx.dual_active) {
    nmers.reserve(nmers.size() + ctx.raw_fingerprints.size());
    for (const auto& [key, chunk] : ctx.raw_fingerprints) {
      if (!ctx.fingerprints.contains(key)) nmers.push_back(key);
    }
  }
  return nmers;
}

std::size_t count_run_nmers(const RunContext& ctx) {
  // In dual mode the sizes cannot just be added, as a shared key would count twice: 3 keys and 4
  // raw keys with 2 in common are 5 n-mers, not 7.
  const std::size_t count = ctx.dual_active ? run_nmers(ctx).size() : ctx.fingerprints.size();
  RUN_DEBUG(ctx, "Extracted {} nmers from fingerprints dictionary", count);
  return count;
}

LookupResult look_up_edges(const RunContext& ctx, std::size_t count) {
  LookupResult out;
  if (count == 0) return out;
  // The API client is asked only when lookups are switched on.
  if (ctx.enable_throm && ctx.services.api_available && ctx.services.throm_lookup && ctx.services.api_available()) {
    RUN_DEBUG(ctx, "Querying Quorl API for {} nmers", count);
    // The list is built afresh here; `count` serves only the zero test and the log records. On
    // failure `out` keeps its default state.
    auto found = ctx.services.throm_lookup(run_nmers(ctx));
    if (found) out = std::move(*found);
    else VZ_WARN(kCoreTarget, "Failed to lookup nmer data: {}. Continuing without edge/auth data.", found.error().display());
  } else if (ctx.enable_throm) {
    RUN_DEBUG(ctx, "API not initialized, skipping throm_lookup for {} nmers", count);
  } else {
    RUN_DEBUG(ctx, "THROM lookups disabled, skipping throm_lookup for {} nmers", count);
  }
  return out;
}

std::optional<std::vector<std::uint64_t>> presort_index_nmers(const RunContext& ctx) {
  if (!ctx.config.dava.enabled || ctx.p.dual_fp_mode != DualFingerprintMode::Off) return std::nullopt;
  std::vector<std::uint64_t> keys = ctx.fingerprints.keys();
  // A map's keys are distinct already, so this drops none. write_dava_files relies on that: it
  // takes the list's size as the number of map entries covered.
  dava::sort_distinct(keys);
  return keys;
}

namespace {
// `sorted` (the fingerprints' first keys, ascending) with the keys added since (keys of a map:
// none of them is among the first).
std::vector<std::uint64_t> with_later_keys(std::vector<std::uint64_t> sorted, const dava::FingerprintMap& fingerprints,
                                           std::size_t known) {
  // An offset, not an iterator: reserve and push_back may move the elements.
  const auto mid = static_cast<std::ptrdiff_t>(sorted.size());
  sorted.reserve(fingerprints.size());
  // Skipping the first `known` entries is right only while the map iterates in insertion order and
  // no entry has been removed since the list was taken.
  for (auto e = fingerprints.begin() + static_cast<std::ptrdiff_t>(known); e != fingerprints.end(); ++e) {
    sorted.push_back(e->first);
  }
  // Only the new tail is sorted, then merged with the part already in order: 2, 7, 9 with later
  // keys 8, 1 gets the tail 1, 8 and ends as 1, 2, 7, 8, 9.
  std::sort(sorted.begin() + mid, sorted.end());
  std::inplace_merge(sorted.begin(), sorted.begin() + mid, sorted.end());
  return sorted;
}
}  // namespace

tl::unexpected<PipelineError> run_cancelled() {
  return tl::unexpected(PipelineError{PipelineError::Kind::Input, "run cancelled"});
}

// The switch lists the files the mode calls for, then one loop writes, records and pushes them in
// that order, so a failed write or a stop at one file leaves the later ones unwritten.
tl::expected<void, PipelineError> write_dava_files(const RunContext& ctx,
                                                   std::optional<std::vector<std::uint64_t>> presorted,
                                                   const std::string& hex, PipelineResult& result,
                                                   dava::MadeFiles& made) {
  if (!ctx.config.dava.enabled) return {};
  const std::string dir = ctx.config.dava.file_path  ? *ctx.config.dava.file_path
                          : ctx.config.cqf.file_path ? *ctx.config.cqf.file_path
                                                     : std::string(".voroved");
  // A local copy that must outlive `files`, whose entries point at its members.
  const config::FilenameSuffixes suffixes = config::global_filename_suffixes();
  struct File {
    std::vector<std::uint64_t> nmers;
    const std::string* suffix;
    // Sizes of the maps, not of `nmers`: in Merged mode 3 fingerprints and 4 raw ones with 2
    // shared give 5 n-mers, n1 = 4 and n2 = 7.
    std::uint64_t n1, n2;
    std::optional<std::string>* field;  // set when a file was written
    const char* label;  // "" or " (raw)" / " (json)"
  };
  std::vector<File> files;
  const std::uint64_t fp = ctx.fingerprints.size(), raw = ctx.raw_fingerprints.size();
  switch (ctx.p.dual_fp_mode) {
    case DualFingerprintMode::Off: {
      // The fingerprints' own keys; sorted already, but for those added since they were sorted.
      std::vector<std::uint64_t> keys;
      // A list longer than the map cannot cover just its first entries, and starting at entry
      // `known` would run past the end; the map's own keys are used instead.
      if (presorted && presorted->size() <= fp) {
        const std::size_t known = presorted->size();
        // Equal sizes mean that no key was added since, so the list is used as it is. `known` was
        // read beforehand because the list is moved from here.
        keys = known == fp ? std::move(*presorted) : with_later_keys(std::move(*presorted), ctx.fingerprints, known);
      } else {
        keys = ctx.fingerprints.keys();
      }
      files.push_back({std::move(keys), &suffixes.index_rb, fp, fp, &result.dava_filename, ""});
      break;
    }
    case DualFingerprintMode::Merged:
      files.push_back({run_nmers(ctx), &suffixes.index_rb, raw, fp + raw, &result.dava_filename, ""});
      break;
    case DualFingerprintMode::Separate:
      files.push_back({ctx.raw_fingerprints.keys(), &suffixes.index_rb, raw, raw, &result.raw_dava_filename, " (raw)"});
      files.push_back({ctx.fingerprints.keys(), &suffixes.index_rk, fp, fp, &result.dava_filename, " (json)"});
      break;
  }
  // A stop met from the first file on (a signal noticed once it is written, or what a handler
  // raised at a record of the workspace or the store) ends the run: what it made is taken back
  // (see Run), and nothing more is written or pushed.
  for (File& f : files) {
    if (&f != &files.front() && runtime::interruption_point()) return run_cancelled();
    auto path = dava::write_dava_file_in_place(std::move(f.nmers), hex, dir, *f.suffix, f.n1, f.n2, &made);
    if (!path) {
      const std::string message = fmt::format("DAVA creation failed{}: {}", f.label, path.error().display());
      return tl::unexpected(PipelineError{PipelineError::Kind::DavaCreation, message});
    }
    // An empty path is no error: the result's field stays unset and nothing is pushed.
    if (path->empty()) continue;
    *f.field = *path;
    // Gathers a push error or a WorkspaceInitFault into one warning; the file name stays in the
    // result. Other exceptions pass through to the caller.
    std::string failure;
    try {
      if (runtime::interruption_point()) return run_cancelled();
      dava::ensure_workspace();  // its first use writes records
      if (runtime::stop_requested()) return run_cancelled();
      if (auto r = dava::register_and_push_dava(*path, &made); !r) failure = r.error().display();
    } catch (const dava::WorkspaceInitFault& e) {
      failure = e.what();
    }
    if (!failure.empty()) VZ_WARN(kCoreTarget, "Failed to register/push DAVA file{}: {}", f.label, failure);
    // Comes after the warning, so that a failed push is logged even when the run is then
    // cancelled.
    if (runtime::stop_requested()) return run_cancelled();
  }
  return {};
}

void enrich(const RunContext& ctx, const dava::FingerprintMap& fingerprints, const dava::BlockList& processed,
            PipelineResult& result) {
  if (!ctx.enable_throm) {
    RUN_DEBUG(ctx, "THROM lookups disabled, skipping transformer step");
    return;
  }
  if (!ctx.services.transform_results) return;
  RUN_DEBUG(ctx, "Calling transformer for enrichment only (redaction already applied in pipeline):");
  RUN_DEBUG(ctx, "  nmer_to_edges count: {}", result.lookups.nmer_to_edges.size());
  RUN_DEBUG(ctx, "  is_json: {}", ctx.is_json);
  // Reads result.lookups, so the lookup's outcome must have been stored there before. A failure
  // leaves enriched_results untouched.
  auto enriched = ctx.services.transform_results(ctx.config.transformer, fingerprints, result.lookups, processed);
  if (!enriched) {
    VZ_WARN(kCoreTarget, "Failed to process enriched results: {}", enriched.error());
    return;
  }
  RUN_DEBUG(ctx, "Transformer enrichment complete, using pipeline-generated redacted content");
  result.enriched_results = std::move(*enriched);
}

void log_metrics(const RunContext& ctx, std::size_t chunks, const PipelineResult& result) {
  if (!ctx.debug) return;
  // Clamped at zero because the count is then cast to an unsigned type, where -1 ns would become
  // 18446744073709551615.
  const auto elapsed = std::max(RunContext::Clock::duration::zero(), RunContext::Clock::now() - ctx.start);
  const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  RUN_DEBUG(ctx, "pipeline metrics:");
  RUN_DEBUG(ctx, "  total_time:    {}", duration_debug_form(ns));
  RUN_DEBUG(ctx, "  input_bytes:   {}", ctx.input_bytes);
  RUN_DEBUG(ctx, "  chunks:        {}", chunks);
  RUN_DEBUG(ctx, "  json_values:   {}", result.json_value_paths->size());
  RUN_DEBUG(ctx, "  cqf_file:      {}", "none");
  RUN_DEBUG(ctx, "  dava_file:     {}", result.dava_filename.value_or("").empty() ? "none" : *result.dava_filename);
  if (ctx.dual_active) {
    RUN_DEBUG(ctx, "  dual_mode:     {}", debug_form(ctx.p.dual_fp_mode));
    RUN_DEBUG(ctx, "  json_chunks:   {}", chunks);
    RUN_DEBUG(ctx, "  raw_chunks:    {}", ctx.raw_fingerprints.size());
    if (result.raw_dava_filename) RUN_DEBUG(ctx, "  raw_dava_file: {}", *result.raw_dava_filename);
  }
  if (ctx.input_bytes > 0) {
    const double seconds = static_cast<double>(ns) / 1e9;
    RUN_DEBUG(ctx, "  throughput:    {:.2} MB/s", (static_cast<double>(ctx.input_bytes) / 1048576.0) / seconds);
  }
}

dava::OboOutcome obo_group(const RunContext& ctx, OboInfo outcome) {
  // Only an explicit false counts; a setting left unset does not switch OBO off.
  const bool switched_off = ctx.config.obo.enable_obo == std::optional<bool>(false);
  // A decision that redacted something is reported with its list, whatever the identity.
  const bool nothing_settled = outcome.user_name.empty() && outcome.api_id.empty() && outcome.redact_nmers.empty();
  if (switched_off || nothing_settled) return dava::OboOutcome{};
  return outcome;
}

// Moves the fields to keep into a fresh record that replaces the old one. What is not listed, such
// as lookups, enriched_results and raw_dava_filename, falls back to its default, so a new field is
// lost here unless it is added.
void shape_text_record(PipelineResult& result) {
  PipelineResult text;
  text.sha256 = std::move(result.sha256);
  text.input_blocks = std::move(result.input_blocks);
  text.fingerprints = std::move(result.fingerprints);
  text.obo = dava::OboOutcome{};
  text.index_filename = std::move(result.index_filename);
  text.dava_filename = std::move(result.dava_filename);
  text.input_bytes = result.input_bytes;
  result = std::move(text);
}

// Apart from the marker used on failure, the result is the source as it was, the source's JSON
// with redactions applied by path, or the processed blocks joined. JSON is edited from the source,
// never from the processed blocks.
dava::JoinedContent assemble_redacted_content(
    const std::shared_ptr<const dava::BlockList>& processed, const std::shared_ptr<const dava::BlockList>& source,
    const std::vector<RedactedJsonValue>& redacted_json_values, bool is_json,
    const config::RedactionStrategy& strategy, const PipelineServices& services, const obo::DocumentHiding* hiding) {
  static const obo::DocumentHiding kNothing;
  if (hiding == nullptr) hiding = &kNothing;
  // Texts denied in the document are hidden wherever they stand, as redactions of its values.
  bool changed = !redacted_json_values.empty() || (is_json && !hiding->denied.empty());
  if (!changed && processed != source) {
    const std::size_t n = std::min(processed->size(), source->size());
    for (std::size_t i = 0; i < n && !changed; ++i) changed = (*processed)[i] != (*source)[i];
  }
  const bool by_keys = strategy.kind == config::RedactionStrategy::Kind::ByKeys;
  const bool should_process_json = is_json && (!redacted_json_values.empty() || by_keys || !hiding->denied.empty());
  VZ_DEBUG(kCoreTarget, "Current redaction strategy: {}", config::debug_form(strategy));
  VZ_DEBUG(kCoreTarget, "is_json: {}, redacted_json_values count: {}", is_json, redacted_json_values.size());
  VZ_DEBUG(kCoreTarget, "should_process_json: {}", should_process_json);

  auto redact = [&](const std::vector<PathRedaction>& redactions) -> tl::expected<std::string, std::string> {
    const dava::JoinedContent all = joined(source);
    if (all.whole) return apply_path_redactions(services, *all.whole, redactions, strategy, *hiding);
    return apply_path_redactions(services, all.str(), redactions, strategy, *hiding);
  };

  // With `changed` false there are no redacted values and, for JSON, no denied texts, so ByKeys is
  // the only way in here.
  if (!changed && should_process_json) {
    VZ_DEBUG(kCoreTarget, "No redactions during processing, but checking for by_keys strategy");
    VZ_DEBUG(kCoreTarget, "Scanning JSON for existing markers (by_keys strategy)");
    auto text = redact({});
    if (!text) {
      // Falling back to the source is allowed here because no redaction was decided; the failure
      // further down must not do so.
      VZ_WARN(kCoreTarget, "by_keys scanning failed: {}. Using original JSON.", text.error());
      return joined(source);
    }
    VZ_DEBUG(kCoreTarget, "by_keys scanning complete: {} bytes", text->size());
    return whole(std::move(*text));
  }
  if (!changed) {
    VZ_DEBUG(kCoreTarget, "No redactions needed, returning original content");
    auto content = joined(source);
    VZ_DEBUG(kCoreTarget, "Original content returned: {} bytes", size_of(content));
    return content;
  }
  if (should_process_json) {
    VZ_DEBUG(kCoreTarget, "Reconstructing JSON with {} redacted values (strategy: {})", redacted_json_values.size(),
             config::debug_form(strategy));
    std::vector<PathRedaction> redactions;
    redactions.reserve(redacted_json_values.size());
    for (const RedactedJsonValue& v : redacted_json_values) {
      PathRedaction r;
      // Cuts the path at its dots: "user.tags.0" gives user, tags, 0 and depth 3. A path without a
      // dot is one segment, an empty path one empty segment.
      std::string_view rest = v.path;
      for (;;) {
        const std::size_t dot = rest.find('.');
        r.segments.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
      }
      r.replacement = v.replacement;
      r.depth = r.segments.size();
      if (v.read) r.decided = *v.read;
      r.occurrences = v.occurrences;
      redactions.push_back(std::move(r));
    }
    VZ_DEBUG(kCoreTarget, "Applying {} path-based redactions to JSON", redactions.size());
    auto text = redact(redactions);
    if (!text) {
      // Redactions were decided: the document never goes out as read. One marker stands for all of it.
      const dava::JoinedContent all = joined(source);
      VZ_ERROR(kCoreTarget, "Path-based redaction failed: {}. Redacting the whole document.", text.error());
      return whole(obo::redaction_marker(size_of(all)));
    }
    VZ_DEBUG(kCoreTarget, "JSON reconstruction complete: {} bytes", text->size());
    return whole(std::move(*text));
  }
  // Reached by changed text that is not JSON, and by JSON whose blocks differ although no value
  // was redacted, no text denied and the strategy is not ByKeys.
  VZ_DEBUG(kCoreTarget, "Concatenating {} redacted non-JSON chunks", processed->size());
  auto content = joined(processed);
  VZ_DEBUG(kCoreTarget, "Non-JSON redaction complete: {} bytes", size_of(content));
  return content;
}

std::string duration_debug_form(std::uint64_t ns) {
  // Whole units with up to nine fractional digits, trailing zeros dropped.
  auto form = [](std::uint64_t whole, std::uint64_t frac, int digits, const char* unit) {
    std::string out = fmt::format("{}", whole);
    if (frac != 0) {
      // Zero-padding keeps the fraction's place value: 1000050000 ns leave 50000, padded to
      // 000050000 and printed as 1.00005s.
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + unit;
  };
  // The largest unit with a whole part of at least 1 is chosen: 1500000 ns is 1.5ms, while 999999
  // ns stays in microseconds as 999.999.
  if (ns >= 1000000000ULL) return form(ns / 1000000000ULL, ns % 1000000000ULL, 9, "s");
  if (ns >= 1000000ULL) return form(ns / 1000000ULL, ns % 1000000ULL, 6, "ms");
  if (ns >= 1000ULL) return form(ns / 1000ULL, ns % 1000ULL, 3, "\xC2\xB5s");
  return form(ns, 0, 0, "ns");
}

}  // namespace vz::pipeline
