/*
 * Checks the table of parameters that build_config_registry produces: its row counts, section
 * order, name index and the few rows that depend on the deployment mode. The mode comes from
 * environment variables that are read again on each call, so a test clears the environment, sets
 * what it needs and only then builds. The expected totals are literal numbers, so adding or
 * removing a parameter means updating them here. A last test covers the debug form of the values
 * themselves.
 */
#include "config/registry.h"

#include "config_env_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace vz::config;

namespace {

class Registry : public vz::config::testing::CleanEnvironment {
 protected:
  // Both variables are needed for the internal mode; with one of them alone the registry is the
  // external one.
  static void internal_env() {
    setenv("VYR_CONFIG_FILE", "/etc/vyr/config.json", 1);
    setenv("VYR_DEPLOYMENT_ID", "dep-1", 1);
  }
  // Matches on name and canonical key together because neither is unique: key_bits names two rows,
  // and api.endpoints.graph_query is the key of two. Returns null when no row matches. The pointer
  // refers into r, so it must not outlive the registry.
  static const ConfigParameter* find(const ConfigRegistry& r, std::string_view name, std::string_view canonical) {
    for (const auto& p : r.parameters) {
      if (p.param_name == name && p.canonical_key == canonical) return &p;
    }
    return nullptr;
  }
  struct Tally {
    // Rows counted by the variant index of their default value: 0 string, 1 number, 2 boolean, 3
    // array. A kind that does not occur reads as 0 through operator[].
    std::map<size_t, int> kinds;
    int empty_ok = 0;
    int without_env = 0;
  };
  static Tally tally(const ConfigRegistry& r) {
    Tally t;
    for (const auto& p : r.parameters) {
      t.kinds[p.default_value.index()]++;
      // A bool adds 0 or 1, so this counts the rows that have the flag set; the next line counts
      // rows with no variable in the same way.
      t.empty_ok += p.empty_ok;
      t.without_env += !p.env_var;
    }
    return t;
  }
};

TEST_F(Registry, EachModeHasItsRowsOfTheDocumentedKinds) {
  struct Expected {
    bool internal;
    size_t rows;
    // The four kinds add up to the row count: 60 + 63 + 53 + 7 = 183 external, 61 + 63 + 53 + 7 =
    // 184 internal. A new parameter therefore changes both rows and its kind.
    int strings, numbers, booleans, arrays, empty_ok, without_env;
    const char* config_legacy_key;
    const char* config_env_var;
    int neo4j_internal_wording;
  };
  const Expected modes[] = {
      {false, 183, 60, 63, 53, 7, 57, 13, "vyr_genai_lib.api.endpoints.config", "QUORL_API_CONFIG_ENDPOINT", 0},
      {true, 184, 61, 63, 53, 7, 61, 16, "", "VYR_CONFIG_FILE", 4},
  };
  for (const Expected& e : modes) {
    SCOPED_TRACE(e.internal ? "internal" : "external");
    // Each pass starts from a clear environment, so its mode depends only on what this pass sets.
    vz::config::testing::clear_config_environment();
    if (e.internal) internal_env();
    ConfigRegistry r = build_config_registry();
    ASSERT_EQ(r.parameters.size(), e.rows);
    Tally t = tally(r);
    EXPECT_EQ(t.kinds[0], e.strings);
    EXPECT_EQ(t.kinds[1], e.numbers);
    EXPECT_EQ(t.kinds[2], e.booleans);
    EXPECT_EQ(t.kinds[3], e.arrays);
    EXPECT_EQ(t.empty_ok, e.empty_ok);
    EXPECT_EQ(t.without_env, e.without_env);

    const ConfigParameter* config = find(r, "config", "api.endpoints.config");
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->legacy_key, e.config_legacy_key);
    EXPECT_EQ(config->env_var, e.config_env_var);
    // Each of these two rows exists in one mode only: deployment_id in the internal one,
    // opensearch_external in the external one.
    EXPECT_EQ(find(r, "deployment_id", "api.deployment_id") != nullptr, e.internal);
    EXPECT_EQ(find(r, "opensearch_external", "api.endpoints.opensearch") != nullptr, !e.internal);
    int neo4j_internal_wording = 0;
    for (const auto& p : r.parameters) {
      // Counts descriptions by their suffix: four rows carry this wording in the internal mode,
      // none in the external one.
      neo4j_internal_wording += p.description.ends_with(" (from Dependencies.neo4j)");
    }
    EXPECT_EQ(neo4j_internal_wording, e.neo4j_internal_wording);
  }
}

TEST_F(Registry, DeploymentVariablesDecideTheMode) {
  struct Case {
    const char* config_file;
    const char* deployment_id;
    const char* api_key;
    const char* host;
    // Also stands for the expected mode: 184 means internal, 183 external.
    size_t rows;
  };
  // nullptr: unset. An empty value counts as set.
  const Case cases[] = {
      {"f", "d", nullptr, nullptr, 184}, {"", "", nullptr, nullptr, 184}, {"f", "d", "", nullptr, 183},
      {"f", "d", nullptr, "h", 183},     {"f", nullptr, nullptr, nullptr, 183}, {nullptr, "d", nullptr, nullptr, 183},
      {"\xff", "d", nullptr, nullptr, 183},  // not valid UTF-8: unset
  };
  for (const Case& c : cases) {
    // Without this a variable from an earlier case would survive, since a nullptr entry skips
    // setenv but does not unset anything.
    vz::config::testing::clear_config_environment();
    if (c.config_file) setenv("VYR_CONFIG_FILE", c.config_file, 1);
    if (c.deployment_id) setenv("VYR_DEPLOYMENT_ID", c.deployment_id, 1);
    if (c.api_key) setenv("VYR_API_KEY", c.api_key, 1);
    if (c.host) setenv("VYR_QUORL_HOST", c.host, 1);
    // The mode test and the registry have to agree. With f, d and an empty API key both report
    // external, because the key counts as set even when empty.
    EXPECT_EQ(is_internal_deployment(), c.rows == 184);
    EXPECT_EQ(build_config_registry().parameters.size(), c.rows);
  }
}

TEST_F(Registry, SectionsAreRegisteredInOrderAndRepeatedNamesIndexTheLaterRow) {
  ConfigRegistry r = build_config_registry();
  std::vector<std::string_view> sections;
  for (const auto& p : r.parameters) {
    // Collapses each run of rows with the same section into one entry. A section whose rows were
    // split by another would appear twice, so the comparison also proves that sections are
    // contiguous.
    if (sections.empty() || sections.back() != p.section) sections.push_back(p.section);
  }
  const std::vector<std::string_view> expected = {
      "system",        "chunker",        "cqf",            "dava",           "intersector",     "json",
      "sha256",        "obo",            "transformer",    "record_processor", "metadata_enrichment", "api",
      "v2_pipeline",   "global",         "object_sources", "event_mapper",   "event_mapper_2",  "event_mapper_3",
      "version_tracker", "s3_scanner",   "link_data",      "graph_builder",  "graph_analyzer",  "content_typer",
      "doc_parser",    "coordinator"};
  EXPECT_EQ(sections, expected);
  EXPECT_EQ(r.parameters.front().param_name, "buffer_size");
  EXPECT_EQ(r.parameters.back().canonical_key, "coordinator.neo4j_uri");

  // Each of these names belongs to two rows, while the index holds one position per name; the
  // canonical key tells which row it has to be.
  for (auto [name, canonical] : {std::pair{"key_bits", "cqf.key_bits"}, std::pair{"max_pool_size", "api.connection.max_pool_size"},
                                 std::pair{"gzip_threshold", "api.connection.gzip_threshold"}}) {
    // Guards the at() below, which throws on a missing name.
    ASSERT_TRUE(r.index.contains(name));
    EXPECT_EQ(r.parameters[r.index.at(name)].canonical_key, canonical);
    EXPECT_EQ(std::count_if(r.parameters.begin(), r.parameters.end(), [&](auto& p) { return p.param_name == name; }), 2);
  }

  std::vector<const ConfigParameter*> graph_query;
  for (const auto& p : r.parameters) {
    if (p.canonical_key == "api.endpoints.graph_query") graph_query.push_back(&p);
  }
  // The external registry keeps both rows for this one canonical key, internal first. The size
  // must be asserted before the elements are indexed.
  ASSERT_EQ(graph_query.size(), 2u);
  EXPECT_EQ(graph_query[0]->param_name, "graph_query_internal");
  EXPECT_EQ(std::get<std::string>(graph_query[0]->default_value), "");
  EXPECT_TRUE(graph_query[0]->empty_ok);
  EXPECT_EQ(graph_query[1]->param_name, "graph_query_external");
  EXPECT_EQ(std::get<std::string>(graph_query[1]->default_value), "/v1/graph/query");
  EXPECT_FALSE(graph_query[1]->empty_ok);
  EXPECT_EQ(graph_query[0]->legacy_key, graph_query[1]->legacy_key);
}

TEST_F(Registry, SiblingSectionsHoldOneHundredRows) {
  const std::vector<std::string_view> siblings = {"intersector",    "record_processor", "metadata_enrichment",
                                                  "v2_pipeline",    "event_mapper",     "event_mapper_2",
                                                  "event_mapper_3", "version_tracker",  "s3_scanner",
                                                  "link_data",      "graph_builder",    "graph_analyzer",
                                                  "coordinator"};
  for (bool internal : {false, true}) {
    vz::config::testing::clear_config_environment();
    if (internal) internal_env();
    ConfigRegistry r = build_config_registry();
    int sibling_rows = 0, analyzer_rows = 0;
    for (const auto& p : r.parameters) {
      // Adds 1 for a row whose section is in the list. The total is 100 in both modes, so the
      // one-row difference between the modes lies outside these sections.
      sibling_rows += std::find(siblings.begin(), siblings.end(), p.section) != siblings.end();
      analyzer_rows += p.section == "graph_analyzer";
    }
    EXPECT_EQ(sibling_rows, 100);
    EXPECT_EQ(analyzer_rows, 13);
  }
}

TEST(ConfigValueForm, ShowsVariantAndValue) {
  // in_place_index names the alternative outright, so the choice does not rest on how a literal
  // converts. The forms below also fix that a whole number keeps its ".0".
  EXPECT_EQ(debug_form(ConfigValue(std::in_place_index<0>, "ae")), "String(\"ae\")");
  EXPECT_EQ(debug_form(ConfigValue(std::in_place_index<1>, 16384.0)), "Number(16384.0)");
  EXPECT_EQ(debug_form(ConfigValue(std::in_place_index<1>, 0.13)), "Number(0.13)");
  EXPECT_EQ(debug_form(ConfigValue(std::in_place_index<2>, false)), "Boolean(false)");
  EXPECT_EQ(debug_form(ConfigValue(std::in_place_index<3>, std::vector<std::string>{"a", "b"})), "Array([\"a\", \"b\"])");
}

}  // namespace
