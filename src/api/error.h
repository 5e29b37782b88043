// The service API client's one error type, with its display text and its structural form
// (the form another error shows when it embeds an ApiError).
#pragma once

#include <cstdint>
#include <string>

namespace vz::api {

// A failure of the HTTP transport (no response was received).
struct HttpError {
  enum class Kind {
    Timeout,    // the request's time limit expired
    Connect,    // the connection could not be established (refused, name not resolved, TLS handshake)
    Cancelled,  // the caller gave up on the call
    Other,
  };
  Kind kind = Kind::Other;
  std::string message;

  bool retryable() const { return kind == Kind::Timeout || kind == Kind::Connect; }
  std::string structural() const;
};

// A failure of JSON encoding or decoding.
struct JsonError {
  std::string message;
  std::string structural() const;
};

class ApiError {
 public:
  enum class Kind {
    MissingApiKey,
    InvalidHostUrl,
    RequestError,
    InvalidApiKey,
    ServerError,
    SerializationError,
    ServiceUnavailable,
    InvalidParameter,
    Other,
  };

  static ApiError missing_api_key() { return ApiError(Kind::MissingApiKey); }
  static ApiError invalid_host_url(std::string text) { return ApiError(Kind::InvalidHostUrl, std::move(text)); }
  static ApiError request(HttpError error);
  static ApiError invalid_api_key() { return ApiError(Kind::InvalidApiKey); }
  static ApiError server(uint16_t status, std::string message);
  static ApiError serialization(JsonError error) { return ApiError(Kind::SerializationError, std::move(error.message)); }
  static ApiError service_unavailable(uint64_t attempts, std::string host);
  static ApiError invalid_parameter(std::string text) { return ApiError(Kind::InvalidParameter, std::move(text)); }
  static ApiError other(std::string text) { return ApiError(Kind::Other, std::move(text)); }

  Kind kind() const { return kind_; }
  // The payload text: the message of InvalidHostUrl, InvalidParameter, Other, ServerError,
  // SerializationError and RequestError; the host of ServiceUnavailable; empty otherwise.
  const std::string& text() const { return text_; }
  uint16_t status() const { return status_; }
  uint64_t attempts() const { return attempts_; }
  HttpError::Kind http_kind() const { return http_kind_; }

  std::string display() const;
  std::string structural() const;

 private:
  explicit ApiError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  uint16_t status_ = 0;
  uint64_t attempts_ = 0;
  HttpError::Kind http_kind_ = HttpError::Kind::Other;
};

}  // namespace vz::api
