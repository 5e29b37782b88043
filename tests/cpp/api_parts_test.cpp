// Pure parts of the API client: host validation, endpoint resolution, gzip bodies, NaN repair
// of replies and the masking of secrets in log texts.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>

#include "api/endpoints.h"
#include "api/request.h"
#include "api/state.h"
#include "api/util.h"

namespace vz::api {
namespace {

std::string gunzip(const std::string& data) {
  z_stream zs{};
  inflateInit2(&zs, 16 + MAX_WBITS);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  EXPECT_EQ(rc, Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(ValidateHostUrl, NormalisesAndPicksTheScheme) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  127.0.0.1:8000/  ", "http://127.0.0.1:8000"},
      {"localhost:8080", "http://localhost:8080"},
      {"localhost", "http://localhost"},
      {"Api.Example.COM///", "https://api.example.com"},
      {"https://api.example.com:443/", "https://api.example.com"},
      {"http://example.com:80/base/", "http://example.com/base"},
      {"https://example.com/x?q=1", "https://example.com/x?q=1"},
      // Only a host part that is exactly a loopback name gets plain http.
      {"localhost.attacker.net", "https://localhost.attacker.net"},
      {"127.0.0.1.nip.io:99", "https://127.0.0.1.nip.io:99"},
      {"localhost@evil.example", "https://localhost@evil.example"},
      {"localhost:1@evil.example", "https://localhost:1@evil.example"},
      {"user@localhost:8000", "http://user@localhost:8000"},
  };
  for (const auto& c : cases) {
    auto url = validate_host_url(c.in);
    ASSERT_TRUE(url.has_value()) << c.in << ": " << url.error().display();
    EXPECT_EQ(*url, c.out) << c.in;
  }
}

TEST(ValidateHostUrl, RefusesUnusableHosts) {
  for (const char* bad : {"", "http://", "https://exa mple.com", "example.com:99999", "http://[::1"}) {
    auto url = validate_host_url(bad);
    ASSERT_FALSE(url.has_value()) << bad << " gave " << *url;
    EXPECT_EQ(url.error().kind(), ApiError::Kind::InvalidHostUrl);
    EXPECT_TRUE(url.error().display().starts_with("Invalid Quorl host URL: ")) << url.error().display();
  }
}

EndpointConfig endpoint_config(std::optional<std::string> base, std::optional<std::string> deployment = {}) {
  return EndpointConfig{std::move(base), std::move(deployment),
                        ApiEndpoints{"/v1/config", "/v1/graph/query", "/v1/queue", "https://q.example/events",
                                     "/v1/storage", "/v1/logs", "/v1/opensearch"}};
}

TEST(BuildEndpointUrl, JoinsBaseAndRelativePaths) {
  unsetenv("VYR_CONFIG_FILE");
  unsetenv("VYR_DEPLOYMENT_ID");
  auto api = endpoint_config("https://svc.example/");
  EXPECT_EQ(*build_endpoint_url(api, "config"), "https://svc.example/v1/config");
  EXPECT_EQ(*build_endpoint_url(api, "api_event_queue"), "https://q.example/events");
  EXPECT_EQ(*build_endpoint_url(endpoint_config("///"), "storage"), "/v1/storage");
  EXPECT_EQ(build_endpoint_url(api, "search").error(), "Unknown endpoint type: search");
  EXPECT_EQ(build_endpoint_url(endpoint_config(std::nullopt), "graph_query").error(),
            "API base_url is not set and endpoint '/v1/graph/query' must be absolute URL. Set VYR_QUORL_HOST "
            "environment variable or provide quorl_host parameter.");
  EXPECT_EQ(build_endpoint_url(endpoint_config(""), "config").error(),
            "API base_url is empty and endpoint '/v1/config' must be absolute URL. Set VYR_QUORL_HOST environment "
            "variable or provide quorl_host parameter.");
}

// Endpoint paths go into the configured host's path; its query and fragment stay behind them.
TEST(AppendPath, KeepsTheHostsQueryAndFragmentInPlace) {
  struct Case {
    const char* url;
    const char* path;
    const char* joined;
  };
  const Case cases[] = {
      {"https://svc.example", "/v1/config", "https://svc.example/v1/config"},
      {"https://svc.example/base", "/v1/config", "https://svc.example/base/v1/config"},
      {"https://svc.example/base?token=T#frag", "/v1/config", "https://svc.example/base/v1/config?token=T#frag"},
      {"http://127.0.0.1:8/?token=T", "/v1/queue", "http://127.0.0.1:8/v1/queue?token=T"},
      {"http://127.0.0.1:8/#T", "/v1/queue", "http://127.0.0.1:8/v1/queue#T"},
      {"http://127.0.0.1:8/T/", "/v1/queue", "http://127.0.0.1:8/T//v1/queue"},  // no query: as given
      {"https://svc.example/base?token=T", "/v1/config?token=T", "https://svc.example/base/v1/config?token=T"},
      {"https://u:p@svc.example/?q=1", "/v1/x", "https://u:p@svc.example/v1/x?q=1"},
      {"", "/v1/storage", "/v1/storage"},
  };
  for (const auto& c : cases) EXPECT_EQ(append_path(c.url, c.path), c.joined) << c.url << " " << c.path;
  EXPECT_EQ(*build_endpoint_url(endpoint_config("https://svc.example/b?token=T"), "config"),
            "https://svc.example/b/v1/config?token=T");
}

TEST(BuildEndpointUrl, InternalDeployments) {
  // File mode: a deployment id and a local config path.
  auto file_mode = endpoint_config(std::nullopt, "dep-1");
  file_mode.endpoints.config = "/etc/vyr/config.json";
  EXPECT_EQ(*build_endpoint_url(file_mode, "config"), "/etc/vyr/config.json");
  EXPECT_EQ(build_endpoint_url(file_mode, "storage").error(),
            "Endpoint 'storage' is not available in Internal Deployment Mode");

  // Environment: both variables set and no base URL.
  setenv("VYR_CONFIG_FILE", "/srv/cfg.json", 1);
  setenv("VYR_DEPLOYMENT_ID", "", 1);
  auto api = endpoint_config(std::nullopt);
  EXPECT_EQ(*build_endpoint_url(api, "config"), "/srv/cfg.json");
  EXPECT_EQ(build_endpoint_url(api, "graph_query").error(),
            "Endpoint 'graph_query' is not available in Internal Deployment Mode");
  unsetenv("VYR_CONFIG_FILE");
  unsetenv("VYR_DEPLOYMENT_ID");
}

TEST(GzipBody, WritesTheFixedHeaderAndRoundTrips) {
  for (std::string data : {std::string(), std::string("hello"), std::string(300000, 'x')}) {
    auto gz = gzip_body(data);
    ASSERT_TRUE(gz.has_value());
    ASSERT_GE(gz->size(), 20u);
    EXPECT_EQ(gz->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    EXPECT_EQ(gunzip(*gz), data);
  }
}

TEST(RepairNan, ChangesOnlyBareMemberValues) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"a": NaN, "b": NaN})", R"({"a": null, "b": null})"},
      {R"({"a": [NaN]})", R"({"a": [NaN]})"},
      {R"({"a":NaN})", R"({"a":NaN})"},
      // Text inside string literals stays as sent.
      {R"({"s": "x: NaN, y: NaN}", "t": NaN})", R"({"s": "x: NaN, y: NaN}", "t": null})"},
      {R"({"s": "q\": NaN,", "t": 1})", R"({"s": "q\": NaN,", "t": 1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(repair_nan(c.in), c.out) << c.in;
}

TEST(Secrets, KeysAndPasswordsAreMasked) {
  EXPECT_EQ(mask_secret(""), "<empty>");
  EXPECT_EQ(mask_secret("short-key"), "****");
  EXPECT_EQ(mask_secret("abcdefghijklmnopqrstuvwxyz"), "abcd****");
  EXPECT_EQ(mask_secret("ééééééééééééééééééééé"), "éééé****");
  EXPECT_EQ(mask_url("https://user:s3cret@host.example:8/p"), "https://user:****@host.example:8/p");
  EXPECT_EQ(mask_url("https://host.example/p@q"), "https://host.example/p@q");
  EXPECT_EQ(mask_url("user:pw@host"), "user:****@host");
}

TEST(Secrets, CredentialMembersOfRepliesAreMasked) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {R"({"targets": {"db": {"host": "h", "secretKey": "s3cr3t"}}})",
       R"({"targets": {"db": {"host": "h", "secretKey": "****"}}})"},
      {R"({"Password" : 1234, "apiKey":"k\"q", "token": null})", R"({"Password" : "****", "apiKey":"****", "token": null})"},
      // Values that merely look like names, arrays and objects stay.
      {R"({"name": "password", "tokens": ["a"], "auth": {"x": 1}})", R"({"name": "password", "tokens": ["a"], "auth": {"x": 1}})"},
      // A text cut short inside a secret.
      {R"({"db_password": "hunt)", R"({"db_password": "****")"},
      {R"({"secret)", R"({"secret)"},
      {"not json: \"secret\"", "not json: \"secret\""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secret_members(c.in), c.out) << c.in;
}

TEST(Utf8, LossyAndPrefix) {
  EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_prefix("héllo", 2), "hé");
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));
}

}  // namespace
}  // namespace vz::api
