/*
 * Turns one configuration key with its JSON value into a change of a ProcessorConfig.
 * apply_config_values looks the key up in a table of setters; the setter found checks the JSON
 * type, converts the value and writes the field, while an unknown key is kept in unclaimed_config.
 * The converters share one convention: a value of an unsuitable type leaves the field as it was,
 * so defaults filled in beforehand survive. Optional sections are never created here, so they must
 * exist before their keys are applied. When two keys write the same field, the one applied last
 * wins.
 */
#include "common/log.h"
#include "config/loader.h"
#include "common/text.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

namespace vz::config {
namespace {

using nlohmann::json;
constexpr const char* kTarget = "voroved::config";

// ---- Reading JSON numbers --------------------------------------------------------------------

std::optional<uint64_t> non_negative_integer(const json& v) {
  // The JSON library keeps unsigned and signed integers as separate kinds, and parsed text gives
  // the unsigned kind for numbers without a minus sign. Testing it first lets values above the
  // int64_t maximum through intact.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // Covers a signed integer that is not negative, such as one put into the JSON value from a C++
  // int. Floats fail both tests, so 5.0 gives no result although it is whole.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

std::optional<int64_t> signed_integer(const json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // A value such as 9223372036854775808 does not fit int64_t and is refused here; a plain cast
    // would turn it into a negative number.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// Truncate toward zero and clamp into the unsigned range; NaN gives 0.
uint64_t saturate_u64(double d) {
  // Written as a negated comparison so that NaN, which compares false with everything, takes this
  // branch along with zero and negative values.
  if (!(d > 0)) return 0;
  // The bound is 2^64, because the largest uint64_t has no exact double. Casting a double at or
  // past it would be undefined behaviour, so this test must come before the cast.
  if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}
// Same rules as saturate_u64 for 32 bits: 2.9 gives 2, -1.5 gives 0 and 5e9 gives 4294967295. Here
// the maximum itself is exact as a double, so it serves as the bound.
uint32_t saturate_u32(double d) {
  if (!(d > 0)) return 0;
  if (d >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(d);
}

// ---- Conversion kinds ------------------------------------------------------------------------

void flag(Flag& f, const json& v) {
  // Only a JSON boolean counts: 1, "true" and null all leave the field unchanged.
  if (v.is_boolean()) f = v.get<bool>();
}
// Stores the opposite of the configured value: a key set to true leaves false in the field. Code
// reading a field set this way must expect the negated sense.
void inverted_flag(Flag& f, const json& v) {
  if (v.is_boolean()) f = !v.get<bool>();
}
// Strict form: negative numbers, floats and numeric strings are ignored. The overload below does
// the same for fields that always hold a value, so the table can name one kind for both.
void count(Count& f, const json& v) {
  if (auto n = non_negative_integer(v)) f = *n;
}
void count(uint64_t& f, const json& v) {
  if (auto n = non_negative_integer(v)) f = *n;
}
// Unlike count, this accepts every JSON number by bending it into range: -3 gives 0, 2.9 gives 2
// and 1e30 gives the uint64_t maximum. Strings and other types are still ignored.
void lenient_count(Count& f, const json& v) {
  if (auto n = non_negative_integer(v)) {
    f = *n;
  } else if (v.is_number_integer()) {
    // Only negative integers get this far, since the first branch has taken the others.
    f = 0;  // negative
  } else if (v.is_number_float()) {
    f = saturate_u64(v.get<double>());
  }
}
// The cast keeps the low 32 bits of the integer.
void small_count(SmallCount& f, const json& v) {
  if (auto n = non_negative_integer(v)) f = static_cast<uint32_t>(*n);
}
void lenient_small_count(SmallCount& f, const json& v) {
  if (auto n = non_negative_integer(v)) {
    f = static_cast<uint32_t>(*n);
  } else if (v.is_number_integer()) {
    f = 0;
  } else if (v.is_number_float()) {
    f = saturate_u32(v.get<double>());
  }
}
void signed64(std::optional<int64_t>& f, const json& v) {
  if (auto n = signed_integer(v)) f = *n;
}
void signed32(std::optional<int32_t>& f, const json& v) {
  // Goes through unsigned types to keep the low 32 bits, which are then read as a signed number:
  // 4294967295 becomes -1, while -5 stays -5.
  if (auto n = signed_integer(v)) f = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*n)));
}
// Integers are accepted as well as floats, so a scale of 2 is stored as 2.0.
void real(Real& f, const json& v) {
  if (v.is_number()) f = v.get<double>();
}
void real(double& f, const json& v) {
  if (v.is_number()) f = v.get<double>();
}
template <class T>
void threshold(T& f, const json& v) {
  // Raises small values to a floor of 256: 100 is stored as 256, 4096 as it is. Zero therefore
  // also becomes 256. The template serves both the optional field and the plain one.
  if (auto n = non_negative_integer(v)) f = std::max<uint64_t>(*n, 256);
}
void text(Text& f, const json& v) {
  if (v.is_string()) f = v.get<std::string>();
}
void text(std::string& f, const json& v) {
  if (v.is_string()) f = v.get<std::string>();
}
// Replaces the whole list rather than adding to it. Elements that are no strings are dropped:
// ["a", 1, "b"] gives "a" and "b". An empty array gives a present but empty list, which differs
// from an absent one.
void text_list(TextList& f, const json& v) {
  if (!v.is_array()) return;
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  f = std::move(out);
}
// The port is held as text, so both "5432" and 5432 end up as "5432". Negative numbers and floats
// are ignored.
void port(Text& f, const json& v) {
  if (v.is_string()) {
    f = v.get<std::string>();
  } else if (auto n = non_negative_integer(v)) {
    f = std::to_string(*n);
  }
}

// ---- Keys with their own rules ---------------------------------------------------------------

void chunker_type(ProcessorConfig&, const json& v) {
  // This setter changes nothing in the configuration; it exists to claim the key and to warn about
  // names other than "ae". The comparison uses the trimmed, lower-cased name, while the warning
  // shows the text as given.
  if (!v.is_string()) return;
  const auto& given = v.get_ref<const std::string&>();
  if (ascii_lower(trim(given)) != "ae") {
    VZ_WARN(kTarget, "Unknown chunker type '{}', using default AE chunker", given);
  }
}

void hf_home(ProcessorConfig& c, const json& v) {
  // Without a doc_parser section the value is dropped, as with SECTION_FIELD entries.
  if (!c.doc_parser || !v.is_string()) return;
  const auto& path = v.get_ref<const std::string&>();
  // The path is kept when "huggingface" occurs anywhere in it; otherwise the directory is
  // appended. "/data" becomes "/data/huggingface", while "/data/huggingface/hub" stays as it is.
  c.doc_parser->hf_home = path.find("huggingface") != std::string::npos ? path : path + "/huggingface";
}

// Needs its own setter because a string that fails to parse does not leave the field alone: it
// resets the strategy to by_nmers, even over one set earlier. A value that is no string, or a
// missing global section, changes nothing and leaves only a debug line.
void redaction_strategy(ProcessorConfig& c, const json& v) {
  if (!v.is_string()) {
    VZ_DEBUG(kTarget, "redaction_strategy value is not a string: {}", v.dump());
    return;
  }
  const auto& given = v.get_ref<const std::string&>();
  VZ_DEBUG(kTarget, "Processing redaction_strategy with value: '{}'", given);
  if (!c.global) {
    VZ_DEBUG(kTarget, "config.global is None when setting redaction_strategy");
    return;
  }
  auto parsed = parse_redaction_strategy(given);
  if (parsed) {
    VZ_DEBUG(kTarget, "Successfully parsed redaction strategy: {}", debug_form(*parsed));
    // The parsed strategy is moved out here, so the debug line that prints it has to come first.
    c.global->redaction_strategy = std::move(*parsed);
  } else {
    VZ_WARN(kTarget, "Invalid redaction_strategy '{}': {}. Using default (by_nmers)", given, parsed.error());
    c.global->redaction_strategy = RedactionStrategy::by_nmers();
  }
}

using Setter = void (*)(ProcessorConfig&, const json&);

// One entry per canonical key. SECTION_FIELD applies only while the optional section is present.
#define FIELD(key, kind, field) {key, [](ProcessorConfig& c, const json& v) { kind(c.field, v); }}
// The kind is a converter's name, resolved by overload on the field's type, and the field may be a
// nested path such as filename_suffixes.index_b. The lambdas capture nothing, which is what lets
// them convert to the plain function pointer Setter.
#define SECTION_FIELD(key, section, kind, field) \
  {key, [](ProcessorConfig& c, const json& v) {  \
     if (c.section) kind(c.section->field, v);   \
   }}

// The table is built on the first call and shared afterwards; C++ makes that initialisation
// thread-safe. Its keys are string_views over string literals, which live as long as the program.
// A key added here must be a literal too, or the view would dangle.
const std::unordered_map<std::string_view, Setter>& setters() {
  static const std::unordered_map<std::string_view, Setter> table = {
      FIELD("buffer_size", lenient_count, buffer_size),
      FIELD("debug_mode", flag, debug_mode),
      FIELD("max_chunk_size", lenient_count, max_chunk_size),
      {"min_object_length",
       [](ProcessorConfig& c, const json& v) {
         // One key feeds three fields, so the top level, the chunker and the JSON section agree.
         // With 128 all three become 128; with a string all three keep their values.
         lenient_count(c.min_object_length, v);
         lenient_count(c.chunker.min_object_length, v);
         lenient_count(c.json.min_object_length, v);
       }},
      {"chunker.chunker_type", chunker_type},
      FIELD("chunker.max_block_size", count, chunker.max_block_size),
      FIELD("chunker.min_block_size", count, chunker.min_block_size),
      FIELD("chunker.avg_block_size", count, chunker.avg_block_size),
      FIELD("chunker.no_skip_whitespace", inverted_flag, chunker.no_skip_whitespace),
      FIELD("chunker.ae_window", count, chunker.ae_window),
      FIELD("chunker.key_bits", small_count, chunker.key_bits),
      FIELD("cqf.push_cqf", flag, cqf.push_cqf),
      FIELD("cqf.file_path", text, cqf.file_path),
      FIELD("cqf.file_suffix", text, cqf.file_suffix),
      FIELD("api_body.file_suffix", text, cqf.api_body_suffix),
      FIELD("cqf.api_body_prefix", text, cqf.api_body_prefix),
      FIELD("cqf.key_bits", count, cqf.key_bits),
      FIELD("cqf.value_bits", count, cqf.value_bits),
      FIELD("cqf.log2_slots", small_count, cqf.log2_slots),
      FIELD("cqf.debug", flag, cqf.debug),
      FIELD("cqf.auto_resize_cqf", flag, cqf.auto_resize_cqf),
      FIELD("cqf.enable_throm", flag, cqf.enable_throm),
      FIELD("dava.file_path", text, dava.file_path),
      FIELD("json.max_buffer_size", count, json.max_buffer_size),
      FIELD("json.parse_nested", flag, json.parse_nested),
      FIELD("json.enable_json", flag, json.enable_json),
      FIELD("sha256.include_chunk_size", flag, sha256.include_chunk_size),
      FIELD("sha256.skip_sha_list", inverted_flag, sha256.skip_sha_list),
      FIELD("obo.enable_obo", flag, obo.enable_obo),
      FIELD("obo.postgres_host", text, obo.postgres_host),
      FIELD("obo.postgres_port", port, obo.postgres_port),
      FIELD("obo.postgres_user", text, obo.postgres_user),
      FIELD("obo.postgres_password", text, obo.postgres_password),
      FIELD("obo.postgres_database", text, obo.postgres_database),
      FIELD("obo.max_wait_seconds", count, obo.max_wait_seconds),
      FIELD("obo.poll_seconds", count, obo.poll_seconds),
      FIELD("obo.max_pool_size", count, obo.max_pool_size),
      FIELD("obo.gzip_threshold", threshold, obo.gzip_threshold),
      FIELD("transformer.cos_similarity_threshold", real, transformer.cos_similarity_threshold),
      FIELD("transformer.append_metadata", flag, transformer.append_metadata),
      FIELD("transformer.redact_junk", flag, transformer.redact_junk),
      FIELD("transformer.redact_dupes", flag, transformer.redact_dupes),
      FIELD("transformer.jaccard_threshold", real, transformer.jaccard_threshold),
      FIELD("record_processor.enable_processor", flag, record_processor.enable_processor),
      FIELD("record_processor.enable_api_tap", flag, record_processor.enable_api_tap),
      FIELD("record_processor.enable_minio_s3", flag, record_processor.enable_minio_s3),
      FIELD("record_processor.enable_streaming_core", flag, record_processor.enable_streaming_core),
      FIELD("record_processor.skip_invalid_records", flag, record_processor.skip_invalid_records),
      FIELD("record_processor.auto_generate_ids", flag, record_processor.auto_generate_ids),
      FIELD("record_processor.debug", flag, record_processor.debug),
      FIELD("record_processor.batch_size", count, record_processor.batch_size),
      FIELD("record_processor.max_records_in_memory", count, record_processor.max_records_in_memory),
      FIELD("record_processor.default_build_number", signed64, record_processor.default_build_number),
      SECTION_FIELD("link_data.min_build_cqfs", link_data, count, min_build_cqfs),
      SECTION_FIELD("link_data.min_nmer_matches", link_data, count, min_nmer_matches),
      SECTION_FIELD("link_data.max_relationships_per_record", link_data, count, max_relationships_per_record),
      SECTION_FIELD("link_data.batch_size", link_data, count, batch_size),
      SECTION_FIELD("link_data.keep_above_score", link_data, signed32, keep_above_score),
      SECTION_FIELD("link_data.quotient_bits", link_data, signed32, quotient_bits),
      SECTION_FIELD("link_data.num_threads", link_data, signed32, num_threads),
      SECTION_FIELD("link_data.scale", link_data, real, scale),
      SECTION_FIELD("link_data.min_nmer_threshold", link_data, real, min_nmer_threshold),
      SECTION_FIELD("link_data.file_prefix", link_data, text, file_prefix),
      SECTION_FIELD("link_data.edge_prefix", link_data, text, edge_prefix),
      SECTION_FIELD("link_data.output_directory", link_data, text, output_directory),
      SECTION_FIELD("link_data.temp_directory", link_data, text, temp_directory),
      SECTION_FIELD("link_data.file_suffix", link_data, text, file_suffix),
      SECTION_FIELD("link_data.use_eqclass_categories", link_data, flag, use_eqclass_categories),
      SECTION_FIELD("link_data.enable_processor", link_data, flag, enable_processor),
      SECTION_FIELD("link_data.flush_eqclass_dist", link_data, flag, flush_eqclass_dist),
      SECTION_FIELD("link_data.debug", link_data, flag, debug),
      FIELD("api.base_url", text, api.base_url),
      FIELD("api.endpoints.config", text, api.endpoints.config),
      FIELD("api.endpoints.graph_query", text, api.endpoints.graph_query),
      FIELD("api.endpoints.s3_event_queue", text, api.endpoints.s3_event_queue),
      FIELD("api.endpoints.api_event_queue", text, api.endpoints.api_event_queue),
      FIELD("api.endpoints.storage", text, api.endpoints.storage),
      FIELD("api.endpoints.logs", text, api.endpoints.logs),
      FIELD("api.connection.timeout_secs", count, api.connection.timeout_secs),
      FIELD("api.connection.max_retries", count, api.connection.max_retries),
      FIELD("api.connection.max_pool_size", count, api.connection.max_pool_size),
      FIELD("api.connection.gzip_threshold", threshold, api.connection.gzip_threshold),
      FIELD("api.connection.initial_backoff", real, api.connection.initial_backoff),
      FIELD("api.connection.backoff_factor", real, api.connection.backoff_factor),
      FIELD("api.deployment_id", text, api.deployment_id),
      SECTION_FIELD("global.token", global, text, token),
      SECTION_FIELD("global.obj_vers_separator", global, text, obj_vers_separator),
      SECTION_FIELD("global.shared_bucket", global, text, shared_bucket),
      SECTION_FIELD("global.global_bucket", global, text, shared_bucket),
      SECTION_FIELD("global.bucket", global, text, shared_bucket),
      {"global.redaction_strategy", redaction_strategy},
      SECTION_FIELD("global.filename_suffixes.index_b", global, text, filename_suffixes.index_b),
      SECTION_FIELD("global.filename_suffixes.index_k", global, text, filename_suffixes.index_k),
      SECTION_FIELD("global.filename_suffixes.index_rb", global, text, filename_suffixes.index_rb),
      SECTION_FIELD("global.filename_suffixes.index_rk", global, text, filename_suffixes.index_rk),
      SECTION_FIELD("global.filename_suffixes.hashes", global, text, filename_suffixes.hashes),
      SECTION_FIELD("doc_parser.enable_doc_parser", doc_parser, flag, enable_doc_parser),
      SECTION_FIELD("doc_parser.generate_full_text_with_titles", doc_parser, flag, generate_full_text_with_titles),
      SECTION_FIELD("doc_parser.generate_full_text_without_titles", doc_parser, flag, generate_full_text_without_titles),
      SECTION_FIELD("doc_parser.debug", doc_parser, flag, debug),
      SECTION_FIELD("doc_parser.parser_profile", doc_parser, text, parser_profile),
      {"doc_parser.hf_home", hf_home},
      FIELD("content_typer.struct_types", text_list, content_typer.struct_types),
      FIELD("content_typer.script_types", text_list, content_typer.script_types),
      FIELD("content_typer.string_types", text_list, content_typer.string_types),
      FIELD("content_typer.media_types", text_list, content_typer.media_types),
      FIELD("content_typer.compressed_types", text_list, content_typer.compressed_types),
      FIELD("content_typer.always_check_types", text_list, content_typer.always_check_types),
      FIELD("content_typer.ignore_types", text_list, content_typer.ignore_types),
      FIELD("content_typer.max_unwrap_iterations", lenient_small_count, content_typer.max_unwrap_iterations),
      FIELD("content_typer.max_expansion_ratio", real, content_typer.max_expansion_ratio),
      FIELD("content_typer.max_output_size", lenient_count, content_typer.max_output_size),
      FIELD("content_typer.parse_structured", flag, content_typer.parse_structured),
  };
  return table;
}

#undef FIELD
#undef SECTION_FIELD

}  // namespace

// Keys are matched exactly, case included, against the canonical dotted names. The result is
// success on every path, including when a setter ignored the value, so callers cannot learn from
// it whether a field changed.
tl::expected<void, CoreError> apply_config_values(ProcessorConfig& config, std::string_view key, const json& value) {
  const auto& table = setters();
  if (auto it = table.find(key); it != table.end()) {
    // A key found in the table counts as claimed even if its setter drops the value, so such an
    // entry does not show up in unclaimed_config.
    it->second(config, value);
  } else {
    // The key is copied into an owned string because the view may not outlive the call. Applying
    // the same unknown key again replaces its earlier value.
    config.unclaimed_config.insert_or_assign(std::string(key), value);
  }
  return {};
}

}  // namespace vz::config
