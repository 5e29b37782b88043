#include "config/loader.h"

#include "config_log_capture.h"

#include <gtest/gtest.h>

using namespace vz::config;
using nlohmann::json;
using vz::config::testing::LogCapture;

namespace {

class Apply : public ::testing::Test {
 protected:
  ProcessorConfig config = assemble_default_config();
  void apply(std::string_view key, const json& value) { ASSERT_TRUE(apply_config_values(config, key, value)); }
};

TEST_F(Apply, MinObjectLengthSetsAllThreeFields) {
  apply("min_object_length", 128);
  EXPECT_EQ(config.min_object_length, 128u);
  EXPECT_EQ(config.chunker.min_object_length, 128u);
  EXPECT_EQ(config.json.min_object_length, 128u);
  apply("chunker.min_object_length", 7);
  EXPECT_EQ(config.chunker.min_object_length, 128u);
  EXPECT_EQ(config.unclaimed_config.at("chunker.min_object_length"), 7);
}

// Each case applies one value to a fresh default configuration and reads one field back.
struct KindCase {
  const char* key;
  json value;
  std::function<std::string(const ProcessorConfig&)> read;
  std::string expected;
};

std::string show(const Count& v) { return v ? std::to_string(*v) : "none"; }
std::string show(const SmallCount& v) { return v ? std::to_string(*v) : "none"; }
std::string show(const std::optional<int32_t>& v) { return v ? std::to_string(*v) : "none"; }
std::string show(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "none"; }
std::string show(const Flag& v) { return v ? (*v ? "true" : "false") : "none"; }
std::string show(const Text& v) { return v ? "'" + *v + "'" : "none"; }
std::string show(const Real& v) { return v ? fmt::format("{}", *v) : "none"; }
std::string show(uint64_t v) { return std::to_string(v); }
std::string show(const TextList& v) { return v ? fmt::format("[{}]", fmt::join(*v, ",")) : "none"; }

#define READ(expr) [](const ProcessorConfig& c) { return show(c.expr); }

TEST_F(Apply, EveryKindConvertsOrIgnores) {
  const double two64 = 18446744073709551616.0;
  const std::vector<KindCase> cases = {
      {"buffer_size", -5, READ(buffer_size), "0"},
      {"buffer_size", 1.9, READ(buffer_size), "1"},
      {"buffer_size", -0.5, READ(buffer_size), "0"},
      {"buffer_size", 1e30, READ(buffer_size), "18446744073709551615"},
      {"buffer_size", two64 * 0.5, READ(buffer_size), "9223372036854775808"},
      {"buffer_size", "12", READ(buffer_size), "16777216"},
      {"chunker.max_block_size", -5, READ(chunker.max_block_size), "192"},
      {"chunker.max_block_size", 1.9, READ(chunker.max_block_size), "192"},
      {"chunker.max_block_size", 300, READ(chunker.max_block_size), "300"},
      {"chunker.key_bits", (uint64_t{1} << 32) + 32, READ(chunker.key_bits), "32"},
      {"chunker.key_bits", 64, READ(chunker.key_bits), "64"},
      {"cqf.log2_slots", 20, READ(cqf.log2_slots), "20"},
      {"obo.gzip_threshold", 100, READ(obo.gzip_threshold), "256"},
      {"obo.gzip_threshold", 256, READ(obo.gzip_threshold), "256"},
      {"obo.gzip_threshold", 300, READ(obo.gzip_threshold), "300"},
      {"obo.gzip_threshold", 300.5, READ(obo.gzip_threshold), "1024"},
      {"api.connection.gzip_threshold", 100, READ(api.connection.gzip_threshold), "256"},
      {"api.connection.gzip_threshold", 300, READ(api.connection.gzip_threshold), "300"},
      {"api.connection.timeout_secs", 3, READ(api.connection.timeout_secs), "3"},
      {"obo.postgres_port", 5433, READ(obo.postgres_port), "'5433'"},
      {"obo.postgres_port", "6000", READ(obo.postgres_port), "'6000'"},
      {"obo.postgres_port", -1, READ(obo.postgres_port), "'5432'"},
      {"obo.postgres_port", 5433.5, READ(obo.postgres_port), "'5432'"},
      {"sha256.skip_sha_list", true, READ(sha256.skip_sha_list), "false"},
      {"sha256.skip_sha_list", false, READ(sha256.skip_sha_list), "true"},
      {"chunker.no_skip_whitespace", true, READ(chunker.no_skip_whitespace), "false"},
      {"debug_mode", "true", READ(debug_mode), "false"},
      {"debug_mode", true, READ(debug_mode), "true"},
      {"cqf.file_path", "", READ(cqf.file_path), "''"},
      {"cqf.file_path", 5, READ(cqf.file_path), "none"},
      {"api_body.file_suffix", ".b", READ(cqf.api_body_suffix), "'.b'"},
      {"transformer.jaccard_threshold", 1, READ(transformer.jaccard_threshold), "1"},
      {"transformer.jaccard_threshold", "0.5", READ(transformer.jaccard_threshold), "0.13"},
      {"record_processor.default_build_number", -7, READ(record_processor.default_build_number), "-7"},
      {"record_processor.default_build_number", uint64_t{1} << 63, READ(record_processor.default_build_number), "1"},
      {"record_processor.default_build_number", 2.0, READ(record_processor.default_build_number), "1"},
      {"link_data.quotient_bits", (int64_t{1} << 32) + 5, READ(link_data->quotient_bits), "5"},
      {"link_data.quotient_bits", -3, READ(link_data->quotient_bits), "-3"},
      {"link_data.quotient_bits", uint64_t{0xFFFFFFFF}, READ(link_data->quotient_bits), "-1"},
      {"content_typer.max_unwrap_iterations", -4, READ(content_typer.max_unwrap_iterations), "0"},
      {"content_typer.max_unwrap_iterations", 7.9, READ(content_typer.max_unwrap_iterations), "7"},
      {"content_typer.max_unwrap_iterations", 1e12, READ(content_typer.max_unwrap_iterations), "4294967295"},
      {"content_typer.max_unwrap_iterations", (uint64_t{1} << 32) + 3, READ(content_typer.max_unwrap_iterations), "3"},
      {"content_typer.max_output_size", 2.5, READ(content_typer.max_output_size), "2"},
      {"content_typer.media_types", json::array({"image/*", 5, "video/*"}), READ(content_typer.media_types),
       "[image/*,video/*]"},
      {"content_typer.media_types", "image/*", READ(content_typer.media_types), "none"},
      {"doc_parser.hf_home", "/models/huggingface/cache", READ(doc_parser->hf_home), "'/models/huggingface/cache'"},
      {"doc_parser.hf_home", "/models", READ(doc_parser->hf_home), "'/models/huggingface'"},
      {"doc_parser.hf_home", "", READ(doc_parser->hf_home), "'/huggingface'"},
      {"global.bucket", "b1", READ(global->shared_bucket), "'b1'"},
      {"global.global_bucket", "b2", READ(global->shared_bucket), "'b2'"},
      {"global.filename_suffixes.index_rb", ".x", READ(global->filename_suffixes.index_rb), "'.x'"},
      {"api.endpoints.logs", "/l", READ(api.endpoints.logs), "'/l'"},
      {"api.endpoints.opensearch", "/o", READ(api.endpoints.opensearch), "'/v1/opensearch'"},
  };
  for (const auto& c : cases) {
    ProcessorConfig fresh = assemble_default_config();
    ASSERT_TRUE(apply_config_values(fresh, c.key, c.value));
    EXPECT_EQ(c.read(fresh), c.expected) << c.key << " = " << c.value.dump();
  }
}

TEST_F(Apply, KeysOfAbsentSectionsChangeNothing) {
  config.link_data.reset();
  config.global.reset();
  config.doc_parser.reset();
  ProcessorConfig before = config;
  {
    LogCapture capture;
    apply("link_data.batch_size", 5);
    apply("global.token", "t");
    apply("doc_parser.hf_home", "/m");
    apply("global.redaction_strategy", "by_values");
    EXPECT_TRUE(capture.contains("config.global is None when setting redaction_strategy"));
  }
  EXPECT_EQ(config, before);
}

TEST_F(Apply, LastOfTheBucketNamesWins) {
  apply("global.bucket", "b1");
  apply("global.shared_bucket", "b3");
  apply("global.global_bucket", "b2");
  EXPECT_EQ(config.global->shared_bucket, "b2");
}

TEST_F(Apply, ChunkerTypeWarnsForAnythingButAe) {
  LogCapture capture;
  for (const char* ok : {"AE", "ae", " Ae \t"}) apply("chunker.chunker_type", ok);
  apply("chunker.chunker_type", 5);
  EXPECT_TRUE(capture.records().empty());
  apply("chunker.chunker_type", "fastcdc");
  apply("chunker.chunker_type", "");
  EXPECT_EQ(capture.messages_at(vz::log::Level::Warn),
            (std::vector<std::string>{"Unknown chunker type 'fastcdc', using default AE chunker",
                                      "Unknown chunker type '', using default AE chunker"}));
  EXPECT_EQ(config.chunker.chunker_type, ChunkerType::AE);
  EXPECT_FALSE(config.unclaimed_config.contains("chunker.chunker_type"));
}

TEST_F(Apply, RedactionStrategyIsParsedOrFallsBackWithAWarning) {
  LogCapture capture;
  apply("global.redaction_strategy", "by_keys[(a,b),c]");
  EXPECT_EQ(config.global->redaction_strategy,
            RedactionStrategy::by_keys({KeyGroup{{"a", "b"}}, KeyGroup{{"c"}}}));
  EXPECT_TRUE(capture.contains(
      "Successfully parsed redaction strategy: ByKeys([KeyGroup { keys: [\"a\", \"b\"] }, KeyGroup { keys: [\"c\"] }])"));
  apply("global.redaction_strategy", "by_values");
  EXPECT_EQ(config.global->redaction_strategy, RedactionStrategy::by_values());

  capture.clear();
  apply("global.redaction_strategy", "by_keys[(");
  EXPECT_EQ(config.global->redaction_strategy, RedactionStrategy::by_nmers());
  EXPECT_EQ(capture.messages_at(vz::log::Level::Warn),
            std::vector<std::string>{
                "Invalid redaction_strategy 'by_keys[(': Invalid redaction strategy: by_keys[(. Using default (by_nmers)"});
  EXPECT_EQ(capture.messages_at(vz::log::Level::Debug),
            std::vector<std::string>{"Processing redaction_strategy with value: 'by_keys[('"});

  capture.clear();
  config.global->redaction_strategy = RedactionStrategy::by_values();
  apply("global.redaction_strategy", 3);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"redaction_strategy value is not a string: 3"});
  EXPECT_EQ(config.global->redaction_strategy, RedactionStrategy::by_values());
}

TEST_F(Apply, UnknownKeysAreKeptAndReplaced) {
  GraphBuilderConfig before = config.graph_builder;
  apply("graph_builder.batch_size", 5);
  apply("graph_builder.batch_size", 6);
  apply("intersector.include_regions", true);
  EXPECT_EQ(config.graph_builder, before);
  EXPECT_EQ(config.unclaimed_config.at("graph_builder.batch_size"), 6);
  EXPECT_EQ(config.unclaimed_config.at("intersector.include_regions"), true);
  EXPECT_EQ(config.unclaimed_config.size(), 2u);
  // Keys compare byte for byte.
  apply("Buffer_Size", 1);
  EXPECT_EQ(config.buffer_size, 16777216u);
  EXPECT_TRUE(config.unclaimed_config.contains("Buffer_Size"));
}

}  // namespace
