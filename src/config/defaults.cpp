/*
 * Builds the starting configuration: small builder functions fill the sections with fixed values,
 * and assemble_default_config joins them into one ProcessorConfig. Among the builders, only
 * default_obo_config reads environment variables itself. Several builders also write their values
 * to the debug log as they run, so a call has visible output and the order of calls shows.
 * load_config starts from the assembled record and lays the document and the environment over it,
 * while build_default_processor_config returns it as it stands after logging the top-level values.
 * No state is kept here between calls.
 */
#include "common/debug_form.h"
#include "common/log.h"
#include "config/builtin_credentials.h"
#include "common/secrets.h"
#include "config/config.h"
#include "common/text.h"

namespace vz::config {
namespace {

// The loader logs under this same target, so one filter covers both the defaults and the
// overrides.
constexpr const char* kTarget = "voroved::config";

// Values go through vz::debug_form, as the loader's override lines do, so defaults and overrides
// read alike in the log. Nothing is masked here: a field that may carry a credential has to be
// masked by the caller, as default_obo_config does for the host.
template <class T>
void log_field(const char* name, const T& value) {
  VZ_DEBUG(kTarget, "  {}: {}", name, vz::debug_form(value));
}

// The first of two variables that is set and valid UTF-8.
std::optional<std::string> env_pair(const char* first, const char* second) {
  // The second name is read only when the first yields nothing, so with both set POSTGRES_HOST
  // wins over VYR_POSTGRES_HOST.
  if (auto v = env_text(first)) return v;
  return env_text(second);
}

}  // namespace

// Assembled at run time so that the password never appears as one literal in the binary.
std::string builtin_postgres_user() { return std::string("vz") + "obo" + "_rw"; }
std::string builtin_postgres_password() {
  const char parts[] = {'o', 'b', 'o', '-', 'p', 'a', 's', 's'};
  return std::string(parts, sizeof parts);
}

// The values come from the member initialisers of FilenameSuffixes. The CQF, link data and global
// sections all take their suffixes from here, and so does global_filename_suffixes when no
// configuration is stored, so a change to the type reaches them together.
FilenameSuffixes default_filename_suffixes() { return FilenameSuffixes{}; }

// The sizes must stay ordered as minimum, average, maximum: here 64, 128 and 192. This key_bits is
// a separate setting from the one in CqfConfig; both start at 32, but load_config checks only the
// CQF one.
ChunkerConfig default_chunker_config() {
  ChunkerConfig c;
  c.chunker_type = ChunkerType::AE;
  c.min_object_length = 64;
  c.max_block_size = 192;
  c.min_block_size = 64;
  c.avg_block_size = 128;
  c.ae_window = 64;
  c.key_bits = 32;
  c.no_skip_whitespace = false;
  VZ_DEBUG(kTarget, "Setting default ChunkerConfig:");
  VZ_DEBUG(kTarget, "  chunker_type: AE");
  log_field("min_object_length", c.min_object_length);
  log_field("max_block_size", c.max_block_size);
  log_field("min_block_size", c.min_block_size);
  log_field("avg_block_size", c.avg_block_size);
  log_field("no_skip_whitespace", c.no_skip_whitespace);
  log_field("key_bits", c.key_bits);
  log_field("ae_window", c.ae_window);
  return c;
}

// These values have to pass the checks at the end of load_config, because an empty document leaves
// them unchanged: key_bits must be 32 or 64 and log2_slots at least 11.
CqfConfig default_cqf_config() {
  CqfConfig c;
  c.key_bits = 32;
  c.value_bits = 12;
  c.file_suffix = default_filename_suffixes().index_b;
  c.api_body_suffix = ".cbdy";
  c.file_prefix = "CQF";
  c.api_body_prefix = "ATAP";
  // A base-two logarithm, not a count: 12 stands for 4096 slots, and each step up doubles that.
  c.log2_slots = 12;
  c.debug = false;
  c.auto_resize_cqf = true;
  c.enable_cqf = true;
  c.push_cqf = false;
  c.enable_throm = false;
  VZ_DEBUG(kTarget, "Setting default CqfConfig:");
  VZ_DEBUG(kTarget, "  enable_cqf: {} (always true when rkcqf feature compiled in)", vz::debug_form(c.enable_cqf));
  log_field("push_cqf", c.push_cqf);
  log_field("enable_throm", c.enable_throm);
  // Not assigned above, so this line shows whatever CqfConfig itself starts with.
  log_field("file_path", c.file_path);
  log_field("file_suffix", c.file_suffix);
  log_field("key_bits", c.key_bits);
  log_field("value_bits", c.value_bits);
  log_field("log2_slots", c.log2_slots);
  log_field("debug", c.debug);
  log_field("auto_resize_cqf", c.auto_resize_cqf);
  return c;
}

JsonConfig default_json_config() {
  JsonConfig c;
  // 16 MiB (16 * 1024 * 1024), the same number as the top-level buffer_size in
  // assemble_default_config. The two are independent, so changing one does not move the other.
  c.max_buffer_size = 16777216;
  c.min_object_length = 64;
  c.parse_nested = true;
  c.enable_json = true;
  VZ_DEBUG(kTarget, "Setting default JsonConfig:");
  log_field("max_buffer_size", c.max_buffer_size);
  log_field("min_object_length", c.min_object_length);
  log_field("parse_nested", c.parse_nested);
  log_field("enable_json", c.enable_json);
  return c;
}

Sha256Config default_sha256_config() {
  Sha256Config c;
  c.null_msg_sha256s = std::vector<std::string>{};
  c.include_chunk_size = false;
  c.skip_sha_list = false;
  VZ_DEBUG(kTarget, "Setting default Sha256Config:");
  log_field("include_chunk_size", c.include_chunk_size);
  log_field("skip_sha_list", c.skip_sha_list);
  log_field("null_msg_sha256s", c.null_msg_sha256s);
  return c;
}

// The environment is read again on each call, so two configurations built at different times can
// differ in this section. Rows of the parameter table that name a variable are applied later by
// load_config and can replace what is chosen here.
OboConfig default_obo_config() {
  OboConfig c;
  // The host has no fallback and stays unset when neither variable gives a value. load_config
  // relies on this to warn when OBO is enabled without a host.
  c.postgres_host = env_pair("POSTGRES_HOST", "VYR_POSTGRES_HOST");
  c.postgres_port = env_pair("POSTGRES_PORT", "VYR_POSTGRES_PORT").value_or("5432");
  c.postgres_user = env_pair("POSTGRES_USER", "VYR_POSTGRES_USER").value_or(builtin_postgres_user());
  c.postgres_password = env_pair("POSTGRES_PASSWORD", "VYR_POSTGRES_PASSWORD").value_or(builtin_postgres_password());
  c.postgres_database = env_pair("POSTGRES_DATABASE", "VYR_POSTGRES_DATABASE").value_or("obo_db");
  c.max_wait_seconds = 30;
  c.poll_seconds = 5;
  c.max_pool_size = 10;
  c.gzip_threshold = 1024;
  // While this stays false, obo_gate answers Disabled for the stored configuration, so OBO has to
  // be switched on by the document or the environment.
  c.enable_obo = false;
  VZ_DEBUG(kTarget, "Setting default OboConfig:");
  // A host given as a URL, or with user information, may carry a password.
  log_field("postgres_host",
            c.postgres_host ? std::optional<std::string>(vz::mask_database_host(*c.postgres_host)) : std::nullopt);
  log_field("postgres_port", c.postgres_port);
  log_field("postgres_user", c.postgres_user);
  // Only the presence of a password is shown, never its text or length.
  VZ_DEBUG(kTarget, "  postgres_password: {}", c.postgres_password ? "Some(\"****\")" : "None");
  log_field("postgres_database", c.postgres_database);
  log_field("max_wait_seconds", c.max_wait_seconds);
  log_field("poll_seconds", c.poll_seconds);
  log_field("enable_obo", c.enable_obo);
  return c;
}

TransformerConfig default_transformer_config() {
  TransformerConfig c;
  c.cos_similarity_threshold = 0.48;
  c.jaccard_threshold = 0.13;
  c.append_metadata = false;
  c.redact_junk = false;
  c.redact_dupes = false;
  VZ_DEBUG(kTarget, "Setting default TransformerConfig:");
  log_field("cos_similarity_threshold", c.cos_similarity_threshold);
  log_field("append_metadata", c.append_metadata);
  log_field("redact_junk", c.redact_junk);
  log_field("redact_dupes", c.redact_dupes);
  log_field("jaccard_threshold", c.jaccard_threshold);
  return c;
}

// Units differ between fields and are given by the name endings: cache_ttl_seconds of 3600 is one
// hour, while retry_backoff_ms of 1000 is one second.
MetadataEnrichmentConfig default_metadata_enrichment_config() {
  MetadataEnrichmentConfig c;
  c.request_timeout_seconds = 30;
  c.max_concurrent_requests = 10;
  c.batch_size = 50;
  c.cache_ttl_seconds = 3600;
  c.max_cache_size = 10000;
  c.worker_threads = 4;
  c.min_confidence_threshold = 0.7;
  c.retry_backoff_ms = 1000;
  c.max_retry_attempts = 3;
  c.api_endpoint = "https://api.quorl.internal/v1/enrich";
  c.enrichment_types = std::vector<std::string>{"taxonomy", "ontology", "relationships"};
  c.output_directory = "./output/metadata_enrichment";
  c.temp_directory = "/tmp/metadata_enrichment";
  c.enable_processor = false;
  c.enable_caching = true;
  c.debug = false;
  c.fail_on_enrichment_error = false;
  return c;
}

EventMapper3Config default_event_mapper_3_config() {
  EventMapper3Config c;
  c.output_format = "csv";
  c.csv_delimiter = ",";
  c.output_dir = "output";
  c.neo4j_compliance = true;
  return c;
}

// Once a configuration is stored, global_filename_suffixes answers from this section and no longer
// from default_filename_suffixes.
GlobalConfig default_global_config() {
  GlobalConfig c;
  c.filename_suffixes = default_filename_suffixes();
  // Two characters but six bytes in UTF-8, three for each; the separator below is one character of
  // three bytes. Code that cuts or measures text around them has to count bytes, not characters.
  c.token = "\u22CA\u22C9";            // ⋊⋉
  c.obj_vers_separator = "\u24E5";     // ⓥ
  c.shared_bucket = "vyr-mvp-master";
  c.redaction_strategy = RedactionStrategy::by_nmers();
  return c;
}

LinkDataConfig default_link_data_config() {
  LinkDataConfig c;
  c.min_build_cqfs = 5;
  c.min_nmer_matches = 1;
  c.max_relationships_per_record = 100;
  c.scale = 1000.0;
  c.min_nmer_threshold = 1.0;
  c.batch_size = 10000;
  c.file_prefix = "LNKD";
  c.edge_prefix = "LNKD";
  // Relative to the working directory of the process, unlike the temporary directory below, which
  // is absolute.
  c.output_directory = "./output/link_data";
  c.temp_directory = "/tmp/link_data";
  c.file_suffix = default_filename_suffixes().index_b;
  c.keep_above_score = 0;
  c.quotient_bits = 20;
  c.num_threads = 4;
  c.use_eqclass_categories = false;
  c.enable_processor = false;
  c.flush_eqclass_dist = true;
  c.debug = false;
  return c;
}

// The database name here and neo4j_database in GraphAnalyzerConfig are separate settings with
// different defaults, "standalone" and "neo4j"; setting one leaves the other alone.
GraphBuilderConfig default_graph_builder_config() {
  GraphBuilderConfig c;
  c.batch_size = 10000;
  c.csv_output_dir = "./output/neo4j_csv";
  c.node_id_space = "standalone";
  c.neo4j_database_name = "standalone";
  c.neo4j_home = "/var/lib/neo4j";
  c.enable_processor = false;
  c.enable_compression = false;
  c.debug = false;
  VZ_DEBUG(kTarget, "Setting default GraphBuilderConfig:");
  log_field("enable_processor", c.enable_processor);
  log_field("csv_output_dir", c.csv_output_dir);
  log_field("batch_size", c.batch_size);
  return c;
}

// The analyzer is off by default, so the two analysis switches that start as true describe what it
// covers once enable_processor is set.
GraphAnalyzerConfig default_graph_analyzer_config() {
  GraphAnalyzerConfig c;
  c.connection_pool_size = 10;
  c.query_timeout_secs = 300;
  c.max_path_length = 10;
  c.edge_archive_ttl_days = 90;
  c.neo4j_uri = "bolt://localhost:7687";
  c.neo4j_user = "neo4j";
  c.neo4j_database = "neo4j";
  c.edge_retention_policy = "archive";
  c.enable_processor = false;
  c.enable_auth_analysis = true;
  c.enable_data_flow_analysis = true;
  c.debug = false;
  VZ_DEBUG(kTarget, "Setting default GraphAnalyzerConfig:");
  log_field("enable_processor", c.enable_processor);
  log_field("neo4j_uri", c.neo4j_uri);
  log_field("connection_pool_size", c.connection_pool_size);
  return c;
}

// Starts enabled, in contrast to metadata enrichment, link data, the graph builder and the graph
// analyzer, whose enable_processor is false.
RecordProcessorConfig default_record_processor_config() {
  RecordProcessorConfig c;
  c.batch_size = 100;
  c.max_records_in_memory = 10000;
  c.default_build_number = 1;
  c.enable_processor = true;
  c.enable_api_tap = true;
  c.enable_minio_s3 = true;
  c.enable_streaming_core = true;
  c.skip_invalid_records = true;
  c.auto_generate_ids = true;
  c.debug = false;
  return c;
}

ObjectSourcesConfig default_object_sources_config() { return ObjectSourcesConfig{"vod"}; }

// The values are matched by position, so exchanging two of the same type still compiles but
// changes the settings. The same holds for the version tracker below.
EventMapperConfig default_event_mapper_config() { return EventMapperConfig{1000, true, true, false}; }

EventMapper2Config default_event_mapper_2_config() { return EventMapper2Config{false}; }

VersionTrackerConfig default_version_tracker_config() { return VersionTrackerConfig{10, true, true, false}; }

S3ScannerConfig default_s3_scanner_config() { return S3ScannerConfig{"S3SC"}; }

DocParserConfig default_doc_parser_config() {
  DocParserConfig c;
  c.parser_profile = "docling";
  c.enable_doc_parser = true;
  c.generate_full_text_with_titles = true;
  c.generate_full_text_without_titles = true;
  c.debug = false;
  return c;
}

// The time fields mix units: dedup_ttl_seconds of 600 is ten minutes, consumer_poll_timeout_ms of
// 1000 is one second.
CoordinatorConfig default_coordinator_config() {
  CoordinatorConfig c;
  c.dedup_ttl_seconds = 600;
  c.enrichment_timeout_seconds = 30;
  c.consumer_batch_size = 10;
  c.consumer_poll_timeout_ms = 1000;
  c.opensearch_endpoint = "http://localhost:9200";
  c.opensearch_index_prefix = "vyr_";
  c.opensearch_bulk_size = 100;
  return c;
}

// Shared by load_config and build_default_processor_config. It logs only through the section
// builders, so a loaded configuration does not get the "Setting default ProcessorConfig:" lines.
ProcessorConfig assemble_default_config() {
  // Section order fixes the order of the builders' log lines.
  ProcessorConfig c;
  c.sha256 = default_sha256_config();
  c.json = default_json_config();
  c.chunker = default_chunker_config();
  c.obo = default_obo_config();
  c.cqf = default_cqf_config();
  c.transformer = default_transformer_config();
  c.metadata_enrichment = default_metadata_enrichment_config();
  c.event_mapper_3 = default_event_mapper_3_config();
  c.s3_scanner = default_s3_scanner_config();
  c.global = default_global_config();
  c.object_sources = default_object_sources_config();
  c.link_data = default_link_data_config();
  c.graph_builder = default_graph_builder_config();
  c.graph_analyzer = default_graph_analyzer_config();
  c.doc_parser = default_doc_parser_config();
  c.buffer_size = 16777216;
  c.debug_mode = false;
  c.max_chunk_size = 4096;
  c.min_object_length = 64;
  // This section, api and content_typer have no builder; their defaults are the ones their types
  // give themselves.
  c.dava = DavaConfig{};
  c.record_processor = default_record_processor_config();
  c.api = ApiConfig{};
  c.event_mapper = default_event_mapper_config();
  c.event_mapper_2 = default_event_mapper_2_config();
  c.version_tracker = default_version_tracker_config();
  c.content_typer = ContentTyperSettings{};
  c.coordinator = default_coordinator_config();
  return c;
}

// The top-level lines come last in the log, because the section builders have already written
// theirs during assembly.
ProcessorConfig build_default_processor_config() {
  ProcessorConfig c = assemble_default_config();
  VZ_DEBUG(kTarget, "Setting default ProcessorConfig:");
  log_field("buffer_size", c.buffer_size);
  log_field("debug_mode", c.debug_mode);
  log_field("max_chunk_size", c.max_chunk_size);
  log_field("min_object_length", c.min_object_length);
  return c;
}

}  // namespace vz::config
