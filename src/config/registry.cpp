/*
 * Builds the registry of configuration parameters, which gives each one its section, name, keys,
 * default and description. A static table of rows is walked in order; rows tied to a deployment
 * mode are kept or dropped by what the environment says, and the rest are copied into a registry
 * whose vector keeps registration order and whose index maps a name to a position in that vector.
 * The mode is read once per gate in a build, so rows that replace each other agree on it. Default
 * values can also be rendered as tagged text.
 */
#include "config/registry.h"

#include "common/debug_form.h"
#include "config/builtin_credentials.h"
#include "common/text.h"

#include <cstdlib>

namespace vz::config {

// Dispatches on the alternative the value holds and wraps its text in a tag for the kind, so a
// string and a number that print alike can still be told apart. The boolean tag is Boolean(...),
// not the Bool(...) that loader.h documents for JSON values, so code that compares the two texts
// has to allow for the difference.
std::string debug_form(const ConfigValue& value) {
  // The lambda is instantiated once for each alternative, and std::visit needs the same result
  // type from all of them, hence the explicit std::string. A variant left valueless by an
  // exception makes std::visit throw std::bad_variant_access instead of returning text.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // T has to be the bare type: decltype(v) is a const reference, and without decay_t none of
        // the is_same tests would match, so strings, numbers and booleans would all fall through
        // to the last branch. Because if constexpr discards the branches not taken, each one needs
        // to compile only for its own type.
        if constexpr (std::is_same_v<T, std::string>) {
          return "String(" + vz::quoted(v) + ")";
        } else if constexpr (std::is_same_v<T, double>) {
          // The vz:: qualifier matters. Inside vz::config an unqualified debug_form finds the
          // ConfigValue overload being defined here and looks no further, and a double converts
          // implicitly to a ConfigValue, so the call would recurse without end.
          return "Number(" + vz::debug_form(v) + ")";
        } else if constexpr (std::is_same_v<T, bool>) {
          // The leading std::string is required: a literal plus the const char* chosen by the
          // conditional would be an addition of two pointers, which doesn't compile. The result is
          // Boolean(true) or Boolean(false).
          return std::string("Boolean(") + (v ? "true" : "false") + ")";
        } else {
          // Takes whatever the tests above leave, which is the string list that Arr builds. The
          // list {"text/plain", "text/csv"} prints as Array(["text/plain", "text/csv"]). A new
          // alternative in ConfigValue would also end up here and, if vz::debug_form accepts it,
          // carry the Array tag, so it needs a branch of its own before this one.
          return "Array(" + vz::debug_form(v) + ")";
        }
      },
      value);
}

// Internal mode needs two variables present and two absent. Any of the four tests can veto it, so
// an incomplete or mixed environment counts as external. With VYR_CONFIG_FILE and
// VYR_DEPLOYMENT_ID present and the other two absent the result is true; adding VYR_API_KEY turns
// it false. Nothing is cached, so each call sees the environment as it is at that moment, and a
// caller that needs one consistent answer has to keep it, as build_config_registry does for each
// gate.
bool is_internal_deployment() {
  // The internal api.endpoints.config row names the same variable as its env_var, so the variable
  // that supplies the value of that row is also a precondition for the row being registered.
  if (!env_text("VYR_CONFIG_FILE")) return false;
  // This is also the env_var of the api.deployment_id row, which is registered in internal mode
  // only. When that row is kept, the variable was therefore present at the time its gate was read.
  if (!env_text("VYR_DEPLOYMENT_ID")) return false;
  // Only whether env_text yields something counts; the text isn't compared with anything. No row
  // of the table names this variable, so it influences the registry solely through the mode.
  if (env_text("VYR_API_KEY")) return false;
  // A host in the environment means external mode even when a configuration file and a deployment
  // id are given. The variable is the env_var of api.base_url as well, a row kept in both modes,
  // so setting it for that parameter also switches the endpoint rows to their external set.
  return !env_text("VYR_QUORL_HOST");
}

// Appends the parameter and points the index at it. A repeated name isn't rejected: both entries
// stay in the vector and the index moves to the newer one. In the built registry this happens for
// key_bits (chunker, then cqf) and for max_pool_size and gzip_threshold (obo, then api). The index
// therefore leads to the cqf and api entries, while a walk over the vector meets both of each.
// Taking the parameter by value lets the caller move it in.
void register_parameter(ConfigRegistry& registry, ConfigParameter parameter) {
  // This has to run before the push_back for two reasons. size() is still the position the new
  // element is about to get, so the first parameter is indexed as 0, and param_name is still
  // intact because the parameter hasn't been moved from yet. insert_or_assign replaces an existing
  // position, where a plain insert would keep the old one.
  registry.index.insert_or_assign(parameter.param_name, registry.parameters.size());
  // The index stores positions, so it survives reallocation of this vector but not a change of
  // order. Erasing, sorting or inserting in the middle would leave names pointing at other
  // parameters, so entries should only be appended.
  registry.parameters.push_back(std::move(parameter));
}

namespace {

// Tells in which deployment mode a row is registered; Both passes the filter in
// build_config_registry whatever the mode is. External and Internal are meaningful only with a
// gate other than None, because an ungated row is treated as if the mode were external: an ungated
// Internal row would be dropped in every deployment, and an ungated External row kept in every
// one.
enum class Mode { Both, External, Internal };
// Which reading of the deployment mode a row depends on. The mode is read afresh at the first row
// of each group, in registration order.
enum class Gate { None, ConfigRow, Endpoints, Neo4jDescription };

// One line of the table, filled by position as an aggregate. The first five members are all const
// char*, so two swapped strings, say the canonical and the legacy key, compile without complaint
// and yield a parameter with the wrong keys. A new member in the middle means editing every row,
// while one at the end with a default initialiser, like internal_description, leaves the existing
// rows as they are. The pointers refer to string literals, so a Row has nothing to free.
struct Row {
  // A grouping label copied to the parameter. It isn't used to build the canonical key, and the
  // two can disagree: the cqf row api_body_suffix has the canonical key api_body.file_suffix, and
  // the system rows have keys with no section part at all, such as buffer_size.
  const char* section;
  // Becomes param_name, the key of the registry's index. It needn't match the end of the canonical
  // key: dava_file_path stands for dava.file_path. The two rows named config and the two named
  // logs don't collide, because their modes exclude each other and one of each pair is registered.
  // Any other new row needs a name of its own if the index is to reach both it and the older one.
  const char* name;
  // According to loader.h, values reach ProcessorConfig under this key, and an unknown key is kept
  // in unclaimed_config without an error, so a misspelling here doesn't show up as a failure. Rows
  // may share a key: graph_query_internal and graph_query_external are both registered for
  // api.endpoints.graph_query in either mode, and a reader going through the registry in order
  // meets the external one last.
  const char* canonical_key;
  // Dotted path of the value in the configuration document. One path can serve several parameters:
  // GLOBAL.localPrefix is listed for cqf.file_path, dava.file_path and doc_parser.hf_home, so a
  // change to that document value concerns all three. Some paths hold another key in braces, as
  // the postgres-db ones do with their useTarget; they are copied to the parameter verbatim,
  // braces included.
  const char* legacy_key;
  // Rows can share a variable. Both key_bits rows name CQF_KEY_BITS, and they share the legacy key
  // RKCQF.keyBits and the default 32 too, so the chunker and the CQF draw on the same sources.
  // Their descriptions require the two widths to match, so edit one of these rows only together
  // with the other.
  const char* env_var;  // nullptr: none
  // The alternative held here fixes whether the default is text, a number, a flag or a list, so it
  // has to be written with the matching helper. postgres_port is Str("5432"), a string, although
  // it looks numeric, while max_pool_size is Num(10). Whole numbers and fractions such as 0.48
  // share the double alternative.
  ConfigValue default_value;
  // Passed on to the parameter unchanged; the builder doesn't act on it and registers the row
  // either way. It can't be inferred from the type of the default: the flag cqf.debug has true
  // here and the flag event_mapper.debug has false, so it must be chosen for each row.
  bool empty_ok;
  // Rows that replace each other carry opposite modes and the same canonical key, as
  // storage_internal and storage_external do for api.endpoints.storage. An Internal row needs no
  // counterpart, though: api.deployment_id has none, so an external registry simply has no entry
  // for it, and code that looks it up must cope with that.
  Mode mode;
  // Selects which stored mode reading the row uses. Rows that exclude each other have to share a
  // gate: both logs rows are on Endpoints, so a single reading keeps exactly one of them. On
  // different gates, an environment changed between the two readings could let both through or
  // neither.
  Gate gate;
  // Also serves as the fallback in internal mode when a row has no wording of its own for it, so
  // it has to be filled in even on rows that are registered in internal mode only.
  const char* description;
  // Has an effect only on a gated row, since the mode isn't consulted for the others. The
  // graph_analyzer rows for the neo4j uri, user, password and database set it. They are registered
  // in both modes with the same keys and defaults, and only this text differs.
  const char* internal_description = nullptr;  // the wording in internal deployment, when it differs
};

// The four helpers pick the variant alternative by position, so the numbers 0 to 3 must follow the
// order of the alternatives in ConfigValue. Reordering them there without changing the helpers
// either stops compilation or, where the types convert, stores a default as the wrong kind. Naming
// the index also means that the choice doesn't depend on the variant's conversion rules, under
// which a string literal could compete for more than one alternative.
ConfigValue Str(std::string s) { return ConfigValue(std::in_place_index<0>, std::move(s)); }
// The integer literals of the table convert to double on the way in. A double represents whole
// numbers exactly up to 2^53, or 9007199254740992, and the largest default in the table is
// 268435456, so none of the whole-number defaults loses precision. A much larger one could.
ConfigValue Num(double d) { return ConfigValue(std::in_place_index<1>, d); }
// Flags need this helper even though Num(1) would compile: that would hold the number 1, print as
// Number(...) instead of Boolean(true), and give the parameter a default of the wrong kind.
ConfigValue Bool(bool b) { return ConfigValue(std::in_place_index<2>, b); }
ConfigValue Arr(std::vector<std::string> a) { return ConfigValue(std::in_place_index<3>, std::move(a)); }

// Every parameter, section by section in registration order.
const std::vector<Row>& rows() {
  // A function-local static is built on the first call and only once, with concurrent first
  // callers waiting for it. builtin_postgres_user() and builtin_postgres_password() are therefore
  // called at that point, and their results are kept for the life of the process. Row order
  // carries meaning: it decides which of two registered rows with the same name the index ends up
  // with, and at which point each gate reads the deployment mode. Moving a row can change either,
  // even if its text stays the same.
  static const std::vector<Row> table = {
      // system
      {"system", "buffer_size", "buffer_size", "buffer_size", "BUFFER_SIZE", Num(16777216), false, Mode::Both, Gate::None,
       "Size of buffer to allocate for pipeline processing incomming data"},
      {"system", "min_object_length", "min_object_length", "GLOBAL.minObjSize", "MIN_OBJECT_LENGTH", Num(64), false, Mode::Both, Gate::None,
       "Minimum object size in bytes"},
      {"system", "debug_mode", "debug_mode", "debug_mode", "DEBUG_MODE", Bool(false), true, Mode::Both, Gate::None,
       "FIXME! Enable debug mode for API connectivity testing and detailed logging"},
      {"system", "max_chunk_size", "max_chunk_size", "RKCQF.maxBlockSize", "CHUNKER_MAX_BLOCK_SIZE", Num(16384), false, Mode::Both, Gate::None,
       "FIXME! Confusion between blocks and chunks....Used in pipeline processing along with buffer_size to determine the maximum size CHUNK (like from a RAG) of data that can be processed in a single step."},
      // chunker
      {"chunker", "chunker_type", "chunker.chunker_type", "RKCQF.chunkerType", "CHUNKER_TYPE", Str("ae"), false, Mode::Both, Gate::None,
       "FIXME! Only used if there are multiple chunkers compiled.  Chunker algorithm type (ae, rabin, fastcdc, gear, micro)"},
      {"chunker", "max_block_size", "chunker.max_block_size", "RKCQF.maxChunkSize", "CHUNKER_MAX_BLOCK_SIZE", Num(4096), false, Mode::Both, Gate::None,
       "FIXME! Confusion between blocks and chunks....Maximum BLOCK size for content-defined chunking algorithms (default: 4096). Different from MAX_CHUNK_SIZE in that a CHUNK can be cut up into smaller BLOCKs."},
      {"chunker", "min_block_size", "chunker.min_block_size", "RKCQF.minChunkSize", "CHUNKER_MIN_BLOCK_SIZE", Num(64), false, Mode::Both, Gate::None,
       "Minimum chunk size for chunker"},
      {"chunker", "avg_block_size", "chunker.avg_block_size", "RKCQF.avgChunkSize", "CHUNKER_AVG_BLOCK_SIZE", Num(1024), false, Mode::Both, Gate::None,
       "FIXME! Confusion between blocks and chunks....Average chunk size for chunker"},
      {"chunker", "no_skip_whitespace", "chunker.no_skip_whitespace", "RKCQF.skipWhitespace", "CHUNKER_SKIP_WHITESPACE", Bool(false), true, Mode::Both, Gate::None,
       "FIXME! Logic is confusiong Skip whitespace in chunking (inverted for no_skip_whitespace)"},
      {"chunker", "key_bits", "chunker.key_bits", "RKCQF.keyBits", "CQF_KEY_BITS", Num(32), false, Mode::Both, Gate::None,
       "Number of key bits for both chunker and CQF (they must match!)"},
      {"chunker", "ae_window", "chunker.ae_window", "RKCQF.aeWindow", "CHUNKER_AE_WINDOW", Num(64), false, Mode::Both, Gate::None,
       "Window size for AE chunking"},
      // cqf
      {"cqf", "push_cqf", "cqf.push_cqf", "vyr_genai_lib.processPipeline.pushCQF", "CQF_PUSH_CQF", Bool(false), true, Mode::Both, Gate::None,
       "Push CQF to configured storage API"},
      {"cqf", "enable_throm", "cqf.enable_throm", "vyr_genai_lib.processPipeline.enableTHROM", "CQF_ENABLE_THROM", Bool(false), true, Mode::Both, Gate::None,
       "Enable THROM lookups for nmer data"},
      {"cqf", "file_path", "cqf.file_path", "GLOBAL.localPrefix", "VYR_LOCAL_DATA_DIR", Str(""), false, Mode::Both, Gate::None,
       "Local file path for CQF files"},
      {"cqf", "file_suffix", "cqf.file_suffix", "GLOBAL.filenameSuffixes.index", "CQF_FILE_SUFFIX", Str(".ccqfb"), false, Mode::Both, Gate::None,
       "File suffix for CQF files (legacy, prefer GLOBAL.filenameSuffixes.index_b)"},
      {"cqf", "api_body_suffix", "api_body.file_suffix", "GLOBAL.filenameSuffixes.body", "CQF_FILE_SUFFIX", Str(".cbdy"), false, Mode::Both, Gate::None,
       "File suffix to use for uploaded api payload bodies"},
      {"cqf", "api_body_prefix", "cqf.api_body_prefix", "API_Tap.filePrefix", "API_TAP_FILE_PREFIX", Str("ATAP"), false, Mode::Both, Gate::None,
       "Module prefix for API body (.cbdy) file storage paths"},
      {"cqf", "key_bits", "cqf.key_bits", "RKCQF.keyBits", "CQF_KEY_BITS", Num(32), false, Mode::Both, Gate::None,
       "Number of key bits for both chunker and CQF (they must match!)"},
      {"cqf", "value_bits", "cqf.value_bits", "RKCQF.valueBits", "CQF_VALUE_BITS", Num(12), false, Mode::Both, Gate::None,
       "Number of value bits for CQF"},
      {"cqf", "log2_slots", "cqf.log2_slots", "RKCQF.log2Slots", "CQF_LOG2_SLOTS", Num(12), false, Mode::Both, Gate::None,
       "Log2 of number of slots for CQF"},
      {"cqf", "debug", "cqf.debug", "RKCQF.debugCqf", "CQF_DEBUG", Bool(false), true, Mode::Both, Gate::None,
       "Enable CQF debug mode"},
      {"cqf", "auto_resize_cqf", "cqf.auto_resize_cqf", "RKCQF.autoResize", "CQF_AUTO_RESIZE", Bool(true), true, Mode::Both, Gate::None,
       "Auto-resize CQF when full"},
      // dava
      {"dava", "dava_file_path", "dava.file_path", "GLOBAL.localPrefix", "VYR_LOCAL_DATA_DIR", Str(""), true, Mode::Both, Gate::None,
       "Output directory for DAVA files (defaults to CQF file_path if empty)"},
      // intersector
      {"intersector", "intersector_include_regions", "intersector.include_regions", "intersector.includeRegions", "INTERSECTOR_INCLUDE_REGIONS", Bool(false), true, Mode::Both, Gate::None,
       "Intersector: include regions"},
      // json
      {"json", "enable_json", "json.enable_json", "vyr_genai_lib.processPipeline.enableJSON", "ENABLE_JSON", Bool(true), true, Mode::Both, Gate::None,
       "Enable JSON processing"},
      {"json", "max_buffer_size", "json.max_buffer_size", "vyr_genai_lib.maxBodyLen", "JSON_MAX_BUFFER_SIZE", Num(16777216), false, Mode::Both, Gate::None,
       "Maximum buffer size for JSON processing"},
      {"json", "parse_nested", "json.parse_nested", "vyr_genai_lib.processPipeline.parseNested", "JSON_PARSE_NESTED", Bool(true), true, Mode::Both, Gate::None,
       "Parse nested JSON objects"},
      // sha256
      {"sha256", "include_chunk_size", "sha256.include_chunk_size", "RKCQF.includeChunkSize", "SHA256_INCLUDE_CHUNK_SIZE", Bool(false), true, Mode::Both, Gate::None,
       "Include chunk size in SHA256 processing"},
      {"sha256", "skip_sha_list", "sha256.skip_sha_list", "RKCQF.enterSha256nmers", "SHA256_SKIP_SHA_LIST", Bool(true), true, Mode::Both, Gate::None,
       "Skip SHA list in SHA256 processing (inverted from enterSha256nmers)"},
      // obo
      {"obo", "enable_obo", "obo.enable_obo", "vyr_genai_lib.processPipeline.enableOBO", "ENABLE_OBO", Bool(false), true, Mode::Both, Gate::None,
       "Enable OBO (Object Binary Operations) functionality"},
      {"obo", "postgres_host", "obo.postgres_host", "Dependencies.postgres-db.targets.{Dependencies.postgres-db.useTarget}.host", "VYR_POSTGRES_HOST", Str("obo-postgres.internal"), false, Mode::Both, Gate::None,
       "PostgreSQL server hostname or IP address"},
      {"obo", "postgres_port", "obo.postgres_port", "Dependencies.postgres-db.targets.{Dependencies.postgres-db.useTarget}.port", "VYR_POSTGRES_PORT", Str("5432"), false, Mode::Both, Gate::None,
       "PostgreSQL server port"},
      {"obo", "postgres_user", "obo.postgres_user", "Dependencies.postgres-db.targets.{Dependencies.postgres-db.useTarget}.accessKey", "VYR_POSTGRES_USER", Str(builtin_postgres_user()), false, Mode::Both, Gate::None,
       "PostgreSQL username"},
      {"obo", "postgres_password", "obo.postgres_password", "Dependencies.postgres-db.targets.{Dependencies.postgres-db.useTarget}.secretKey", "VYR_POSTGRES_PASSWORD", Str(builtin_postgres_password()), true, Mode::Both, Gate::None,
       "PostgreSQL password"},
      {"obo", "postgres_database", "obo.postgres_database", "Dependencies.postgres-db.tables.oboDatabaseName", "VYR_POSTGRES_DATABASE", Str("obo_db"), false, Mode::Both, Gate::None,
       "PostgreSQL database name"},
      {"obo", "max_wait_seconds", "obo.max_wait_seconds", "vyr_genai_lib.maxWaitSecs", "OBO_MAX_WAIT_SECONDS", Num(30), false, Mode::Both, Gate::None,
       "Maximum wait time for OBO operations"},
      {"obo", "poll_seconds", "obo.poll_seconds", "vyr_genai_lib.pollSecs", "OBO_POLL_SECONDS", Num(5), false, Mode::Both, Gate::None,
       "Polling interval for OBO operations"},
      {"obo", "max_pool_size", "obo.max_pool_size", "vyr_genai_lib.maxPoolSize", nullptr, Num(10), false, Mode::Both, Gate::None,
       "Maximum pool size for OBO connections"},
      {"obo", "gzip_threshold", "obo.gzip_threshold", "vyr_genai_lib.gzipThreshold", nullptr, Num(16384), false, Mode::Both, Gate::None,
       "Gzip compression threshold"},
      // transformer
      {"transformer", "cos_similarity_threshold", "transformer.cos_similarity_threshold", "vyr_genai_lib.transformer.cosineThreshold", "RESULT_COS_SIMILARITY_THRESHOLD", Num(0.48), false, Mode::Both, Gate::None,
       "Cosine similarity threshold for duplicate detection"},
      {"transformer", "append_metadata", "transformer.append_metadata", "vyr_genai_lib.transformer.appendMetadata", "RESULT_APPEND_METADATA", Bool(true), true, Mode::Both, Gate::None,
       "Append metadata to results"},
      {"transformer", "redact_junk", "transformer.redact_junk", "vyr_genai_lib.transformer.redactJunk", "RESULT_REDACT_JUNK", Bool(false), true, Mode::Both, Gate::None,
       "Redact junk content"},
      {"transformer", "redact_dupes", "transformer.redact_dupes", "vyr_genai_lib.transformer.redactDupes", "RESULT_REDACT_DUPES", Bool(false), true, Mode::Both, Gate::None,
       "Redact duplicate content"},
      {"transformer", "jaccard_threshold", "transformer.jaccard_threshold", "vyr_genai_lib.transformer.jaccardThreshold", "RESULT_JACCARD_THRESHOLD", Num(0.13), false, Mode::Both, Gate::None,
       "Jaccard similarity threshold for duplicate detection"},
      // record_processor
      {"record_processor", "record_processor_enable", "record_processor.enable_processor", "recordProcessor.enabled", "RECORD_PROCESSOR_ENABLE", Bool(true), true, Mode::Both, Gate::None,
       "Record processor: enable processor"},
      {"record_processor", "record_processor_batch_size", "record_processor.batch_size", "recordProcessor.batchSize", "RECORD_PROCESSOR_BATCH_SIZE", Num(100), false, Mode::Both, Gate::None,
       "Record processor: batch size"},
      {"record_processor", "record_processor_max_records", "record_processor.max_records_in_memory", "recordProcessor.maxRecordsInMemory", "RECORD_PROCESSOR_MAX_RECORDS", Num(10000), false, Mode::Both, Gate::None,
       "Record processor: max records in memory"},
      {"record_processor", "record_processor_api_tap", "record_processor.enable_api_tap", "recordProcessor.enableApiTap", "RECORD_PROCESSOR_API_TAP", Bool(true), true, Mode::Both, Gate::None,
       "Record processor: enable api tap"},
      {"record_processor", "record_processor_minio_s3", "record_processor.enable_minio_s3", "recordProcessor.enableMinioS3", "RECORD_PROCESSOR_MINIO_S3", Bool(true), true, Mode::Both, Gate::None,
       "Record processor: enable minio s3"},
      {"record_processor", "record_processor_streaming_core", "record_processor.enable_streaming_core", "recordProcessor.enableStreamingCore", "RECORD_PROCESSOR_STREAMING_CORE", Bool(true), true, Mode::Both, Gate::None,
       "Record processor: enable streaming core"},
      {"record_processor", "record_processor_skip_invalid", "record_processor.skip_invalid_records", "recordProcessor.skipInvalidRecords", "RECORD_PROCESSOR_SKIP_INVALID", Bool(true), true, Mode::Both, Gate::None,
       "Record processor: skip invalid records"},
      {"record_processor", "record_processor_auto_ids", "record_processor.auto_generate_ids", "recordProcessor.autoGenerateIds", "RECORD_PROCESSOR_AUTO_IDS", Bool(true), true, Mode::Both, Gate::None,
       "Record processor: auto generate ids"},
      {"record_processor", "record_processor_build_number", "record_processor.default_build_number", "recordProcessor.defaultBuildNumber", "RECORD_PROCESSOR_BUILD_NUMBER", Num(1), false, Mode::Both, Gate::None,
       "Record processor: default build number"},
      {"record_processor", "record_processor_debug", "record_processor.debug", "recordProcessor.debug", "RECORD_PROCESSOR_DEBUG", Bool(false), true, Mode::Both, Gate::None,
       "Record processor: debug"},
      // metadata_enrichment
      {"metadata_enrichment", "metadata_enrichment_enable", "metadata_enrichment.enable_processor", "metadataEnrichment.enabled", "METADATA_ENRICHMENT_ENABLE", Bool(false), true, Mode::Both, Gate::None,
       "Metadata enrichment: enable processor"},
      {"metadata_enrichment", "metadata_enrichment_api_endpoint", "metadata_enrichment.api_endpoint", "metadataEnrichment.apiEndpoint", "METADATA_ENRICHMENT_API_ENDPOINT", Str("https://api.quorl.internal/v1/enrich"), false, Mode::Both, Gate::None,
       "Metadata enrichment: api endpoint"},
      {"metadata_enrichment", "metadata_enrichment_api_key", "metadata_enrichment.api_key", "metadataEnrichment.apiKey", "METADATA_ENRICHMENT_API_KEY", Str(""), true, Mode::Both, Gate::None,
       "Metadata enrichment: api key"},
      {"metadata_enrichment", "metadata_enrichment_timeout", "metadata_enrichment.request_timeout_seconds", "metadataEnrichment.requestTimeoutSeconds", "METADATA_ENRICHMENT_TIMEOUT_SECONDS", Num(30), false, Mode::Both, Gate::None,
       "Metadata enrichment: request timeout seconds"},
      {"metadata_enrichment", "metadata_enrichment_max_concurrent", "metadata_enrichment.max_concurrent_requests", "metadataEnrichment.maxConcurrentRequests", "METADATA_ENRICHMENT_MAX_CONCURRENT", Num(10), false, Mode::Both, Gate::None,
       "Metadata enrichment: max concurrent requests"},
      {"metadata_enrichment", "metadata_enrichment_batch_size", "metadata_enrichment.batch_size", "metadataEnrichment.batchSize", "METADATA_ENRICHMENT_BATCH_SIZE", Num(50), false, Mode::Both, Gate::None,
       "Metadata enrichment: batch size"},
      {"metadata_enrichment", "metadata_enrichment_enable_caching", "metadata_enrichment.enable_caching", "metadataEnrichment.enableCaching", "METADATA_ENRICHMENT_ENABLE_CACHING", Bool(true), true, Mode::Both, Gate::None,
       "Metadata enrichment: enable caching"},
      {"metadata_enrichment", "metadata_enrichment_cache_ttl", "metadata_enrichment.cache_ttl_seconds", "metadataEnrichment.cacheTtlSeconds", "METADATA_ENRICHMENT_CACHE_TTL_SECONDS", Num(3600), false, Mode::Both, Gate::None,
       "Metadata enrichment: cache ttl seconds"},
      {"metadata_enrichment", "metadata_enrichment_max_cache_size", "metadata_enrichment.max_cache_size", "metadataEnrichment.maxCacheSize", "METADATA_ENRICHMENT_MAX_CACHE_SIZE", Num(10000), false, Mode::Both, Gate::None,
       "Metadata enrichment: max cache size"},
      {"metadata_enrichment", "metadata_enrichment_worker_threads", "metadata_enrichment.worker_threads", "metadataEnrichment.workerThreads", "METADATA_ENRICHMENT_WORKER_THREADS", Num(4), false, Mode::Both, Gate::None,
       "Metadata enrichment: worker threads"},
      {"metadata_enrichment", "metadata_enrichment_debug", "metadata_enrichment.debug", "metadataEnrichment.debug", "METADATA_ENRICHMENT_DEBUG", Bool(false), true, Mode::Both, Gate::None,
       "Metadata enrichment: debug"},
      {"metadata_enrichment", "metadata_enrichment_min_confidence", "metadata_enrichment.min_confidence_threshold", "metadataEnrichment.minConfidenceThreshold", "METADATA_ENRICHMENT_MIN_CONFIDENCE", Num(0.7), false, Mode::Both, Gate::None,
       "Metadata enrichment: min confidence threshold"},
      {"metadata_enrichment", "metadata_enrichment_max_retries", "metadata_enrichment.max_retry_attempts", "metadataEnrichment.maxRetryAttempts", "METADATA_ENRICHMENT_MAX_RETRY_ATTEMPTS", Num(3), false, Mode::Both, Gate::None,
       "Metadata enrichment: max retry attempts"},
      {"metadata_enrichment", "metadata_enrichment_retry_backoff", "metadata_enrichment.retry_backoff_ms", "metadataEnrichment.retryBackoffMs", "METADATA_ENRICHMENT_RETRY_BACKOFF_MS", Num(1000), false, Mode::Both, Gate::None,
       "Metadata enrichment: retry backoff ms"},
      {"metadata_enrichment", "metadata_enrichment_fail_on_error", "metadata_enrichment.fail_on_enrichment_error", "metadataEnrichment.failOnEnrichmentError", "METADATA_ENRICHMENT_FAIL_ON_ERROR", Bool(false), true, Mode::Both, Gate::None,
       "Metadata enrichment: fail on enrichment error"},
      {"metadata_enrichment", "metadata_enrichment_output_dir", "metadata_enrichment.output_directory", "metadataEnrichment.outputDirectory", "METADATA_ENRICHMENT_OUTPUT_DIR", Str("./output/metadata_enrichment"), false, Mode::Both, Gate::None,
       "Metadata enrichment: output directory"},
      {"metadata_enrichment", "metadata_enrichment_temp_dir", "metadata_enrichment.temp_directory", "metadataEnrichment.tempDirectory", "METADATA_ENRICHMENT_TEMP_DIR", Str("/tmp/metadata_enrichment"), false, Mode::Both, Gate::None,
       "Metadata enrichment: temp directory"},
      // api
      {"api", "base_url", "api.base_url", "quorl_host", "VYR_QUORL_HOST", Str(""), true, Mode::Both, Gate::None,
       "Quorl API base URL (External Deployment Mode only)"},
      {"api", "config", "api.endpoints.config", "vyr_genai_lib.api.endpoints.config", "QUORL_API_CONFIG_ENDPOINT", Str("/v1/config"), false, Mode::External, Gate::ConfigRow,
       "API endpoint for configuration (External Deployment Mode)"},
      {"api", "config", "api.endpoints.config", "", "VYR_CONFIG_FILE", Str(""), false, Mode::Internal, Gate::ConfigRow,
       "Configuration file path (internal deployment mode): usually a file of the internal configuration service or an object in an S3 bucket"},
      {"api", "graph_query_internal", "api.endpoints.graph_query", "vyr_genai_lib.api.endpoints.graph_query", nullptr, Str(""), true, Mode::Both, Gate::None,
       "Internal mode graph query endpoint (direct path)"},
      {"api", "graph_query_external", "api.endpoints.graph_query", "vyr_genai_lib.api.endpoints.graph_query", nullptr, Str("/v1/graph/query"), false, Mode::Both, Gate::None,
       "External mode graph query endpoint (relative path)"},
      {"api", "s3_event_queue_internal", "api.endpoints.s3_event_queue", "Dependencies.message-queue.queues.S3eventQueue", nullptr, Str("vyr-s3event-q"), true, Mode::Internal, Gate::Endpoints,
       "S3 Event Queue NAME via deps.message-queue.useTarget (Internal Mode)"},
      {"api", "api_event_queue_internal", "api.endpoints.api_event_queue", "Dependencies.message-queue.queues.APIshdwQueue", nullptr, Str("vyr-apishdw-q"), true, Mode::Internal, Gate::Endpoints,
       "API Event Queue via deps.message-queue.useTarget (Internal Mode)"},
      {"api", "storage_internal", "api.endpoints.storage", "Dependencies.shared-storage.targets.{Dependencies.shared-storage.useTarget}.host_full", nullptr, Str(""), false, Mode::Internal, Gate::Endpoints,
       "Storage endpoint via deps.shared-storage.useTarget (Internal Mode)"},
      {"api", "logs", "api.endpoints.logs", "internal.api.endpoints.logs", nullptr, Str(""), true, Mode::Internal, Gate::Endpoints,
       "Not available in Internal Deployment Mode"},
      {"api", "opensearch_internal", "api.endpoints.opensearch", "Dependencies.elastic-search.targets.{Dependencies.elastic-search.useTarget}", nullptr, Str(""), true, Mode::Internal, Gate::Endpoints,
       "OpenSearch endpoint via deps.elastic-search.useTarget (Internal Mode)"},
      {"api", "s3_event_queue_external", "api.endpoints.s3_event_queue", "vyr_genai_lib.api.endpoints.s3_event_queue", nullptr, Str("/v1/queue/vyr-s3event-q"), false, Mode::External, Gate::Endpoints,
       "API endpoint for S3 Event Queue (External Mode)"},
      {"api", "api_event_queue_external", "api.endpoints.api_event_queue", "vyr_genai_lib.api.endpoints.api_event_queue", nullptr, Str("/v1/queue/vyr-apishdw-q"), false, Mode::External, Gate::Endpoints,
       "API Event Queue (External Mode)"},
      {"api", "storage_external", "api.endpoints.storage", "vyr_genai_lib.api.endpoints.storage", "QUORL_API_STORAGE_ENDPOINT", Str("/v1/storage"), false, Mode::External, Gate::Endpoints,
       "Storage endpoint (External Mode)"},
      {"api", "logs", "api.endpoints.logs", "vyr_genai_lib.api.endpoints.logs", "QUORL_API_LOGS_ENDPOINT", Str("/v1/logs"), false, Mode::External, Gate::Endpoints,
       "API endpoint for log operations (External Deployment Mode)"},
      {"api", "opensearch_external", "api.endpoints.opensearch", "vyr_genai_lib.api.endpoints.opensearch", "QUORL_API_OPENSEARCH_ENDPOINT", Str("/v1/opensearch"), false, Mode::External, Gate::Endpoints,
       "API endpoint for OpenSearch operations (External Mode)"},
      {"api", "deployment_id", "api.deployment_id", "internal.deployment_id", "VYR_DEPLOYMENT_ID", Str(""), false, Mode::Internal, Gate::Endpoints,
       "Deployment identifier (Internal Deployment Mode only)"},
      {"api", "timeout_secs", "api.connection.timeout_secs", "vyr_genai_lib.api.connection.timeout_secs", "QUORL_API_TIMEOUT_SECS", Num(10), false, Mode::Both, Gate::None,
       "API request timeout in seconds"},
      {"api", "max_retries", "api.connection.max_retries", "vyr_genai_lib.api.connection.max_retries", "QUORL_API_MAX_RETRIES", Num(10), false, Mode::Both, Gate::None,
       "Maximum number of API request retries"},
      {"api", "max_pool_size", "api.connection.max_pool_size", "vyr_genai_lib.api.connection.max_pool_size", "QUORL_API_MAX_POOL_SIZE", Num(10), false, Mode::Both, Gate::None,
       "Maximum connection pool size"},
      {"api", "gzip_threshold", "api.connection.gzip_threshold", "vyr_genai_lib.api.connection.gzip_threshold", "QUORL_API_GZIP_THRESHOLD", Num(1024), false, Mode::Both, Gate::None,
       "Minimum data size for gzip compression"},
      {"api", "initial_backoff", "api.connection.initial_backoff", "vyr_genai_lib.api.connection.initial_backoff", "QUORL_API_INITIAL_BACKOFF", Num(1), false, Mode::Both, Gate::None,
       "Initial backoff delay for API retries"},
      {"api", "backoff_factor", "api.connection.backoff_factor", "vyr_genai_lib.api.connection.backoff_factor", "QUORL_API_BACKOFF_FACTOR", Num(1.5), false, Mode::Both, Gate::None,
       "Backoff multiplier for API retries"},
      // v2_pipeline
      {"v2_pipeline", "v2_enable", "v2_pipeline.enable", "vyr_genai_lib.v2Pipeline.enable", "V2_PIPELINE_ENABLE", Bool(false), true, Mode::Both, Gate::None,
       "V2 pipeline: enable"},
      {"v2_pipeline", "v2_auto_detect", "v2_pipeline.auto_detect", "vyr_genai_lib.v2Pipeline.autoDetect", "V2_PIPELINE_AUTO_DETECT", Bool(true), true, Mode::Both, Gate::None,
       "V2 pipeline: auto detect"},
      {"v2_pipeline", "v2_threshold_bytes", "v2_pipeline.threshold_bytes", "vyr_genai_lib.v2Pipeline.thresholdBytes", "V2_PIPELINE_THRESHOLD_BYTES", Num(1048576), false, Mode::Both, Gate::None,
       "V2 pipeline: threshold bytes"},
      {"v2_pipeline", "v2_force", "v2_pipeline.force", "vyr_genai_lib.v2Pipeline.force", "V2_PIPELINE_FORCE", Bool(false), true, Mode::Both, Gate::None,
       "V2 pipeline: force"},
      {"v2_pipeline", "v2_compatibility_mode", "v2_pipeline.compatibility_mode", "vyr_genai_lib.v2Pipeline.compatibilityMode", "V2_PIPELINE_COMPATIBILITY_MODE", Bool(false), true, Mode::Both, Gate::None,
       "V2 pipeline: compatibility mode"},
      {"v2_pipeline", "v2_debug", "v2_pipeline.debug", "vyr_genai_lib.v2Pipeline.debug", "V2_PIPELINE_DEBUG", Bool(false), true, Mode::Both, Gate::None,
       "V2 pipeline: debug"},
      // global
      {"global", "global_token", "global.token", "GLOBAL.token", "GLOBAL_TOKEN", Str("⋊⋉"), false, Mode::Both, Gate::None,
       "Token separator for VESK generation"},
      {"global", "global_obj_vers_separator", "global.obj_vers_separator", "GLOBAL.objVersSeperator", "GLOBAL_OBJ_VERS_SEPARATOR", Str("ⓥ"), false, Mode::Both, Gate::None,
       "Object version separator for VESK"},
      {"global", "global_bucket", "global.shared_bucket", "Dependencies.shared-storage.targets.{Dependencies.shared-storage.useTarget}.vyrBucket", "GLOBAL_SHARED_BUCKET", Str("vyr_shared_bucket"), false, Mode::Both, Gate::None,
       "Shared bucket name for all Quorl services to use"},
      {"global", "redaction_strategy", "global.redaction_strategy", "GLOBAL.redactionStrategy", "VYR_REDACTION_STRATEGY", Str("by_nmers"), false, Mode::Both, Gate::None,
       "Redaction strategy: 'by_nmers' (partial), 'by_values' (full), or 'by_keys[(key1,key2),key3]' (key-based)"},
      {"global", "index_b_suffix", "global.filename_suffixes.index_b", "GLOBAL.filenameSuffixes.index_b", "SUFFIX_INDEX_B", Str(".ccqfb"), false, Mode::Both, Gate::None,
       "CQF raw-bytes suffix (also used for combined json+raw)"},
      {"global", "index_k_suffix", "global.filename_suffixes.index_k", "GLOBAL.filenameSuffixes.index_k", "SUFFIX_INDEX_K", Str(".ccqfk"), false, Mode::Both, Gate::None,
       "CQF JSON-values suffix"},
      {"global", "index_rb_suffix", "global.filename_suffixes.index_rb", "GLOBAL.filenameSuffixes.index_rb", "SUFFIX_INDEX_RB", Str(".rbixb"), false, Mode::Both, Gate::None,
       "DAVA raw-bytes suffix (also used for combined json+raw)"},
      {"global", "index_rk_suffix", "global.filename_suffixes.index_rk", "GLOBAL.filenameSuffixes.index_rk", "SUFFIX_INDEX_RK", Str(".rbixk"), false, Mode::Both, Gate::None,
       "DAVA JSON-values suffix"},
      {"global", "suffix_hashes", "global.filename_suffixes.hashes", "GLOBAL.filenameSuffixes.hashes", "SUFFIX_HASHES", Str(".cnmr"), false, Mode::Both, Gate::None,
       "Hash file suffix"},
      // object_sources
      {"object_sources", "object_sources_default_prefix", "object_sources.default_prefix", "Dependencies.shared-storage.prefix", "OBJECT_SOURCES_DEFAULT_PREFIX", Str("vod"), false, Mode::Both, Gate::None,
       "Default prefix for object sources"},
      // event_mapper
      {"event_mapper", "event_mapper_max_batch_size", "event_mapper.max_batch_size", "eventMapper.maxBatchSize", "EVENT_MAPPER_MAX_BATCH_SIZE", Num(1000), false, Mode::Both, Gate::None,
       "Event mapper: max batch size"},
      {"event_mapper", "event_mapper_validation_strict", "event_mapper.validation_strict", "eventMapper.validationStrict", "EVENT_MAPPER_VALIDATION_STRICT", Bool(true), false, Mode::Both, Gate::None,
       "Event mapper: validation strict"},
      {"event_mapper", "event_mapper_generate_r_id", "event_mapper.generate_r_id", "eventMapper.generateRID", "EVENT_MAPPER_GENERATE_R_ID", Bool(true), false, Mode::Both, Gate::None,
       "Event mapper: generate r id"},
      {"event_mapper", "event_mapper_debug", "event_mapper.debug", "eventMapper.debug", "EVENT_MAPPER_DEBUG", Bool(false), false, Mode::Both, Gate::None,
       "Event mapper: debug"},
      // event_mapper_2
      {"event_mapper_2", "event_mapper_2_debug", "event_mapper_2.debug", "eventMapper2.debug", "EVENT_MAPPER_2_DEBUG", Bool(false), false, Mode::Both, Gate::None,
       "Event mapper 2: debug"},
      // event_mapper_3
      {"event_mapper_3", "event_mapper_3_output_format", "event_mapper_3.output_format", "eventMapper3.outputFormat", "EVENT_MAPPER_3_OUTPUT_FORMAT", Str("csv"), false, Mode::Both, Gate::None,
       "Event mapper 3: output format"},
      {"event_mapper_3", "event_mapper_3_csv_delimiter", "event_mapper_3.csv_delimiter", "eventMapper3.csvDelimiter", "EVENT_MAPPER_3_CSV_DELIMITER", Str(","), false, Mode::Both, Gate::None,
       "Event mapper 3: csv delimiter"},
      {"event_mapper_3", "event_mapper_3_neo4j_compliance", "event_mapper_3.neo4j_compliance", "eventMapper3.neo4jCompliance", "EVENT_MAPPER_3_NEO4J_COMPLIANCE", Bool(true), false, Mode::Both, Gate::None,
       "Event mapper 3: neo4j compliance"},
      {"event_mapper_3", "event_mapper_3_output_dir", "event_mapper_3.output_dir", "eventMapper3.outputDir", "EVENT_MAPPER_3_OUTPUT_DIR", Str("output"), false, Mode::Both, Gate::None,
       "Event mapper 3: output dir"},
      // version_tracker
      {"version_tracker", "version_tracker_max_versions", "version_tracker.max_versions_per_object", "versionTracker.maxVersionsPerObject", "VERSION_TRACKER_MAX_VERSIONS", Num(10), false, Mode::Both, Gate::None,
       "Version tracker: max versions per object"},
      {"version_tracker", "version_tracker_prune_old", "version_tracker.prune_old_versions", "versionTracker.pruneOldVersions", "VERSION_TRACKER_PRUNE_OLD", Bool(true), false, Mode::Both, Gate::None,
       "Version tracker: prune old versions"},
      {"version_tracker", "version_tracker_track_checksums", "version_tracker.track_checksums", "versionTracker.trackChecksums", "VERSION_TRACKER_TRACK_CHECKSUMS", Bool(true), false, Mode::Both, Gate::None,
       "Version tracker: track checksums"},
      {"version_tracker", "version_tracker_debug", "version_tracker.debug", "versionTracker.debug", "VERSION_TRACKER_DEBUG", Bool(false), false, Mode::Both, Gate::None,
       "Version tracker: debug"},
      // s3_scanner
      {"s3_scanner", "s3_scanner_file_prefix", "s3_scanner.file_prefix", "S3_Scanner.filePrefix", "S3_SCANNER_FILE_PREFIX", Str("S3SC"), false, Mode::Both, Gate::None,
       "S3 scanner: file prefix"},
      // link_data
      {"link_data", "link_data_min_build_cqfs", "link_data.min_build_cqfs", "linkData.minBuildCqfs", "LINK_DATA_MIN_BUILD_CQFS", Num(5), false, Mode::Both, Gate::None,
       "Link data: min build cqfs"},
      {"link_data", "link_data_min_nmer_matches", "link_data.min_nmer_matches", "linkData.minNmerMatches", "LINK_DATA_MIN_NMER_MATCHES", Num(1), false, Mode::Both, Gate::None,
       "Link data: min nmer matches"},
      {"link_data", "link_data_file_prefix", "link_data.file_prefix", "linkData.filePrefix", "LINK_DATA_FILE_PREFIX", Str("LNKD"), false, Mode::Both, Gate::None,
       "Link data: file prefix"},
      {"link_data", "link_data_use_eqclass_categories", "link_data.use_eqclass_categories", "linkData.useEqclassCategories", "LINK_DATA_USE_EQCLASS_CATEGORIES", Bool(false), true, Mode::Both, Gate::None,
       "Link data: use eqclass categories"},
      {"link_data", "link_data_keep_above_score", "link_data.keep_above_score", "linkData.keepAboveScore", "LINK_DATA_KEEP_ABOVE_SCORE", Num(0), false, Mode::Both, Gate::None,
       "Link data: keep above score"},
      {"link_data", "link_data_quotient_bits", "link_data.quotient_bits", "linkData.quotientBits", "LINK_DATA_QUOTIENT_BITS", Num(20), false, Mode::Both, Gate::None,
       "Link data: quotient bits"},
      {"link_data", "link_data_num_threads", "link_data.num_threads", "linkData.numThreads", "LINK_DATA_NUM_THREADS", Num(4), false, Mode::Both, Gate::None,
       "Link data: num threads"},
      {"link_data", "link_data_enable", "link_data.enable_processor", "linkData.enable", "LINK_DATA_ENABLE", Bool(false), false, Mode::Both, Gate::None,
       "Link data: enable processor"},
      {"link_data", "link_data_scale", "link_data.scale", "linkData.scale", "LINK_DATA_SCALE", Num(1000), false, Mode::Both, Gate::None,
       "Link data: scale"},
      {"link_data", "link_data_min_nmer_threshold", "link_data.min_nmer_threshold", "linkData.minNmerThreshold", "LINK_DATA_MIN_NMER_THRESHOLD", Num(1), false, Mode::Both, Gate::None,
       "Link data: min nmer threshold"},
      {"link_data", "link_data_edge_prefix", "link_data.edge_prefix", "linkData.edgePrefix", "LINK_DATA_EDGE_PREFIX", Str("LNKD"), false, Mode::Both, Gate::None,
       "Link data: edge prefix"},
      {"link_data", "link_data_batch_size", "link_data.batch_size", "linkData.batchSize", "LINK_DATA_BATCH_SIZE", Num(10000), false, Mode::Both, Gate::None,
       "Link data: batch size"},
      {"link_data", "link_data_flush_eqclass_dist", "link_data.flush_eqclass_dist", "linkData.flushEqclassDist", "LINK_DATA_FLUSH_EQCLASS_DIST", Bool(true), true, Mode::Both, Gate::None,
       "Link data: flush eqclass dist"},
      {"link_data", "link_data_max_relationships_per_record", "link_data.max_relationships_per_record", "linkData.maxRelationshipsPerRecord", "LINK_DATA_MAX_RELATIONSHIPS", Num(100), false, Mode::Both, Gate::None,
       "Link data: max relationships per record"},
      {"link_data", "link_data_output_directory", "link_data.output_directory", "linkData.outputDirectory", "LINK_DATA_OUTPUT_DIR", Str("./output/link_data"), false, Mode::Both, Gate::None,
       "Link data: output directory"},
      {"link_data", "link_data_temp_directory", "link_data.temp_directory", "linkData.tempDirectory", "LINK_DATA_TEMP_DIR", Str("/tmp/link_data"), false, Mode::Both, Gate::None,
       "Link data: temp directory"},
      {"link_data", "link_data_cqf_file_suffix", "link_data.file_suffix", "GLOBAL.filenameSuffixes.index", "CQF_FILE_SUFFIX", Str(".ccqf"), false, Mode::Both, Gate::None,
       "Link data: file suffix"},
      {"link_data", "link_data_debug", "link_data.debug", "linkData.debug", "LINK_DATA_DEBUG", Bool(false), true, Mode::Both, Gate::None,
       "Link data: debug"},
      {"link_data", "link_data_workspace_dir", "link_data.workspace_dir", "linkData.workspaceDir", "LINK_DATA_WORKSPACE_DIR", Str("/data/intersector/workspace"), false, Mode::Both, Gate::None,
       "Link data: workspace dir"},
      {"link_data", "link_data_builds_dir", "link_data.builds_dir", "linkData.buildsDir", "LINK_DATA_BUILDS_DIR", Str("/data/intersector/builds"), false, Mode::Both, Gate::None,
       "Link data: builds dir"},
      {"link_data", "link_data_current_dir", "link_data.current_dir", "linkData.currentDir", "LINK_DATA_CURRENT_DIR", Str("/data/intersector/current"), false, Mode::Both, Gate::None,
       "Link data: current dir"},
      {"link_data", "link_data_max_build_versions", "link_data.max_build_versions", "linkData.maxBuildVersions", "LINK_DATA_MAX_BUILD_VERSIONS", Num(10), false, Mode::Both, Gate::None,
       "Link data: max build versions"},
      {"link_data", "link_data_min_retention_hours", "link_data.min_retention_hours", "linkData.minRetentionHours", "LINK_DATA_MIN_RETENTION_HOURS", Num(1), false, Mode::Both, Gate::None,
       "Link data: min retention hours"},
      // graph_builder
      {"graph_builder", "graph_builder_enable", "graph_builder.enable_processor", "graphBuilder.enable", "GRAPH_BUILDER_ENABLE", Bool(true), false, Mode::Both, Gate::None,
       "Graph builder: enable processor"},
      {"graph_builder", "graph_builder_csv_output_dir", "graph_builder.csv_output_dir", "graphBuilder.csvOutputDir", "GRAPH_BUILDER_CSV_OUTPUT_DIR", Str("./output/neo4j_csv"), false, Mode::Both, Gate::None,
       "Graph builder: csv output dir"},
      {"graph_builder", "graph_builder_node_id_space", "graph_builder.node_id_space", "graphBuilder.nodeIdSpace", "GRAPH_BUILDER_NODE_ID_SPACE", Str("standalone"), false, Mode::Both, Gate::None,
       "Graph builder: node id space"},
      {"graph_builder", "graph_builder_batch_size", "graph_builder.batch_size", "graphBuilder.batchSize", "GRAPH_BUILDER_BATCH_SIZE", Num(10000), false, Mode::Both, Gate::None,
       "Graph builder: batch size"},
      {"graph_builder", "graph_builder_enable_compression", "graph_builder.enable_compression", "graphBuilder.enableCompression", "GRAPH_BUILDER_ENABLE_COMPRESSION", Bool(false), true, Mode::Both, Gate::None,
       "Graph builder: enable compression"},
      {"graph_builder", "graph_builder_database_name", "graph_builder.neo4j_database_name", "Dependencies.neo4j.targets.{Dependencies.neo4j.useTarget}.database", "GRAPH_BUILDER_NEO4J_DATABASE", Str("standalone"), false, Mode::Both, Gate::None,
       "Graph builder: neo4j database name"},
      {"graph_builder", "graph_builder_neo4j_home", "graph_builder.neo4j_home", "graphBuilder.neo4j.home", "GRAPH_BUILDER_NEO4J_HOME", Str("/var/lib/neo4j"), false, Mode::Both, Gate::None,
       "Graph builder: neo4j home"},
      {"graph_builder", "graph_builder_debug", "graph_builder.debug", "graphBuilder.debug", "GRAPH_BUILDER_DEBUG", Bool(false), true, Mode::Both, Gate::None,
       "Graph builder: debug"},
      // graph_analyzer
      {"graph_analyzer", "graph_analyzer_enable", "graph_analyzer.enable_processor", "graphAnalyzer.enable", "GRAPH_ANALYZER_ENABLE", Bool(true), false, Mode::Both, Gate::None,
       "Graph analyzer: enable processor"},
      {"graph_analyzer", "graph_analyzer_neo4j_uri", "graph_analyzer.neo4j_uri", "Dependencies.neo4j.targets.{Dependencies.neo4j.useTarget}.url", "GRAPH_ANALYZER_NEO4J_URI", Str("bolt://localhost:7687"), false, Mode::Both, Gate::Neo4jDescription,
       "Graph analyzer: neo4j uri",
       "Graph analyzer: neo4j uri (from Dependencies.neo4j)"},
      {"graph_analyzer", "graph_analyzer_neo4j_user", "graph_analyzer.neo4j_user", "Dependencies.neo4j.targets.{Dependencies.neo4j.useTarget}.accessKey", "GRAPH_ANALYZER_NEO4J_USER", Str("neo4j"), false, Mode::Both, Gate::Neo4jDescription,
       "Graph analyzer: neo4j user",
       "Graph analyzer: neo4j user (from Dependencies.neo4j)"},
      {"graph_analyzer", "graph_analyzer_neo4j_password", "graph_analyzer.neo4j_password", "Dependencies.neo4j.targets.{Dependencies.neo4j.useTarget}.secretKey", "GRAPH_ANALYZER_NEO4J_PASSWORD", Str(""), true, Mode::Both, Gate::Neo4jDescription,
       "Graph analyzer: neo4j password",
       "Graph analyzer: neo4j password (from Dependencies.neo4j)"},
      {"graph_analyzer", "graph_analyzer_neo4j_database", "graph_analyzer.neo4j_database", "Dependencies.neo4j.targets.{Dependencies.neo4j.useTarget}.database", "GRAPH_ANALYZER_NEO4J_DATABASE", Str("neo4j"), true, Mode::Both, Gate::Neo4jDescription,
       "Graph analyzer: neo4j database",
       "Graph analyzer: neo4j database (from Dependencies.neo4j)"},
      {"graph_analyzer", "graph_analyzer_connection_pool_size", "graph_analyzer.connection_pool_size", "Dependencies.neo4j.targets.{Dependencies.neo4j.useTarget}.connectionPoolSize", "GRAPH_ANALYZER_CONNECTION_POOL_SIZE", Num(10), false, Mode::Both, Gate::None,
       "Graph analyzer: connection pool size"},
      {"graph_analyzer", "graph_analyzer_query_timeout", "graph_analyzer.query_timeout_secs", "Dependencies.neo4j.targets.{Dependencies.neo4j.useTarget}.queryTimeoutSecs", "GRAPH_ANALYZER_QUERY_TIMEOUT", Num(300), false, Mode::Both, Gate::None,
       "Graph analyzer: query timeout secs"},
      {"graph_analyzer", "graph_analyzer_enable_auth_analysis", "graph_analyzer.enable_auth_analysis", "Auth_Analyzer.enableAuthAnalysis", "GRAPH_ANALYZER_ENABLE_AUTH", Bool(true), true, Mode::Both, Gate::None,
       "Graph analyzer: enable auth analysis"},
      {"graph_analyzer", "graph_analyzer_enable_data_flow", "graph_analyzer.enable_data_flow_analysis", "Auth_Analyzer.enableDataFlow", "GRAPH_ANALYZER_ENABLE_DATA_FLOW", Bool(true), true, Mode::Both, Gate::None,
       "Graph analyzer: enable data flow analysis"},
      {"graph_analyzer", "graph_analyzer_max_path_length", "graph_analyzer.max_path_length", "Auth_Analyzer.maxPathLength", "GRAPH_ANALYZER_MAX_PATH_LENGTH", Num(10), false, Mode::Both, Gate::None,
       "Graph analyzer: max path length"},
      {"graph_analyzer", "graph_analyzer_debug", "graph_analyzer.debug", "Auth_Analyzer.debug", "GRAPH_ANALYZER_DEBUG", Bool(false), true, Mode::Both, Gate::None,
       "Graph analyzer: debug"},
      {"graph_analyzer", "graph_analyzer_edge_retention_policy", "graph_analyzer.edge_retention_policy", "graphAnalyzer.edgeRetentionPolicy", "EDGE_RETENTION_POLICY", Str("archive"), false, Mode::Both, Gate::None,
       "Graph analyzer: edge retention policy"},
      {"graph_analyzer", "graph_analyzer_edge_archive_ttl_days", "graph_analyzer.edge_archive_ttl_days", "graphAnalyzer.edgeArchiveTtlDays", "EDGE_ARCHIVE_TTL_DAYS", Num(90), false, Mode::Both, Gate::None,
       "Graph analyzer: edge archive ttl days"},
      // content_typer
      {"content_typer", "content_typer_struct_types", "content_typer.struct_types", "GLOBAL.struct_types", nullptr, Arr({"application/json", "*yaml*", "text/xml", "application/xml", "text/html", "application/xhtml+xml"}), true, Mode::Both, Gate::None,
       "MIME types classified as structured data"},
      {"content_typer", "content_typer_script_types", "content_typer.script_types", "GLOBAL.script_types", nullptr, Arr({"application/javascript", "*ecmascript*"}), true, Mode::Both, Gate::None,
       "MIME types classified as script content"},
      {"content_typer", "content_typer_string_types", "content_typer.string_types", "GLOBAL.string_types", nullptr, Arr({"text/plain", "text/csv"}), true, Mode::Both, Gate::None,
       "MIME types classified as string/text content"},
      {"content_typer", "content_typer_media_types", "content_typer.media_types", "GLOBAL.media_types", nullptr, Arr({"image/*", "audio/*", "video/*"}), true, Mode::Both, Gate::None,
       "MIME types classified as binary media"},
      {"content_typer", "content_typer_compressed_types", "content_typer.compressed_types", "GLOBAL.compressed_types", nullptr, Arr({"application/gzip", "application/x-gzip", "application/x-bzip2", "application/x-xz", "application/zstd"}), true, Mode::Both, Gate::None,
       "MIME types that require decompression before classification"},
      {"content_typer", "content_typer_always_check_types", "content_typer.always_check_types", "GLOBAL.alwaysCheckTypes", nullptr, Arr({"application/octet-stream", "binary/octet-stream"}), true, Mode::Both, Gate::None,
       "MIME types that should always be re-detected via magic bytes"},
      {"content_typer", "content_typer_ignore_types", "content_typer.ignore_types", "GLOBAL.ignore_types", nullptr, Arr({"application/x-empty"}), true, Mode::Both, Gate::None,
       "MIME types to skip entirely"},
      {"content_typer", "content_typer_parse_structured", "content_typer.parse_structured", "ContentTyper.parseStructured", "CONTENT_TYPER_PARSE_STRUCTURED", Bool(false), false, Mode::Both, Gate::None,
       "Enable structured data parsing (JSON/XML/YAML) during content classification"},
      {"content_typer", "content_typer_max_unwrap_iterations", "content_typer.max_unwrap_iterations", "ContentTyper.maxUnwrapIterations", "CONTENT_TYPER_MAX_UNWRAP_ITERATIONS", Num(5), false, Mode::Both, Gate::None,
       "Maximum decompression/decode loop iterations (DoS protection)"},
      {"content_typer", "content_typer_max_expansion_ratio", "content_typer.max_expansion_ratio", "ContentTyper.maxExpansionRatio", "CONTENT_TYPER_MAX_EXPANSION_RATIO", Num(100), false, Mode::Both, Gate::None,
       "Maximum decompression expansion ratio (DoS protection)"},
      {"content_typer", "content_typer_max_output_size", "content_typer.max_output_size", "ContentTyper.maxOutputSize", "CONTENT_TYPER_MAX_OUTPUT_SIZE", Num(268435456), false, Mode::Both, Gate::None,
       "Maximum output size in bytes after decompression (DoS protection)"},
      // doc_parser
      {"doc_parser", "doc_parser_full_text_with_titles", "doc_parser.generate_full_text_with_titles", "DocParser.generateFullTextWithTitles", "VYR_DOC_PARSER_FULL_TEXT_WITH_TITLES", Bool(true), true, Mode::Both, Gate::None,
       "Generate full_text_with_titles on DocumentTree output"},
      {"doc_parser", "doc_parser_full_text_without_titles", "doc_parser.generate_full_text_without_titles", "DocParser.generateFullTextWithoutTitles", "VYR_DOC_PARSER_FULL_TEXT_WITHOUT_TITLES", Bool(true), true, Mode::Both, Gate::None,
       "Generate full_text_without_titles on DocumentTree output"},
      {"doc_parser", "doc_parser_profile", "doc_parser.parser_profile", "GLOBAL.pipelineMode.docParserProfile", "VYR_DOC_PARSER_PROFILE", Str("docling"), false, Mode::Both, Gate::None,
       "Document parser backend: docling, pymupdf, pdfplumber, spacy_layout, mineru"},
      {"doc_parser", "doc_parser_hf_home", "doc_parser.hf_home", "GLOBAL.localPrefix", "HF_HOME", Str("/var/tmp/huggingface"), true, Mode::Both, Gate::None,
       "HuggingFace model cache directory. Defaults to {localPrefix}/huggingface"},
      // coordinator
      {"coordinator", "coordinator_dedup_ttl_seconds", "coordinator.dedup_ttl_seconds", "coordinator.dedupTtlSeconds", "COORDINATOR_DEDUP_TTL_SECONDS", Num(600), false, Mode::Both, Gate::None,
       "Coordinator: dedup ttl seconds"},
      {"coordinator", "coordinator_enrichment_timeout_seconds", "coordinator.enrichment_timeout_seconds", "coordinator.enrichmentTimeoutSeconds", "COORDINATOR_ENRICHMENT_TIMEOUT_SECONDS", Num(30), false, Mode::Both, Gate::None,
       "Coordinator: enrichment timeout seconds"},
      {"coordinator", "coordinator_consumer_batch_size", "coordinator.consumer_batch_size", "coordinator.consumerBatchSize", "COORDINATOR_CONSUMER_BATCH_SIZE", Num(10), false, Mode::Both, Gate::None,
       "Coordinator: consumer batch size"},
      {"coordinator", "coordinator_consumer_poll_timeout_ms", "coordinator.consumer_poll_timeout_ms", "coordinator.consumerPollTimeoutMs", "COORDINATOR_CONSUMER_POLL_TIMEOUT_MS", Num(1000), false, Mode::Both, Gate::None,
       "Coordinator: consumer poll timeout ms"},
      {"coordinator", "coordinator_opensearch_endpoint", "coordinator.opensearch_endpoint", "coordinator.opensearchEndpoint", "COORDINATOR_OPENSEARCH_ENDPOINT", Str("http://localhost:9200"), false, Mode::Both, Gate::None,
       "Coordinator: opensearch endpoint"},
      {"coordinator", "coordinator_opensearch_index_prefix", "coordinator.opensearch_index_prefix", "coordinator.opensearchIndexPrefix", "COORDINATOR_OPENSEARCH_INDEX_PREFIX", Str("vyr_"), false, Mode::Both, Gate::None,
       "Coordinator: opensearch index prefix"},
      {"coordinator", "coordinator_opensearch_bulk_size", "coordinator.opensearch_bulk_size", "coordinator.opensearchBulkSize", "COORDINATOR_OPENSEARCH_BULK_SIZE", Num(100), false, Mode::Both, Gate::None,
       "Coordinator: opensearch bulk size"},
      {"coordinator", "coordinator_neo4j_uri", "coordinator.neo4j_uri", "coordinator.neo4j.uri", "COORDINATOR_NEO4J_URI", Str(""), true, Mode::Both, Gate::None,
       "Coordinator: neo4j uri"},
  };
  // The reference stays valid until static objects are destroyed at exit, so callers can hold it
  // without copying the table. Being const, it keeps one build from altering the rows that the
  // next one starts from.
  return table;
}

}  // namespace

// Walks the table once and returns a fresh registry. If all gates read external, the seven
// Internal rows are left out; if all read internal, the six External rows are, so an internal
// registry is one entry longer. The environment is consulted for the deployment mode only. The
// variables named by the rows are recorded, not read as values, so the registry holds defaults and
// not the effective configuration. A later call reads the mode again and may select other rows.
ConfigRegistry build_config_registry() {
  ConfigRegistry registry;
  // Reserving for the whole table overshoots by the six or seven rows that the mode filters out,
  // but it spares the loop any reallocation and the moving of parameters that comes with it.
  registry.parameters.reserve(rows().size());
  // One slot for each Gate enumerator, indexed by its numeric value. Slot 0, for None, stays empty
  // because ungated rows don't look here. A further gate needs a larger array, or the index
  // computed below would run past its end. The optional separates "not read yet" from "read, and
  // external", which a plain bool couldn't do. Being local, the slots last for one build.
  std::optional<bool> internal[4];
  // Goes in table order, which becomes registration order. Binding by reference avoids copying the
  // default of each row, which may be a string or a whole list, before it is known whether the row
  // is kept.
  for (const Row& row : rows()) {
    // Set anew for each row, so the mode of a gated row can't carry over to the next one. For an
    // ungated row it stays false whatever the deployment is, so false here means "treat as
    // external" and not "known to be external".
    bool is_internal = false;
    // Ungated rows don't trigger a look at the environment. The readings take place at the first
    // api config row, at s3_event_queue_internal and at graph_analyzer_neo4j_uri, which makes
    // three calls of is_internal_deployment in a build, one for each gate. They could differ if
    // the environment changed during the loop.
    if (row.gate != Gate::None) {
      // Must be a reference, so that the reading made below is stored in the array and found by
      // later rows of the same gate. A copy would be lost at the end of the iteration, and the
      // mode would be read again for each gated row.
      auto& mode = internal[static_cast<int>(row.gate)];
      // The test asks whether the slot is empty, not whether the stored mode is false. An external
      // reading is kept as a filled optional that holds false, so the remaining rows of the gate
      // reuse it without another call.
      if (!mode) mode = is_internal_deployment();
      // The slot is filled at this point in either case, so dereferencing it is valid. The star
      // takes the stored mode; asking only whether the optional has a value would give true for
      // external deployments too.
      is_internal = *mode;
    }
    // Drops a row that belongs to the other mode. With an internal reading, storage_external stops
    // at the first condition and storage_internal passes both; with an external reading it is the
    // reverse. The skip comes before anything is built, so a dropped row leaves no entry and uses
    // up no position, and from the first dropped row on, positions in the registry no longer match
    // row numbers in the table.
    if ((row.mode == Mode::External && is_internal) || (row.mode == Mode::Internal && !is_internal)) continue;
    // Internal wording needs both an internal reading and a text to use. graph_analyzer_neo4j_uri
    // then gets the version ending in "(from Dependencies.neo4j)", and the shorter one in external
    // mode. An internal row without such a text, like deployment_id, falls back to the general
    // description, so no null pointer is passed on.
    const char* description =
        is_internal && row.internal_description != nullptr ? row.internal_description : row.description;
    // A new object for each row, so a member that isn't assigned below keeps its initial state and
    // nothing is left over from the previous parameter. This matters for env_var, which is set
    // only under a condition.
    ConfigParameter p;
    // Copies the value with its string or list, so the parameter owns its default and can be
    // changed without touching the table. The rows are shared by later builds, which would find
    // emptied defaults if the values were moved out instead.
    p.default_value = row.default_value;
    // Needed before register_parameter is called, since the index entry is made under this name.
    // Changing param_name after registration would leave the index with the old one.
    p.param_name = row.name;
    p.legacy_key = row.legacy_key;
    p.canonical_key = row.canonical_key;
    // Uses the text chosen above and not row.description, or the internal wording would be lost.
    p.description = description;
    p.section = row.section;
    // A null pointer marks a row without a variable, and building a std::string from one is
    // undefined behaviour, so the assignment is skipped. For obo.gzip_threshold, for example,
    // env_var stays as ConfigParameter initialises it.
    if (row.env_var) p.env_var = row.env_var;
    p.empty_ok = row.empty_ok;
    // The parameter is given away here and not used again in this iteration. Registering through
    // this call, and not by pushing to the vector directly, is what keeps the vector and the index
    // in step.
    register_parameter(registry, std::move(p));
  }
  // The caller gets a registry of its own. Its strings and values are copies, so adding to it or
  // changing it affects neither the static table nor a registry built before or after.
  return registry;
}

}  // namespace vz::config
