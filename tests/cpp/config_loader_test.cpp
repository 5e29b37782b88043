#include "config/loader.h"

#include "config_env_guard.h"
#include "config_log_capture.h"

#include <gtest/gtest.h>

using namespace vz::config;
using nlohmann::json;
using vz::config::testing::LogCapture;

namespace {

class Loader : public vz::config::testing::CleanEnvironment {
 protected:
  static tl::expected<ProcessorConfig, CoreError> load(const json& document) {
    return load_config(build_config_registry(), document);
  }
  static ProcessorConfig load_ok(const json& document) {
    auto result = load(document);
    EXPECT_TRUE(result) << result.error().display();
    return result ? *result : ProcessorConfig{};
  }
  static std::string load_error(const json& document) {
    auto result = load(document);
    EXPECT_FALSE(result);
    return result ? std::string("<loaded>") : result.error().display();
  }
};

TEST(Flatten, JoinsNestedNamesAndLetsTheLaterMemberWin) {
  json doc = {{"a", {{"b", 2}, {"c", {{"d", json::array({1, {{"x", 1}}})}}}}}, {"a.b", 1}, {"e", json::object()},
              {"n", nullptr}};
  auto flat = flatten_json_object(doc);
  ASSERT_TRUE(flat);
  FlatMap expected = {{"a.b", 1}, {"a.c.d", json::array({1, {{"x", 1}}})}, {"n", nullptr}};
  EXPECT_EQ(*flat, expected);

  // An empty name is a name like any other; below it the prefix is empty again.
  auto unnamed = flatten_json_object({{"", {{"x", 1}, {"", 2}}}, {"y", {{"", 3}}}});
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(*unnamed, (FlatMap{{"x", 1}, {"", 2}, {"y.", 3}}));

  for (const json& not_object : {json::array(), json(3), json("x"), json(nullptr)}) {
    auto failed = flatten_json_object(not_object);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "Configuration error: Expected a JSON object");
  }
}

TEST(Flatten, DeepDocumentsDoNotExhaustTheStack) {
  json doc = json::object();
  json* cur = &doc;
  for (int i = 0; i < 100000; ++i) cur = &((*cur)["k"] = json::object());
  *cur = {{"leaf", 1}};
  auto flat = flatten_json_object(doc);
  ASSERT_TRUE(flat);
  ASSERT_EQ(flat->size(), 1u);
  EXPECT_TRUE(flat->begin()->first.ends_with("k.k.leaf"));
}

TEST_F(Loader, EmptyDocumentGivesTheSectionDefaults) {
  LogCapture capture;
  ConfigRegistry registry = build_config_registry();
  auto loaded = load_config(registry, json::object());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, assemble_default_config());
  size_t required = 0;
  for (const auto& p : registry.parameters) required += !p.empty_ok;
  size_t not_found = 0;
  for (const auto& m : capture.messages_at(vz::log::Level::Debug)) not_found += m.starts_with("Configuration key '");
  EXPECT_EQ(not_found, required);
  EXPECT_TRUE(capture.contains(
      "Configuration key 'RKCQF.maxBlockSize' (resolved from 'RKCQF.maxBlockSize') not found in JSON for target "
      "'max_chunk_size'"));
  // Without the target keys the templated legacy keys cannot resolve; each such row says so once.
  auto warns = capture.messages_at(vz::log::Level::Warn);
  EXPECT_EQ(warns.size(), 12u);
  for (const auto& w : warns) {
    EXPECT_TRUE(w.starts_with("json_config template resolution failed for 'Dependencies.")) << w;
    EXPECT_NE(w.find("' not found in flattened JSON (target '"), std::string::npos) << w;
  }
}

TEST_F(Loader, LegacyKeyReachesEveryRowThatSharesIt) {
  for (const json& doc : {json{{"RKCQF.keyBits", 64}}, json{{"RKCQF", {{"keyBits", 64}}}}}) {
    ProcessorConfig c = load_ok(doc);
    EXPECT_EQ(c.chunker.key_bits, 64u);
    EXPECT_EQ(c.cqf.key_bits, 64u);
    EXPECT_TRUE(c.unclaimed_config.empty());
  }
  ProcessorConfig c = load_ok({{"GLOBAL.filenameSuffixes.index", ".idx"}, {"GLOBAL.localPrefix", "/data"}});
  EXPECT_EQ(c.cqf.file_suffix, ".idx");
  EXPECT_EQ(c.link_data->file_suffix, ".idx");
  EXPECT_EQ(c.cqf.file_path, "/data");
  EXPECT_EQ(c.dava.file_path, "/data");
  EXPECT_EQ(c.doc_parser->hf_home, "/data/huggingface");
}

TEST_F(Loader, CanonicalKeysInTheDocumentAreOnlyKept) {
  ProcessorConfig c = load_ok({{"chunker.key_bits", 64}, {"buffer_size", 100}, {"unknown", {{"x", "y"}}}});
  EXPECT_EQ(c.chunker.key_bits, 32u);
  EXPECT_EQ(c.unclaimed_config.at("chunker.key_bits"), 64);
  EXPECT_EQ(c.unclaimed_config.at("unknown.x"), "y");
  // buffer_size is its own legacy key.
  EXPECT_EQ(c.buffer_size, 100u);
  EXPECT_FALSE(c.unclaimed_config.contains("buffer_size"));
}

TEST_F(Loader, CqfSettingsAreValidatedKeyWidthFirst) {
  EXPECT_EQ(load_error({{"RKCQF.keyBits", 48}}),
            "Configuration error: CQF configuration validation failed: CQF key_bits must be exactly 32 or 64, got 48");
  EXPECT_EQ(load_error({{"RKCQF.log2Slots", 10}}),
            "Configuration error: CQF configuration validation failed: CQF log2_slots must be at least 11, got 10");
  EXPECT_EQ(load_error({{"RKCQF.keyBits", 16}, {"RKCQF.log2Slots", 10}}),
            "Configuration error: CQF configuration validation failed: CQF key_bits must be exactly 32 or 64, got 16");
  EXPECT_EQ(load_ok({{"RKCQF.log2Slots", 11}}).cqf.log2_slots, 11u);
  EXPECT_EQ(load_error(json::array()), "Configuration error: Expected a JSON object");
}

TEST_F(Loader, EnvironmentNumbersMustParse) {
  struct Case {
    const char* value;
    const char* error;  // nullptr: loads
  };
  const Case cases[] = {
      {"", "cannot parse float from empty string"}, {"abc", "invalid float literal"}, {" 5", "invalid float literal"},
      {"5 ", "invalid float literal"},               {"1e", "invalid float literal"},  {".", "invalid float literal"},
      {"4096", nullptr},                             {"+1.5e3", nullptr},              {"inf", nullptr},
      {"5.", nullptr},                               {"-2", nullptr},
  };
  for (const Case& c : cases) {
    setenv("BUFFER_SIZE", c.value, 1);
    auto result = load(json::object());
    if (c.error) {
      ASSERT_FALSE(result) << c.value;
      EXPECT_EQ(result.error().display(),
                std::string("Configuration error: Failed to parse number from environment variable 'BUFFER_SIZE': ") +
                    c.error);
    } else {
      EXPECT_TRUE(result) << c.value << ": " << result.error().display();
    }
  }
  setenv("BUFFER_SIZE", "+1.5e3", 1);
  EXPECT_EQ(load_ok(json::object()).buffer_size, 1500u);
}

TEST_F(Loader, EnvironmentLinesShowNumbersInTheirDebugForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"4096", "4096.0"}, {"0.48", "0.48"},       {"1e15", "1000000000000000.0"}, {"1e20", "1e20"},
      {"0.0001", "0.0001"}, {"0.00001", "1e-5"}, {"-2.5e-300", "-2.5e-300"},     {"inf", "inf"}, {"NaN", "NaN"},
  };
  for (auto [value, shown] : cases) {
    setenv("BUFFER_SIZE", value, 1);
    LogCapture capture;
    load_ok(json::object());
    EXPECT_TRUE(capture.contains(std::string("Env override: BUFFER_SIZE = '") + value +
                                 "' (target: 'buffer_size', default: Number(16777216.0))"))
        << value;
    EXPECT_TRUE(capture.contains(std::string("Env override parsed: BUFFER_SIZE -> Number(") + shown + ")")) << value;
  }
}

TEST_F(Loader, EnvironmentBooleansAndPrecedence) {
  for (auto [value, expected] : {std::pair{"TRUE", true}, std::pair{"True", true}, std::pair{"1", true},
                                 std::pair{"yes", false}, std::pair{"0", false}, std::pair{"", false}}) {
    setenv("DEBUG_MODE", value, 1);
    EXPECT_EQ(load_ok({{"debug_mode", !expected}}).debug_mode, expected) << value;
  }
  // The environment beats the document, whole numbers reach integer settings, and a shared
  // variable reaches every row that names it.
  setenv("CQF_KEY_BITS", "64", 1);
  setenv("CQF_FILE_SUFFIX", ".env", 1);
  setenv("CHUNKER_AE_WINDOW", "1.5", 1);
  ProcessorConfig c = load_ok({{"RKCQF.keyBits", 32}, {"GLOBAL.filenameSuffixes.index", ".doc"}});
  EXPECT_EQ(c.chunker.key_bits, 64u);
  EXPECT_EQ(c.cqf.key_bits, 64u);
  EXPECT_EQ(c.cqf.file_suffix, ".env");
  EXPECT_EQ(c.cqf.api_body_suffix, ".env");
  EXPECT_EQ(c.link_data->file_suffix, ".env");
  EXPECT_EQ(c.chunker.ae_window, 64u);  // not a whole number: ignored
  setenv("CQF_KEY_BITS", "48", 1);
  EXPECT_EQ(load_error(json::object()),
            "Configuration error: CQF configuration validation failed: CQF key_bits must be exactly 32 or 64, got 48");
}

TEST_F(Loader, EnvironmentLinesNeverShowCredentials) {
  setenv("VYR_POSTGRES_PASSWORD", "hunter2-pw-1", 1);
  setenv("GRAPH_ANALYZER_NEO4J_PASSWORD", "neo-pw-2", 1);
  setenv("METADATA_ENRICHMENT_API_KEY", "key-val-3", 1);
  setenv("VYR_POSTGRES_USER", "alice", 1);
  setenv("VYR_QUORL_HOST", "https://svc:host-pw-4@quorl.example", 1);
  LogCapture capture;
  ProcessorConfig c = load_ok(json::object());
  EXPECT_EQ(c.obo.postgres_password, "hunter2-pw-1");
  EXPECT_EQ(c.obo.postgres_user, "alice");
  EXPECT_EQ(c.api.base_url, "https://svc:host-pw-4@quorl.example");
  for (const auto& m : capture.messages()) {
    for (const char* secret : {"hunter2", "neo-pw", "key-val", "host-pw"}) {
      EXPECT_EQ(m.find(secret), std::string::npos) << m;
    }
  }
  EXPECT_TRUE(capture.contains("Env override: VYR_QUORL_HOST = 'https://svc:****@quorl.example'"));
  EXPECT_TRUE(capture.contains("Env override parsed: VYR_QUORL_HOST -> String(\"https://svc:****@quorl.example\")"));
  EXPECT_TRUE(capture.contains(
      "Env override: VYR_POSTGRES_PASSWORD = '****' (target: 'obo.postgres_password', default: String(\"****\"))"));
  EXPECT_TRUE(capture.contains("Env override parsed: VYR_POSTGRES_PASSWORD -> String(\"****\")"));
  EXPECT_TRUE(capture.contains(
      "Env override: VYR_POSTGRES_USER = 'alice' (target: 'obo.postgres_user', default: String(\"vzobo_rw\"))"));
  EXPECT_TRUE(capture.contains("Env override parsed: VYR_POSTGRES_USER -> String(\"alice\")"));
}

// Every row named like a credential is masked, by the module's one rule: the global token too.
TEST_F(Loader, EnvironmentLinesNeverShowTokens) {
  setenv("GLOBAL_TOKEN", "tok-val-5", 1);
  LogCapture capture;
  load_ok(json::object());
  for (const auto& m : capture.messages()) EXPECT_EQ(m.find("tok-val"), std::string::npos) << m;
  EXPECT_TRUE(capture.contains("Env override: GLOBAL_TOKEN = '****' (target: 'global.token'"));
}

TEST_F(Loader, TemplatesResolveAgainstTheDocument) {
  json doc = {{"Dependencies.postgres-db.useTarget", "primary"},
              {"Dependencies.postgres-db.targets.primary.host", "db.local"},
              {"Dependencies.postgres-db.targets.primary.port", 5433}};
  ProcessorConfig c = load_ok(doc);
  EXPECT_EQ(c.obo.postgres_host, "db.local");
  EXPECT_EQ(c.obo.postgres_port, "5433");
  // Keys that templates point at are not claimed by any row.
  EXPECT_EQ(c.unclaimed_config.at("Dependencies.postgres-db.targets.primary.host"), "db.local");

  // The template name matches a document key that differs only in ASCII case.
  json lower = {{"dependencies.postgres-db.usetarget", "primary"},
                {"Dependencies.postgres-db.targets.primary.host", "db.other"}};
  EXPECT_EQ(load_ok(lower).obo.postgres_host, "db.other");
}

TEST_F(Loader, TemplateFailuresAreLoggedAndTheRawKeyIsUsed) {
  LogCapture capture;
  json doc = {{"Dependencies.postgres-db.useTarget", 3},
              {"Dependencies.postgres-db.targets.{Dependencies.postgres-db.useTarget}.host", "raw.host"}};
  ProcessorConfig c = load_ok(doc);
  EXPECT_EQ(c.obo.postgres_host, "raw.host");
  int failures = 0;
  for (const auto& m : capture.messages_at(vz::log::Level::Warn)) {
    if (m.starts_with("json_config template resolution failed for 'Dependencies.postgres-db.targets.")) {
      ++failures;
      EXPECT_NE(m.find(": Template 'Dependencies.postgres-db.useTarget' resolved to non-string or empty value: "
                       "Number(3) (target 'obo.postgres_"),
                std::string::npos)
          << m;
    }
  }
  EXPECT_EQ(failures, 4);

  // Failures of rows built for the purpose: unclosed brace, missing key, case-insensitive non-text.
  std::vector<ConfigParameter> rows(3);
  rows[0].legacy_key = "a{b";
  rows[0].canonical_key = "x.one";
  rows[1].legacy_key = "p.{missing}.q";
  rows[1].canonical_key = "x.two";
  rows[2].legacy_key = "{ T }";
  rows[2].canonical_key = "x.three";
  for (auto& r : rows) r.empty_ok = true;
  capture.clear();
  auto loaded = load_config(rows, json{{"a{b", 1}, {"t", true}});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->unclaimed_config.at("x.one"), 1);
  EXPECT_EQ(capture.messages_at(vz::log::Level::Warn),
            (std::vector<std::string>{
                "json_config template resolution failed for 'a{b': Unclosed '{' in json_config template (target 'x.one')",
                "json_config template resolution failed for 'p.{missing}.q': Template key 'missing' not found in "
                "flattened JSON (target 'x.two')",
                "json_config template resolution failed for '{ T }': Template 'T' (case-insensitive) resolved to "
                "non-string or empty value: Bool(true) (target 'x.three')"}));
}

TEST_F(Loader, EmptyRequiredValuesAreAppliedWithAWarning) {
  LogCapture capture;
  ProcessorConfig c = load_ok({{"GLOBAL.localPrefix", "  "}, {"GLOBAL.token", ""}});
  EXPECT_EQ(c.cqf.file_path, "  ");
  EXPECT_EQ(c.global->token, "");
  auto warns = capture.messages_at(vz::log::Level::Warn);
  EXPECT_NE(std::find(warns.begin(), warns.end(),
                      "Configuration 'GLOBAL.localPrefix' (resolved from 'GLOBAL.localPrefix', target 'cqf.file_path') "
                      "is empty/null but 'empty_ok' is false"),
            warns.end());
  EXPECT_NE(std::find(warns.begin(), warns.end(),
                      "Configuration 'GLOBAL.token' (resolved from 'GLOBAL.token', target 'global.token') is "
                      "empty/null but 'empty_ok' is false"),
            warns.end());
  // dava.file_path shares the key but may be empty.
  for (const auto& w : warns) EXPECT_EQ(w.find("target 'dava.file_path'"), std::string::npos);
}

TEST_F(Loader, DeploymentSettings) {
  setenv("VYR_QUORL_HOST", "https://env.host", 1);
  EXPECT_EQ(load_ok({{"quorl_host", "https://doc.host"}}).api.base_url, "https://env.host");

  vz::config::testing::clear_config_environment();
  setenv("VYR_CONFIG_FILE", "/etc/vyr.json", 1);
  setenv("VYR_DEPLOYMENT_ID", "dep-7", 1);
  ProcessorConfig internal = load_ok(json::object());
  EXPECT_EQ(internal.api.deployment_id, "dep-7");
  EXPECT_EQ(internal.api.endpoints.config, "/etc/vyr.json");
  EXPECT_FALSE(internal.api.base_url);

  ProcessorConfig with_host = load_ok({{"quorl_host", "https://doc.host"}});
  EXPECT_EQ(with_host.api.base_url, "https://doc.host");
  // The environment layer still applied the two variables through their rows.
  EXPECT_EQ(with_host.api.deployment_id, "dep-7");
  EXPECT_EQ(with_host.api.endpoints.config, "/etc/vyr.json");

  vz::config::testing::clear_config_environment();
  // An empty host variable still reaches api.base_url through its row.
  setenv("VYR_QUORL_HOST", "", 1);
  EXPECT_EQ(load_ok(json::object()).api.base_url, "");
}

TEST_F(Loader, OboWithoutHostWarnsButStaysEnabled) {
  LogCapture capture;
  ProcessorConfig c = load_ok({{"vyr_genai_lib.processPipeline.enableOBO", true}});
  EXPECT_EQ(c.obo.enable_obo, true);
  auto warns = capture.messages_at(vz::log::Level::Warn);
  EXPECT_EQ(std::count(warns.begin(), warns.end(),
                       "OBO is enabled but postgres_host is missing in configuration. OBO functionality will be disabled."),
            1);
  capture.clear();
  load_ok({{"vyr_genai_lib.processPipeline.enableOBO", true}, {"Dependencies.postgres-db.useTarget", "p"},
           {"Dependencies.postgres-db.targets.p.host", "h"}});
  EXPECT_FALSE(capture.contains("OBO is enabled but postgres_host is missing"));
}

TEST(JsonForm, ShowsKindAndContent) {
  EXPECT_EQ(json_debug_form(json(3)), "Number(3)");
  EXPECT_EQ(json_debug_form(json(-3)), "Number(-3)");
  EXPECT_EQ(json_debug_form(json(2.5)), "Number(2.5)");
  EXPECT_EQ(json_debug_form(json(true)), "Bool(true)");
  EXPECT_EQ(json_debug_form(json(nullptr)), "Null");
  EXPECT_EQ(json_debug_form(json("a\"b")), "String(\"a\\\"b\")");
  EXPECT_EQ(json_debug_form(json::array({1, "x"})), "Array [Number(1), String(\"x\")]");
  EXPECT_EQ(json_debug_form(json{{"k", nullptr}}), "Object {\"k\": Null}");
}

}  // namespace
