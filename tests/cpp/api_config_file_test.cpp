// Configuration retrieval in an internal deployment: endpoints stored and no key, so the
// config endpoint names a local file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "api/endpoints.h"
#include "api/request.h"
#include "api/state.h"
#include "api_test_support.h"

namespace vz::api {
namespace {

using testing::CaptureSink;

std::string write_file(const std::string& name, const std::string& content) {
  auto path = std::filesystem::temp_directory_path() / ("vz_api_" + std::to_string(getpid()) + "_" + name);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

void use_config_path(const std::string& path) { store_endpoints(ApiEndpoints{path, "", "", "", "", "", ""}); }

TEST(RetrieveConfigFromFile, NeedsEndpointsOrAHost) {
  auto r = retrieve_config();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Quorl host URL not initialized");
}

TEST(RetrieveConfigFromFile, ReadsTheFileNamedByTheConfigEndpoint) {
  CaptureSink logs;
  auto path = write_file("ok.json", R"({"b": 1, "a": {"keyBits": 64}})");
  use_config_path(path);
  EXPECT_TRUE(is_api_available());
  EXPECT_EQ(*get_base_url(), "");
  EXPECT_TRUE(build_auth_headers()->empty());
  auto doc = retrieve_config();
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  EXPECT_EQ((*doc)["a"]["keyBits"], 64);
  EXPECT_TRUE(logs.contains("Internal Deployment Mode - reading from file: " + path));
  EXPECT_TRUE(logs.contains("Successfully read config from file, keys: [\"a\", \"b\"]"));

  auto empty = write_file("empty.json", "[]");
  use_config_path(empty);
  ASSERT_EQ(*retrieve_config(), nlohmann::json::array());
  EXPECT_TRUE(logs.contains("keys: []"));
  std::filesystem::remove(path);
  std::filesystem::remove(empty);
}

TEST(RetrieveConfigFromFile, UnreadableOrInvalidFiles) {
  CaptureSink logs;
  auto latin1 = write_file("latin1.json", "{\"a\": \"\xe9\"}");
  use_config_path(latin1);
  auto r = retrieve_config();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with("Failed to read config file '" + latin1 + "': ")) << r.error().display();
  EXPECT_EQ(logs.count(log::Level::Error, ""), 0u);

  use_config_path("/nonexistent/vz/config.json");
  EXPECT_EQ(retrieve_config().error().display(),
            "Failed to read config file '/nonexistent/vz/config.json': No such file or directory");

  auto bad = write_file("bad.json", "{\"a\": 1} trailing");
  use_config_path(bad);
  EXPECT_EQ(retrieve_config().error().kind(), ApiError::Kind::SerializationError);

  // The parser's error names where it stopped, never the text around it: a credential stands there.
  for (const char* text : {R"({"db": {"password": "pw-4717)", R"({"password": "pw-4718", "x": tru})",
                           R"({"token": "tk-4719" "next": 1})"}) {
    auto broken = write_file("broken.json", text);
    use_config_path(broken);
    auto failed = retrieve_config();
    ASSERT_FALSE(failed.has_value()) << text;
    const std::string shown = failed.error().display();
    EXPECT_TRUE(shown.starts_with("JSON serialization error: [json.exception.parse_error.101] parse error at line 1, column "))
        << shown;
    for (const char* secret : {"4717", "4718", "4719"}) {
      EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
      EXPECT_FALSE(logs.contains(secret)) << secret;
    }
    std::filesystem::remove(broken);
  }

  auto deep = write_file("deep.json", std::string(10000, '[') + std::string(10000, ']'));
  use_config_path(deep);
  EXPECT_EQ(retrieve_config().error().kind(), ApiError::Kind::SerializationError);
  for (const auto& p : {latin1, bad, deep}) std::filesystem::remove(p);
}

}  // namespace
}  // namespace vz::api
