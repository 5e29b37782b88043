// ProcessorConfig: the one record that carries every setting of the module, with one section per
// component, and the builders of its defaults. Records are plain values: copying one copies
// everything. Almost every field is optional; readers decide what an absent field means.
#pragma once

#include "config/redaction_strategy.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vz::config {

using Count = std::optional<uint64_t>;
using SmallCount = std::optional<uint32_t>;
using Real = std::optional<double>;
using Flag = std::optional<bool>;
using Text = std::optional<std::string>;
using TextList = std::optional<std::vector<std::string>>;

enum class ChunkerType { AE };

struct ChunkerConfig {
  ChunkerType chunker_type = ChunkerType::AE;
  Count min_object_length;
  Count max_block_size;
  Count min_block_size;
  Count avg_block_size;
  Count ae_window;
  SmallCount key_bits;
  Flag no_skip_whitespace;
  bool operator==(const ChunkerConfig&) const = default;
};

struct CqfConfig {
  Count key_bits;
  Count value_bits;
  Text file_path;
  Text file_suffix;
  Text api_body_suffix;
  Text file_prefix;
  Text api_body_prefix;
  SmallCount log2_slots;
  Flag debug;
  Flag auto_resize_cqf;
  Flag enable_cqf;
  Flag push_cqf;
  Flag enable_throm;
  bool operator==(const CqfConfig&) const = default;
};

struct DavaConfig {
  Text file_path;
  bool enabled = true;  // whether pipeline runs write DAVA files; no configuration key sets it
  bool operator==(const DavaConfig&) const = default;
};

struct JsonConfig {
  Count max_buffer_size;
  Count min_object_length;
  Flag parse_nested;
  Flag enable_json;
  bool operator==(const JsonConfig&) const = default;
};

struct Sha256Config {
  TextList null_msg_sha256s;
  Flag include_chunk_size;
  Flag skip_sha_list;
  bool operator==(const Sha256Config&) const = default;
};

struct OboConfig {
  Text postgres_host;
  Text postgres_port;
  Text postgres_user;
  Text postgres_password;
  Text postgres_database;
  Count max_wait_seconds;
  Count poll_seconds;
  Count max_pool_size;
  Count gzip_threshold;
  Flag enable_obo;
  bool operator==(const OboConfig&) const = default;
};

struct TransformerConfig {
  Real cos_similarity_threshold;
  Real jaccard_threshold;
  Flag append_metadata;
  Flag redact_junk;
  Flag redact_dupes;
  bool operator==(const TransformerConfig&) const = default;
};

struct RecordProcessorConfig {
  Count batch_size;
  Count max_records_in_memory;
  std::optional<int64_t> default_build_number;
  Flag enable_processor;
  Flag enable_api_tap;
  Flag enable_minio_s3;
  Flag enable_streaming_core;
  Flag skip_invalid_records;
  Flag auto_generate_ids;
  Flag debug;
  bool operator==(const RecordProcessorConfig&) const = default;
};

struct MetadataEnrichmentConfig {
  Count request_timeout_seconds;
  Count max_concurrent_requests;
  Count batch_size;
  Count cache_ttl_seconds;
  Count max_cache_size;
  Count worker_threads;
  Real min_confidence_threshold;
  Count retry_backoff_ms;
  SmallCount max_retry_attempts;
  Text api_endpoint;
  Text api_key;
  TextList enrichment_types;
  Text output_directory;
  Text temp_directory;
  Flag enable_processor;
  Flag enable_caching;
  Flag debug;
  Flag fail_on_enrichment_error;
  bool operator==(const MetadataEnrichmentConfig&) const = default;
};

// Endpoints of the service API: absolute URLs, paths relative to the base URL, or local paths.
struct ApiEndpoints {
  std::string config = "/v1/config";
  std::string graph_query = "/v1/graph/query";
  std::string s3_event_queue = "/v1/queue";
  std::string api_event_queue = "/v1/queue";
  std::string storage = "/v1/storage";
  std::string logs = "/v1/logs";
  std::string opensearch = "/v1/opensearch";
  bool operator==(const ApiEndpoints&) const = default;
};

struct ApiConnectionSettings {
  uint64_t timeout_secs = 10;
  uint64_t max_retries = 10;
  uint64_t max_pool_size = 10;
  uint64_t gzip_threshold = 1024;
  double initial_backoff = 1.0;
  double backoff_factor = 1.5;
  bool operator==(const ApiConnectionSettings&) const = default;
};

struct ApiConfig {
  Text base_url;
  Text deployment_id;
  ApiEndpoints endpoints;
  ApiConnectionSettings connection;
  bool operator==(const ApiConfig&) const = default;
};

struct FilenameSuffixes {
  std::string index_b = ".ccqfb";
  std::string index_k = ".ccqfk";
  std::string index_rb = ".rbixb";  // DAVA, raw bytes (also combined JSON and raw)
  std::string index_rk = ".rbixk";  // DAVA, JSON values
  std::string hashes = ".cnmr";
  bool operator==(const FilenameSuffixes&) const = default;
};

struct GlobalConfig {
  FilenameSuffixes filename_suffixes;
  Text token;               // separator inside object identifiers
  Text obj_vers_separator;  // object version separator
  Text shared_bucket;
  std::optional<RedactionStrategy> redaction_strategy;
  bool operator==(const GlobalConfig&) const = default;
};

struct ObjectSourcesConfig {
  Text default_prefix;
  bool operator==(const ObjectSourcesConfig&) const = default;
};

struct EventMapperConfig {
  Count max_batch_size;
  Flag validation_strict;
  Flag generate_r_id;
  Flag debug;
  bool operator==(const EventMapperConfig&) const = default;
};

struct EventMapper2Config {
  Flag debug;
  bool operator==(const EventMapper2Config&) const = default;
};

struct EventMapper3Config {
  Text output_format;
  Text csv_delimiter;
  Text output_dir;
  Flag neo4j_compliance;
  bool operator==(const EventMapper3Config&) const = default;
};

struct VersionTrackerConfig {
  Count max_versions_per_object;
  Flag prune_old_versions;
  Flag track_checksums;
  Flag debug;
  bool operator==(const VersionTrackerConfig&) const = default;
};

struct S3ScannerConfig {
  Text file_prefix;
  bool operator==(const S3ScannerConfig&) const = default;
};

struct LinkDataConfig {
  Count min_build_cqfs;
  Count min_nmer_matches;
  Count max_relationships_per_record;
  Real scale;
  Real min_nmer_threshold;
  Count batch_size;
  Text file_prefix;
  Text edge_prefix;
  Text output_directory;
  Text temp_directory;
  Text file_suffix;
  std::optional<int32_t> keep_above_score;
  std::optional<int32_t> quotient_bits;
  std::optional<int32_t> num_threads;
  Flag use_eqclass_categories;
  Flag enable_processor;
  Flag flush_eqclass_dist;
  Flag debug;
  bool operator==(const LinkDataConfig&) const = default;
};

struct GraphBuilderConfig {
  Count batch_size;
  Text csv_output_dir;
  Text node_id_space;
  Text neo4j_database_name;
  Text neo4j_home;
  Flag enable_processor;
  Flag enable_compression;
  Flag debug;
  bool operator==(const GraphBuilderConfig&) const = default;
};

struct GraphAnalyzerConfig {
  Count connection_pool_size;
  Count query_timeout_secs;
  Count max_path_length;
  Count edge_archive_ttl_days;
  Text neo4j_uri;
  Text neo4j_user;
  Text neo4j_password;
  Text neo4j_database;
  Text edge_retention_policy;
  Flag enable_processor;
  Flag enable_auth_analysis;
  Flag enable_data_flow_analysis;
  Flag debug;
  bool operator==(const GraphAnalyzerConfig&) const = default;
};

// The content typer's overrides; it keeps its own default for every absent field.
struct ContentTyperSettings {
  TextList struct_types;
  TextList script_types;
  TextList string_types;
  TextList media_types;
  TextList compressed_types;
  TextList always_check_types;
  TextList ignore_types;
  SmallCount max_unwrap_iterations;
  Real max_expansion_ratio;
  Count max_output_size;
  Flag parse_structured;
  bool operator==(const ContentTyperSettings&) const = default;
};

struct DocParserConfig {
  Text parser_profile;
  Text hf_home;
  Flag enable_doc_parser;
  Flag generate_full_text_with_titles;
  Flag generate_full_text_without_titles;
  Flag debug;
  bool operator==(const DocParserConfig&) const = default;
};

struct CoordinatorConfig {
  Count dedup_ttl_seconds;
  Count enrichment_timeout_seconds;
  Count consumer_batch_size;
  Count consumer_poll_timeout_ms;
  Text opensearch_endpoint;
  Text opensearch_index_prefix;
  Count opensearch_bulk_size;
  Text neo4j_uri;
  bool operator==(const CoordinatorConfig&) const = default;
};

struct ProcessorConfig {
  Count buffer_size;
  Flag debug_mode;
  Count max_chunk_size;
  Count min_object_length;
  ChunkerConfig chunker;
  CqfConfig cqf;
  DavaConfig dava;
  JsonConfig json;
  Sha256Config sha256;
  OboConfig obo;
  TransformerConfig transformer;
  RecordProcessorConfig record_processor;
  MetadataEnrichmentConfig metadata_enrichment;
  ApiConfig api;
  std::optional<GlobalConfig> global;
  ObjectSourcesConfig object_sources;
  EventMapperConfig event_mapper;
  EventMapper2Config event_mapper_2;
  EventMapper3Config event_mapper_3;
  VersionTrackerConfig version_tracker;
  S3ScannerConfig s3_scanner;
  std::optional<LinkDataConfig> link_data;
  GraphBuilderConfig graph_builder;
  GraphAnalyzerConfig graph_analyzer;
  ContentTyperSettings content_typer;
  std::optional<DocParserConfig> doc_parser;
  CoordinatorConfig coordinator;
  // Every configuration entry that no parameter or key claims, by its key.
  std::map<std::string, nlohmann::json> unclaimed_config;
  bool operator==(const ProcessorConfig&) const = default;
};

// Default builders. Those of the chunker, CQF, JSON, SHA-256, OBO, transformer, graph builder and
// graph analyzer sections write their defaults to the debug log (target "voroved::config").
// The OBO builder reads the PostgreSQL environment variables; no other builder reads anything.
ChunkerConfig default_chunker_config();
CqfConfig default_cqf_config();
JsonConfig default_json_config();
Sha256Config default_sha256_config();
OboConfig default_obo_config();
TransformerConfig default_transformer_config();
MetadataEnrichmentConfig default_metadata_enrichment_config();
EventMapper3Config default_event_mapper_3_config();
GlobalConfig default_global_config();
FilenameSuffixes default_filename_suffixes();
LinkDataConfig default_link_data_config();
GraphBuilderConfig default_graph_builder_config();
GraphAnalyzerConfig default_graph_analyzer_config();
// The sections without a builder of their own.
RecordProcessorConfig default_record_processor_config();
ObjectSourcesConfig default_object_sources_config();
EventMapperConfig default_event_mapper_config();
EventMapper2Config default_event_mapper_2_config();
VersionTrackerConfig default_version_tracker_config();
S3ScannerConfig default_s3_scanner_config();
DocParserConfig default_doc_parser_config();
CoordinatorConfig default_coordinator_config();

// Every section at its default, built section by section (the section builders log as above).
ProcessorConfig assemble_default_config();

// The module's built-in default: assemble_default_config() followed by the
// "Setting default ProcessorConfig:" lines of the four top-level fields.
ProcessorConfig build_default_processor_config();

}  // namespace vz::config
