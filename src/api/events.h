// The event records the module reports to the service: the HTTP API event, the WebSocket
// message event and the object event, with the texts they share (timestamps, the storage path
// of bodies, the diagnostic notation of replies) and the masked copy that logs show.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace vz::api {

// The OBO identity and decision a fingerprint result carries.
struct OboInfo {
  std::string user_name;
  std::string api_id;
  std::vector<uint64_t> redact_nmers;
};

// RFC 3339 in UTC with "+00:00"; the fraction has 3, 6 or 9 digits, whichever is exact, and is
// left out when zero.
std::string format_rfc3339(std::chrono::system_clock::time_point time);
std::string rfc3339_now();

// A random UUID of version 4 in lowercase hyphenated form. Throws when the system's entropy
// source fails.
std::string new_uuid_v4();

// "{prefix}{token}{bucket}/{api body prefix}/{digest hex}{api body suffix}" from the configuration,
// with the fallbacks "vod", "⋊⋉", "vyr_shared_bucket", "ATAP" and ".cbdy".
std::string body_storage_path(const config::ProcessorConfig& cfg, std::string_view digest_hex);

// Null, Bool(true), Number(1.5), String("text"), Array [..], Object {"key": ..}.
std::string diagnostic_notation(const nlohmann::json& value);

// A copy for logs: the values of members whose names look like credentials (Authorization,
// Proxy-Authorization, Cookie, Set-Cookie, API keys, tokens, secrets, passwords) and of "cookies"
// objects become "****"; so do the second items of [name, value] pairs with such names, and the
// values of such parameters in the "query" texts and in the "?" part of the path texts.
nlohmann::json masked_for_log(const nlohmann::json& event);
// The event as two-space indented JSON (compact when that fails), masked, for the full-event logs.
std::string event_log_text(const nlohmann::json& event);

struct HttpEventInput {
  std::string api_id;
  std::string api_path;
  std::optional<std::string> api_host;
  std::string request_sha256_hex;
  std::string response_sha256_hex;
  uint64_t request_length = 0;
  uint64_t response_length = 0;
  std::string request_body_path;
  std::string response_body_path;
  std::optional<OboInfo> request_obo;
  std::optional<OboInfo> response_obo;
  std::optional<std::string> from_host;
  std::string request_content_type;
  std::string response_content_type;
  std::optional<nlohmann::json> metadata;
};
nlohmann::json build_http_event(const HttpEventInput& in);

struct WsEventInput {
  std::string api_id;
  std::string api_path;
  std::optional<std::string> api_host;
  std::string direction;
  std::string event_time;
  std::string sha256_hex;
  uint64_t data_length = 0;
  std::string body_path;
  std::optional<OboInfo> obo;
  std::optional<std::string> from_host;
  std::string content_type;
  std::optional<nlohmann::json> metadata;
};
nlohmann::json build_ws_event(const WsEventInput& in);

struct ObjectEventInput {
  std::string owner;
  std::string object_key;
  std::string source_host;
  std::string bucket;
  std::string object_name;
  std::string content_type;
  std::string bucket_host;
  uint64_t size = 0;
};
nlohmann::json build_object_event(const ObjectEventInput& in);

// The process-wide table of storage provider keys and their hosts: "cs3aws" and "vod".
const std::map<std::string, std::string>& vesk_provider_hosts();

}  // namespace vz::api
