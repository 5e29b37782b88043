/*
 * Builds the API client's error values and renders them in two forms: a sentence for people and a
 * structural text for embedding in other errors. The factories store a Kind plus one payload
 * string, and add a status, an attempt count or a transport kind only where that Kind has one.
 * Both renderers switch on the Kind to decide which of these fields to read.
 */
#include "api/error.h"

#include <fmt/format.h>

#include "common/debug_form.h"

namespace vz::api {
namespace {

const char* http_kind_name(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Timeout: return "Timeout";
    case HttpError::Kind::Connect: return "Connect";
    case HttpError::Kind::Cancelled: return "Cancelled";
    // Other leaves the switch and is shown as "Request", as would be a value outside the enum.
    case HttpError::Kind::Other: break;
  }
  return "Request";
}

}  // namespace

// Doubled braces are fmt's escape for literal ones, so a timeout reads HttpError { kind: Timeout,
// message: .. }.
std::string HttpError::structural() const {
  return fmt::format("HttpError {{ kind: {}, message: {} }}", http_kind_name(kind), quoted(message));
}

std::string JsonError::structural() const { return fmt::format("JsonError({})", quoted(message)); }

ApiError ApiError::request(HttpError error) {
  ApiError e(Kind::RequestError, std::move(error.message));
  // Only the message was moved from, so error.kind is still intact here.
  e.http_kind_ = error.kind;
  return e;
}

ApiError ApiError::server(uint16_t status, std::string message) {
  ApiError e(Kind::ServerError, std::move(message));
  e.status_ = status;
  return e;
}

ApiError ApiError::service_unavailable(uint64_t attempts, std::string host) {
  // The host goes into the shared text_ field, which display() and structural() read back as the
  // host for this Kind.
  ApiError e(Kind::ServiceUnavailable, std::move(host));
  e.attempts_ = attempts;
  return e;
}

std::string ApiError::display() const {
  switch (kind_) {
    case Kind::MissingApiKey:
      return "Missing API key. Please provide an API key via parameter or VYR_API_KEY environment variable.";
    case Kind::InvalidHostUrl: return "Invalid Quorl host URL: " + text_;
    case Kind::RequestError: return "HTTP request error: " + text_;
    case Kind::InvalidApiKey:
      return "Invalid API key. Please check your credentials or generate a new API key.";
    case Kind::ServerError: return fmt::format("Server returned error {}: {}", status_, text_);
    case Kind::SerializationError: return "JSON serialization error: " + text_;
    case Kind::ServiceUnavailable:
      return fmt::format("Service unavailable after {} attempts. Check if {} is running and reachable.", attempts_,
                         text_);
    case Kind::InvalidParameter: return "Missing or invalid parameter: " + text_;
    case Kind::Other: break;
  }
  // Other shows its text alone, without a prefix.
  return text_;
}

std::string ApiError::structural() const {
  switch (kind_) {
    case Kind::MissingApiKey: return "MissingApiKey";
    case Kind::InvalidHostUrl: return "InvalidHostUrl(" + quoted(text_) + ")";
    // The HttpError was taken apart by request(); it is put together again here so that its own
    // structural form appears nested inside.
    case Kind::RequestError: return "RequestError(" + HttpError{http_kind_, text_}.structural() + ")";
    case Kind::InvalidApiKey: return "InvalidApiKey";
    case Kind::ServerError: return fmt::format("ServerError {{ status: {}, message: {} }}", status_, quoted(text_));
    case Kind::SerializationError: return "SerializationError(" + JsonError{text_}.structural() + ")";
    case Kind::ServiceUnavailable:
      return fmt::format("ServiceUnavailable {{ attempts: {}, host: {} }}", attempts_, quoted(text_));
    case Kind::InvalidParameter: return "InvalidParameter(" + quoted(text_) + ")";
    case Kind::Other: break;
  }
  return "Other(" + quoted(text_) + ")";
}

}  // namespace vz::api
