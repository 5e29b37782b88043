// The process-wide client state. It is never reset, so the tests below run in order and each
// builds on what the earlier ones left (ctest runs this file as one process).
#include <gtest/gtest.h>

#include <cstdlib>

#include "api/endpoints.h"
#include "api/state.h"
#include "api_test_support.h"

namespace vz::api {
namespace {

using testing::CaptureSink;

// Checks the process-wide API configuration: host, key, stored endpoints, retry and gzip settings,
// and the client built from them. T1 to T3 need an unconfigured process, T4 stores the host that
// T5 expects to be kept, and T7 leaves the gzip threshold at 1024, which T8 compares after a
// failed update. SetUp clears only environment variables, so a key or host from outside, or one
// set by an earlier test, can't reach the next test that way.
class ApiStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"VYR_API_KEY", "VYR_QUORL_HOST", "VYR_CONFIG_FILE", "VYR_DEPLOYMENT_ID",
                          "QUORL_DISABLE_GZIP"}) {
      unsetenv(v);
    }
  }
  CaptureSink logs;
};

TEST_F(ApiStateTest, T1_NothingIsConfiguredAtStart) {
  EXPECT_FALSE(is_api_available());
  EXPECT_FALSE(api_state());
  EXPECT_EQ(get_base_url().error().display(), "Quorl host URL not initialized");
  // The missing host is reported even for an unknown type, so the host is checked before the name.
  // With a host set, T4 gets the unknown type error.
  EXPECT_EQ(get_endpoint_url("nonsense").error().display(), "Quorl host URL not initialized");
  EXPECT_EQ(build_auth_headers().error().kind(), ApiError::Kind::MissingApiKey);
  auto s = api_connection_settings();
  EXPECT_EQ(s.timeout_secs, 20u);
  EXPECT_EQ(s.max_retries, 10u);
  EXPECT_EQ(s.gzip_threshold, 1024u);
}

TEST_F(ApiStateTest, T2_NoKeyAnywhereStoresNothing) {
  ASSERT_TRUE(configure_api("", {"https://a.example"}).has_value());
  EXPECT_FALSE(is_api_available());
  EXPECT_EQ(logs.count(log::Level::Info, "No API key provided via parameter or VYR_API_KEY environment variable."),
            1u);
}

TEST_F(ApiStateTest, T3_FailedConfigureKeepsState) {
  auto r = configure_api("key", {"http://"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ApiError::Kind::InvalidHostUrl);
  auto none = configure_api("key", {});
  EXPECT_EQ(none.error().display(), "Invalid Quorl host URL: No valid hosts provided");
  EXPECT_FALSE(is_api_available());
}

TEST_F(ApiStateTest, T4_FirstValidHostOfSeveralWinsAndKeysAreMaskedInLogs) {
  const std::string key = "sk-live-0123456789abcdefghijklmnop";
  // The first entry has no host and is skipped with a warning, the second is used and the third is
  // not. The chosen one gets https, lower case and no trailing slash.
  ASSERT_TRUE(configure_api(key, {"http://", "Svc.Example.com/", "other.example"}).has_value());
  EXPECT_EQ(logs.count(log::Level::Warn, "Skipping invalid host 'http://'"), 1u);
  EXPECT_EQ(*get_base_url(), "https://svc.example.com");
  EXPECT_TRUE(is_api_available());
  for (const auto& [level, message] : logs.take()) {
    // Looks for a stretch from the middle of the key, so a mask that hides only the ends would
    // fail as well.
    EXPECT_EQ(message.find("0123456789"), std::string::npos) << message;
  }
  auto headers = build_auth_headers();
  ASSERT_TRUE(headers.has_value());
  ASSERT_EQ(headers->size(), 1u);
  EXPECT_EQ((*headers)[0], (std::pair<std::string, std::string>{"Authorization", "Bearer " + key}));
  EXPECT_EQ(*get_endpoint_url("s3_event_queue"), "https://svc.example.com/v1/queue");
  EXPECT_EQ(*get_endpoint_url("api_event_queue"), "https://svc.example.com/v1/queue");
  EXPECT_EQ(get_endpoint_url("logs").error().display(), "Unknown endpoint type: logs");
}

TEST_F(ApiStateTest, T5_EmptyKeyKeepsTheExistingConfiguration) {
  // Even with a key in the environment, an existing configuration is kept when the parameter is
  // empty, and the host passed along is ignored.
  setenv("VYR_API_KEY", "env-key", 1);
  ASSERT_TRUE(configure_api("", {"https://elsewhere.example"}).has_value());
  EXPECT_EQ(*get_base_url(), "https://svc.example.com");
  EXPECT_TRUE(logs.contains("API already configured and parameter is empty, keeping existing configuration"));
  // A new key replaces key and host together.
  ASSERT_TRUE(configure_api("k2", {"127.0.0.1:9/"}).has_value());
  EXPECT_EQ(*get_base_url(), "http://127.0.0.1:9");
}

TEST_F(ApiStateTest, T6_StoredEndpointsWin) {
  ApiEndpoints e{"https://c.example/cfg", "https://c.example/g", "https://c.example/q1", "https://c.example/q2",
                 "https://c.example/s", "https://c.example/l", ""};
  store_endpoints(e);
  EXPECT_EQ(*get_endpoint_url("api_event_queue"), "https://c.example/q2");
  EXPECT_EQ(*get_endpoint_url("opensearch"), "");
  EXPECT_EQ(get_endpoint_url("logs").error().display(), "Unknown endpoint type: logs");
}

TEST_F(ApiStateTest, T7_SettingsAndGzipSwitches) {
  ASSERT_TRUE(update_api_settings(std::nullopt, std::nullopt, std::nullopt, std::nullopt).has_value());
  EXPECT_TRUE(logs.contains("API configuration parameters updated."));
  ASSERT_TRUE(update_api_settings(5, 3, 0.5, 2.0).has_value());
  auto r = read_retry_settings();
  EXPECT_EQ(r.max_retries, 3u);
  EXPECT_EQ(r.initial_backoff, 0.5);
  EXPECT_EQ(r.backoff_factor, 2.0);
  EXPECT_EQ(api_client()->options().timeout_secs, std::optional<uint64_t>(5));

  // The requested threshold of 100 is raised to 256, while the 300 further down is above that
  // floor and stays. The rebuilt client keeps the timeout of 5 set before.
  ASSERT_TRUE(apply_pool_and_gzip_settings(4, 100).has_value());
  EXPECT_EQ(api_connection_settings().gzip_threshold, 256u);
  EXPECT_EQ(api_client()->options().max_pool_size, 4u);
  EXPECT_EQ(api_client()->options().timeout_secs, std::optional<uint64_t>(5));
  ASSERT_TRUE(apply_pool_and_gzip_settings(std::nullopt, 300).has_value());
  EXPECT_EQ(api_connection_settings().gzip_threshold, 300u);
  EXPECT_TRUE(logs.contains("Set gzip_threshold to 300"));

  enable_gzip_compression(0);
  EXPECT_EQ(logs.count(log::Level::Info, "Gzip compression re-enabled with threshold: 256"), 1u);
  EXPECT_FALSE(is_gzip_enabled(256));
  EXPECT_TRUE(is_gzip_enabled(257));
  disable_gzip_compression();
  EXPECT_EQ(logs.count(log::Level::Info, "Gzip compression disabled for all API requests"), 1u);
  EXPECT_FALSE(is_gzip_enabled(UINT64_MAX));
  enable_gzip_compression(1024);
  EXPECT_FALSE(is_gzip_enabled(1024));
  EXPECT_TRUE(is_gzip_enabled(1025));
  // The variable overrides the threshold while it is set and is looked up again on later calls, so
  // clearing it is enough to get compression back.
  setenv("QUORL_DISABLE_GZIP", "", 1);
  EXPECT_FALSE(is_gzip_enabled(1 << 20));
  unsetenv("QUORL_DISABLE_GZIP");
  EXPECT_TRUE(is_gzip_enabled(1 << 20));
}

TEST_F(ApiStateTest, T8_UserAgentAndClientBuilds) {
  setenv("HOSTNAME", "box-7", 1);
  EXPECT_TRUE(api_user_agent().starts_with("VYR.voroved/0.1.0 (box-7; "));
  setenv("HOSTNAME", "", 1);
  EXPECT_TRUE(api_user_agent().starts_with("VYR.voroved/0.1.0 (; "));
  unsetenv("HOSTNAME");
  setenv("COMPUTERNAME", "win-box", 1);
  EXPECT_TRUE(api_user_agent().starts_with("VYR.voroved/0.1.0 (win-box; "));
  unsetenv("COMPUTERNAME");
  const char* path = getenv("PATH");
  // Copied at once, because setenv may make the pointer from getenv invalid.
  std::string saved = path ? path : "";
  // With both host variables unset and PATH leading nowhere, no name is found and "unknown" is
  // used.
  setenv("PATH", "/nonexistent", 1);
  EXPECT_TRUE(api_user_agent().starts_with("VYR.voroved/0.1.0 (unknown; "));
  setenv("PATH", saved.c_str(), 1);

  // A host name that is not a valid header value makes every build fail; the old client stays.
  auto before = api_client();
  setenv("HOSTNAME", "bad\nname", 1);
  auto r = update_api_settings(7, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with("Failed to create HTTP client: ")) << r.error().display();
  EXPECT_EQ(api_client(), before);
  // The new timeout is stored although no client could be built with it; the pool and gzip update
  // below leaves the threshold at 1024 when its build fails.
  EXPECT_EQ(api_connection_settings().timeout_secs, 7u);
  auto p = apply_pool_and_gzip_settings(3, 2048);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().display().starts_with("Failed to create HTTP client with max_pool_size 3: "));
  EXPECT_EQ(api_connection_settings().gzip_threshold, 1024u);
  // SetUp does not clear HOSTNAME, so if left set it would reach T9 and its configure calls.
  unsetenv("HOSTNAME");
}

TEST_F(ApiStateTest, T9_AuthHeaderMustBeAValidHeaderValue) {
  // configure_api takes a key with a line break; it is refused only when the header is built.
  // Bytes outside ASCII pass, as the second key shows.
  ASSERT_TRUE(configure_api("bad\nkey", {"https://svc.example"}).has_value());
  auto h = build_auth_headers();
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().display(), "Invalid authorization header value");
  ASSERT_TRUE(configure_api("ключ", {"https://svc.example"}).has_value());
  EXPECT_TRUE(build_auth_headers().has_value());
}

}  // namespace
}  // namespace vz::api
