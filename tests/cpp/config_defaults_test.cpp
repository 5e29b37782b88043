#include "config/config.h"

#include "config_log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace vz::config;
using vz::config::testing::LogCapture;

namespace {

const char* const kPostgresVars[] = {"POSTGRES_HOST",     "VYR_POSTGRES_HOST",     "POSTGRES_PORT",
                                     "VYR_POSTGRES_PORT", "POSTGRES_USER",         "VYR_POSTGRES_USER",
                                     "POSTGRES_PASSWORD", "VYR_POSTGRES_PASSWORD", "POSTGRES_DATABASE",
                                     "VYR_POSTGRES_DATABASE"};

class Defaults : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kPostgresVars) unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : kPostgresVars) unsetenv(v);
  }
};

TEST_F(Defaults, BuiltInDefaultLogsEverySectionInOrder) {
  LogCapture capture;
  ProcessorConfig config = build_default_processor_config();
  std::vector<std::string> expected = {
      "Setting default Sha256Config:",
      "  include_chunk_size: Some(false)",
      "  skip_sha_list: Some(false)",
      "  null_msg_sha256s: Some([])",
      "Setting default JsonConfig:",
      "  max_buffer_size: Some(16777216)",
      "  min_object_length: Some(64)",
      "  parse_nested: Some(true)",
      "  enable_json: Some(true)",
      "Setting default ChunkerConfig:",
      "  chunker_type: AE",
      "  min_object_length: Some(64)",
      "  max_block_size: Some(192)",
      "  min_block_size: Some(64)",
      "  avg_block_size: Some(128)",
      "  no_skip_whitespace: Some(false)",
      "  key_bits: Some(32)",
      "  ae_window: Some(64)",
      "Setting default OboConfig:",
      "  postgres_host: None",
      "  postgres_port: Some(\"5432\")",
      "  postgres_user: Some(\"" + *config.obo.postgres_user + "\")",
      "  postgres_password: Some(\"****\")",
      "  postgres_database: Some(\"obo_db\")",
      "  max_wait_seconds: Some(30)",
      "  poll_seconds: Some(5)",
      "  enable_obo: Some(false)",
      "Setting default CqfConfig:",
      "  enable_cqf: Some(true) (always true when rkcqf feature compiled in)",
      "  push_cqf: Some(false)",
      "  enable_throm: Some(false)",
      "  file_path: None",
      "  file_suffix: Some(\".ccqfb\")",
      "  key_bits: Some(32)",
      "  value_bits: Some(12)",
      "  log2_slots: Some(12)",
      "  debug: Some(false)",
      "  auto_resize_cqf: Some(true)",
      "Setting default TransformerConfig:",
      "  cos_similarity_threshold: Some(0.48)",
      "  append_metadata: Some(false)",
      "  redact_junk: Some(false)",
      "  redact_dupes: Some(false)",
      "  jaccard_threshold: Some(0.13)",
      "Setting default GraphBuilderConfig:",
      "  enable_processor: Some(false)",
      "  csv_output_dir: Some(\"./output/neo4j_csv\")",
      "  batch_size: Some(10000)",
      "Setting default GraphAnalyzerConfig:",
      "  enable_processor: Some(false)",
      "  neo4j_uri: Some(\"bolt://localhost:7687\")",
      "  connection_pool_size: Some(10)",
      "Setting default ProcessorConfig:",
      "  buffer_size: Some(16777216)",
      "  debug_mode: Some(false)",
      "  max_chunk_size: Some(4096)",
      "  min_object_length: Some(64)",
  };
  EXPECT_EQ(capture.messages(), expected);
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.target, "voroved::config");
    EXPECT_EQ(r.level, vz::log::Level::Debug);
  }
}

TEST_F(Defaults, SectionDefaultsAreNotTheRegistryNumbers) {
  ProcessorConfig c = assemble_default_config();
  EXPECT_EQ(c.max_chunk_size, 4096u);
  EXPECT_EQ(c.chunker.max_block_size, 192u);
  EXPECT_EQ(c.chunker.avg_block_size, 128u);
  EXPECT_EQ(c.chunker.key_bits, 32u);
  EXPECT_EQ(c.obo.gzip_threshold, 1024u);
  EXPECT_EQ(c.transformer.append_metadata, false);
  EXPECT_EQ(c.sha256.skip_sha_list, false);
  EXPECT_EQ(c.cqf.enable_cqf, true);
  EXPECT_EQ(c.cqf.file_suffix, ".ccqfb");
  ASSERT_TRUE(c.link_data);
  EXPECT_EQ(c.link_data->file_suffix, ".ccqfb");
  ASSERT_TRUE(c.global);
  EXPECT_EQ(c.global->shared_bucket, "vyr-mvp-master");
  EXPECT_EQ(c.global->token, "\u22CA\u22C9");
  EXPECT_EQ(c.global->redaction_strategy, RedactionStrategy::by_nmers());
  EXPECT_EQ(c.global->filename_suffixes, FilenameSuffixes{});
  EXPECT_FALSE(c.graph_builder.enable_processor.value());
  EXPECT_FALSE(c.graph_analyzer.enable_processor.value());
  ASSERT_TRUE(c.doc_parser);
  EXPECT_FALSE(c.doc_parser->hf_home);
  EXPECT_TRUE(c.dava.enabled);
  EXPECT_FALSE(c.dava.file_path);
  EXPECT_EQ(c.api, ApiConfig{});
  EXPECT_EQ(c.api.endpoints.s3_event_queue, "/v1/queue");
  EXPECT_EQ(c.content_typer, ContentTyperSettings{});
  EXPECT_TRUE(c.unclaimed_config.empty());
  EXPECT_EQ(c.obo.postgres_port, "5432");
  EXPECT_EQ(c.obo.postgres_database, "obo_db");
  EXPECT_EQ(c.obo.max_wait_seconds, 30u);
  EXPECT_EQ(c.obo.poll_seconds, 5u);
  EXPECT_EQ(c.obo.max_pool_size, 10u);
  EXPECT_EQ(c.obo.enable_obo, false);
  ASSERT_TRUE(c.obo.postgres_password);
  EXPECT_EQ(c.obo.postgres_password->size(), 8u);
  EXPECT_EQ(c.graph_analyzer.neo4j_user->size(), 5u);
}

TEST_F(Defaults, PostgresVariablesTakeTheFirstOfEachPair) {
  EXPECT_FALSE(default_obo_config().postgres_host);
  setenv("VYR_POSTGRES_HOST", "second", 1);
  EXPECT_EQ(default_obo_config().postgres_host, "second");
  setenv("POSTGRES_HOST", "first", 1);
  EXPECT_EQ(default_obo_config().postgres_host, "first");
  // A value that is not valid UTF-8 counts as unset.
  setenv("POSTGRES_HOST", "\xff\xfe", 1);
  EXPECT_EQ(default_obo_config().postgres_host, "second");
  setenv("POSTGRES_PORT", "6543", 1);
  setenv("VYR_POSTGRES_DATABASE", "db2", 1);
  setenv("POSTGRES_USER", "", 1);
  OboConfig c = default_obo_config();
  EXPECT_EQ(c.postgres_port, "6543");
  EXPECT_EQ(c.postgres_database, "db2");
  EXPECT_EQ(c.postgres_user, "");
}

TEST_F(Defaults, PasswordNeverReachesTheLog) {
  setenv("POSTGRES_PASSWORD", "s3cr3t-pw", 1);
  LogCapture capture;
  OboConfig c = default_obo_config();
  EXPECT_EQ(c.postgres_password, "s3cr3t-pw");
  EXPECT_TRUE(capture.contains("  postgres_password: Some(\"****\")"));
  EXPECT_FALSE(capture.contains("s3cr3t"));
}

// A host given as a URL may carry a password in its user information: nothing before its last "@"
// shows.
TEST_F(Defaults, AHostUrlShowsItsPasswordMasked) {
  setenv("POSTGRES_HOST", "postgresql://obo:pg-secret-4716@db.example:5432/obo", 1);
  LogCapture capture;
  OboConfig c = default_obo_config();
  EXPECT_EQ(c.postgres_host, "postgresql://obo:pg-secret-4716@db.example:5432/obo");
  EXPECT_TRUE(capture.contains("  postgres_host: Some(\"****@db.example:5432/obo\")"));
  EXPECT_FALSE(capture.contains("pg-secret"));
  EXPECT_FALSE(capture.contains("//obo:"));
}

TEST_F(Defaults, CopiesShareNothing) {
  ProcessorConfig a = assemble_default_config();
  a.unclaimed_config["x"] = nlohmann::json::array({1, 2});
  ProcessorConfig b = a;
  b.global->token->assign("changed");
  b.sha256.null_msg_sha256s->push_back("abc");
  b.unclaimed_config["x"].push_back(3);
  b.metadata_enrichment.enrichment_types->clear();
  EXPECT_EQ(a.global->token, "\u22CA\u22C9");
  EXPECT_TRUE(a.sha256.null_msg_sha256s->empty());
  EXPECT_EQ(a.unclaimed_config["x"].size(), 2u);
  EXPECT_EQ(a.metadata_enrichment.enrichment_types->size(), 3u);
  EXPECT_NE(a, b);
}

}  // namespace
