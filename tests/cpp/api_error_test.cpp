#include <gtest/gtest.h>

#include "api/error.h"

namespace vz::api {
namespace {

TEST(ApiError, DisplayAndStructuralForms) {
  struct Case {
    ApiError error;
    const char* display;
    const char* structural;
  };
  const Case cases[] = {
      {ApiError::missing_api_key(),
       "Missing API key. Please provide an API key via parameter or VYR_API_KEY environment variable.",
       "MissingApiKey"},
      {ApiError::invalid_host_url("No valid hosts provided"), "Invalid Quorl host URL: No valid hosts provided",
       "InvalidHostUrl(\"No valid hosts provided\")"},
      {ApiError::invalid_api_key(), "Invalid API key. Please check your credentials or generate a new API key.",
       "InvalidApiKey"},
      {ApiError::server(503, "busy \"now\""), "Server returned error 503: busy \"now\"",
       "ServerError { status: 503, message: \"busy \\\"now\\\"\" }"},
      {ApiError::service_unavailable(10, "http://127.0.0.1:9"),
       "Service unavailable after 10 attempts. Check if http://127.0.0.1:9 is running and reachable.",
       "ServiceUnavailable { attempts: 10, host: \"http://127.0.0.1:9\" }"},
      {ApiError::invalid_parameter("path\\x"), "Missing or invalid parameter: path\\x",
       "InvalidParameter(\"path\\\\x\")"},
      {ApiError::other("Quorl host URL not initialized"), "Quorl host URL not initialized",
       "Other(\"Quorl host URL not initialized\")"},
      {ApiError::other("line\nbreak"), "line\nbreak", "Other(\"line\\nbreak\")"},
      {ApiError::request(HttpError{HttpError::Kind::Timeout, "Timeout was reached"}),
       "HTTP request error: Timeout was reached",
       "RequestError(HttpError { kind: Timeout, message: \"Timeout was reached\" })"},
      {ApiError::serialization(JsonError{"bad"}), "JSON serialization error: bad",
       "SerializationError(JsonError(\"bad\"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.structural(), c.structural);
  }
}

TEST(ApiError, OnlyTimeoutsAndConnectFailuresRetry) {
  EXPECT_TRUE((HttpError{HttpError::Kind::Timeout, ""}.retryable()));
  EXPECT_TRUE((HttpError{HttpError::Kind::Connect, ""}.retryable()));
  EXPECT_FALSE((HttpError{HttpError::Kind::Other, ""}.retryable()));
  EXPECT_FALSE((HttpError{HttpError::Kind::Cancelled, ""}.retryable()));
}

}  // namespace
}  // namespace vz::api
