/*
 * Builds the JSON event records for HTTP exchanges, WebSocket messages and stored objects, and
 * renders them for logs. The HTTP and WebSocket builders read optional caller metadata through
 * tolerant helpers, resolve the observing host, assemble request and response objects, and pass
 * these to a common base before adding their own members. The object builder fills a flat record
 * from its input and constants. Masking works on a copy, so logging leaves the event itself
 * unchanged.
 */
#include "api/events.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

#include "api/host.h"
#include "api/util.h"
#include "common/debug_form.h"
#include "common/random.h"

namespace vz::api {
namespace {

using nlohmann::json;

// A metadata member of the wanted kind, else none.
const json* member(const std::optional<json>& metadata, const char* key) {
  // Metadata may be absent or any JSON value; one that is not an object counts as having no
  // members.
  if (!metadata || !metadata->is_object()) return nullptr;
  auto it = metadata->find(key);
  // The pointer refers into the caller's metadata, so it is valid only while that JSON lives
  // unchanged.
  return it == metadata->end() ? nullptr : &*it;
}

// A member of another type yields the fallback just like an absent one, while an empty string that
// is present is returned as it is.
std::string meta_string(const std::optional<json>& metadata, const char* key, std::string fallback) {
  const json* v = member(metadata, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::move(fallback);
}

uint64_t meta_unsigned(const std::optional<json>& metadata, const char* key) {
  const json* v = member(metadata, key);
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // The library keeps signed and unsigned integers as separate types, so a 200 stored from a C++
  // int arrives here. Negative numbers, fractions and numeric strings give 0.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return 0;
}

// A copied member: absent gives {}, null stays null.
json meta_copy(const std::optional<json>& metadata, const char* key) {
  const json* v = member(metadata, key);
  return v != nullptr ? *v : json::object();
}

// Adds "content-type" and "content-length" to an object of headers that lacks them (exact names).
void complete_headers(json& headers, const std::string& content_type, uint64_t length) {
  // Copied metadata can be null or another type; indexing a string or number by key would throw,
  // so such a value stays untouched.
  if (!headers.is_object()) return;
  // The lookup is case-sensitive: headers holding "Content-Type" still gain a separate
  // "content-type".
  if (!headers.contains("content-type")) headers["content-type"] = content_type;
  if (!headers.contains("content-length")) headers["content-length"] = std::to_string(length);
}

// The member pointer selects which OboInfo string to read. No identity and an empty string both
// become JSON null, so consumers see one form of "not known".
json obo_member(const std::optional<OboInfo>& obo, std::string OboInfo::*field) {
  if (!obo || ((*obo).*field).empty()) return nullptr;
  return (*obo).*field;
}

// Strips the leading slashes so that exactly one separates host and path: "h" with "//v1/x" gives
// "h/v1/x".
std::string api_route(const std::string& host, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("{}/{}", host, path);
}

// JSON has no NaN or infinity, so these are stored as null explicitly.
json latency_value(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// The machine that observed the traffic, as an event names it.
struct Observer {
  std::string api_host;     // the caller's api host when given, else this machine's name
  std::string source_host;  // the caller's from host when given, else this machine's name
  json local_ip;            // null when no address was found
};

// An empty host string is treated like an absent one. The machine's name and address are looked up
// on each call, even when both hosts are given.
Observer observe(const std::optional<std::string>& api_host, const std::optional<std::string>& from_host) {
  std::string host_name = get_hostname();
  std::optional<std::string> ip = local_ip_address();
  return Observer{api_host && !api_host->empty() ? *api_host : host_name,
                  from_host && !from_host->empty() ? *from_host : host_name, ip ? json(*ip) : json(nullptr)};
}

// The members the HTTP API event and the WebSocket event share.
json api_event_base(json req, json rsp, const Observer& o, const std::string& api_id, const std::string& api_path,
                    const std::optional<json>& md) {
  // The metadata's user address and name each fall back to source_host, so "user.from.host.ip" may
  // hold a host name rather than an address.
  return json{
      {"C.REQ", std::move(req)},
      {"C.RSP", std::move(rsp)},
      {"R.API", api_route(o.api_host, api_path)},
      {"R.ARGS", "{}"},
      {"R.ID", api_id},
      {"api.host.ip", o.local_ip},
      {"api.host.name", o.api_host},
      {"api.path", api_path},
      {"user.from.host.ip", meta_string(md, "user_from_host_ip", o.source_host)},
      {"user.from.host.name", meta_string(md, "user_from_host_name", o.source_host)},
      {"user.name", meta_string(md, "user_name", "")},
  };
}

bool is_path_key(std::string_view key) { return key == "path" || key == "api.path" || key == "R.API"; }

// Edits the value in place and recurses, with depth bounding the recursion so that deeply nested
// input cannot exhaust the stack. The order of the branches matters: the first match decides how a
// member is treated, and only unmatched members are descended into.
void mask_in_place(json& value, int depth) {
  if (depth > kMaxJsonDepth) return;
  if (value.is_object()) {
    for (auto& [key, v] : value.items()) {
      // Checked before the credential names so that a cookies object keeps its cookie names and
      // loses only the values. A "cookies" member of another type goes on to the later branches.
      if (key == "cookies" && v.is_object()) {
        for (auto& [name, cookie] : v.items()) cookie = "****";
      } else if (is_credential_name(key)) {
        // The whole value is replaced, whatever its type, so nothing nested below a credential
        // name remains.
        v = "****";
      } else if ((key == "query" || key == "R.QUERY") && v.is_string()) {
        v = mask_query(v.get_ref<const std::string&>());
      } else if (is_path_key(key) && v.is_string()) {
        // Path members can carry a query string of their own, which is why they need masking as
        // well as "query".
        v = mask_path_query(v.get_ref<const std::string&>());
      } else {
        mask_in_place(v, depth + 1);
      }
    }
  } else if (value.is_array()) {
    for (auto& v : value) {
      // Headers given as [name, value] pairs.
      if (v.is_array() && v.size() == 2 && v[0].is_string() &&
          is_credential_name(v[0].get_ref<const std::string&>())) {
        // The name stays readable: ["Cookie", "a=1"] becomes ["Cookie", "****"].
        v[1] = "****";
      } else {
        mask_in_place(v, depth + 1);
      }
    }
  }
}

// Appends to one shared output string while recursing, which avoids building a temporary text per
// level.
void append_notation(std::string& out, const json& value, int depth) {
  switch (value.type()) {
    case json::value_t::null: out += "Null"; return;
    case json::value_t::boolean: out += value.get<bool>() ? "Bool(true)" : "Bool(false)"; return;
    case json::value_t::string: out += "String(" + ::vz::quoted(value.get_ref<const std::string&>()) + ")"; return;
    case json::value_t::array: {
      out += "Array [";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        // At the depth limit the item's text is left out, but its separator is still written.
        if (depth < kMaxJsonDepth) append_notation(out, item, depth + 1);
      }
      out += "]";
      return;
    }
    case json::value_t::object: {
      out += "Object {";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += ::vz::quoted(key) + ": ";
        // At the limit the key remains with nothing after its colon.
        if (depth < kMaxJsonDepth) append_notation(out, item, depth + 1);
      }
      out += "}";
      return;
    }
    // The three numeric types, signed, unsigned and floating, all arrive here, and dump() writes
    // their JSON digits.
    default:
      out += "Number(" + value.dump() + ")";
      return;
  }
}

}  // namespace

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  auto nanos_total = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  int64_t secs = nanos_total / 1000000000;
  int64_t nanos = nanos_total % 1000000000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1.5 s,
  // secs is -1 and nanos -500000000; the adjustment gives -2 and 500000000, which is the same
  // instant with a positive fraction.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  time_t t = static_cast<time_t>(secs);
  tm utc{};
  // gmtime_r fills the caller's own tm, so concurrent calls do not share a buffer as they would
  // with gmtime.
  gmtime_r(&t, &utc);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (nanos != 0) {
    // Picks the shortest exact width: 120000000 ns gives ".120", 120500000 gives ".120500" and
    // 120500001 gives ".120500001". The zero padding keeps the leading zeros of small fractions.
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  return out + "+00:00";
}

std::string rfc3339_now() { return format_rfc3339(std::chrono::system_clock::now()); }

std::string new_uuid_v4() {
  unsigned char b[16];
  fill_os_random(b, sizeof b);
  // Sets the high four bits to the version, 4, and keeps the random low four: 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // Sets the top two bits to binary 10, the standard variant: 0xFF becomes 0xBF, so this digit is
  // 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

std::string body_storage_path(const config::ProcessorConfig& cfg, std::string_view digest_hex) {
  // A null pointer stands for a missing global section, so token and bucket each need a check of
  // both the section and the field.
  const config::GlobalConfig* global = cfg.global ? &*cfg.global : nullptr;
  std::string prefix = cfg.object_sources.default_prefix.value_or("vod");
  std::string token = global && global->token ? *global->token : "⋊⋉";
  std::string bucket = global && global->shared_bucket ? *global->shared_bucket : "vyr_shared_bucket";
  std::string body_prefix = cfg.cqf.api_body_prefix.value_or("ATAP");
  std::string body_suffix = cfg.cqf.api_body_suffix.value_or(".cbdy");
  // Prefix, token and bucket are joined without separators. With the fallbacks alone, digest
  // "ab12" gives "vod⋊⋉vyr_shared_bucket/ATAP/ab12.cbdy". Fallbacks replace only absent settings;
  // an empty one is used as it is.
  return fmt::format("{}{}{}/{}/{}{}", prefix, token, bucket, body_prefix, digest_hex, body_suffix);
}

std::string diagnostic_notation(const json& value) {
  std::string out;
  append_notation(out, value, 0);
  return out;
}

json masked_for_log(const json& event) {
  json copy = event;
  mask_in_place(copy, 0);
  return copy;
}

std::string event_log_text(const json& event) {
  json masked = masked_for_log(event);
  try {
    // The strict dump throws on strings that are not valid UTF-8, which traffic data may contain.
    // The fallback puts replacement characters there, so a log text is still produced.
    return masked.dump(2);
  } catch (const json::exception&) {
    return masked.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

json build_http_event(const HttpEventInput& in) {
  // Read once and used for both R.TIME and event.time, so the two agree. It is the time of
  // building the event, not of the exchange.
  std::string timestamp = rfc3339_now();
  Observer o = observe(in.api_host, in.from_host);
  const auto& md = in.metadata;

  std::string method = meta_string(md, "method", "");
  std::string query = meta_string(md, "query", "");
  double latency = 0.0;
  // A missing or non-numeric latency is reported as 0.0.
  if (const json* v = member(md, "latency_ms"); v != nullptr && v->is_number()) latency = v->get<double>();

  json req = {
      {"base64", false},
      {"body", in.request_body_path},
      {"cookies", meta_copy(md, "request_cookies")},
      {"headers", meta_copy(md, "request_headers")},
      {"host", o.api_host},
      {"method", method},
      {"obo.api.id", obo_member(in.request_obo, &OboInfo::api_id)},
      {"obo.user.name", obo_member(in.request_obo, &OboInfo::user_name)},
      {"path", in.api_path},
      {"query", query},
      {"sha256", in.request_sha256_hex},
  };
  // Must run before req is moved into the event below. Headers supplied by the metadata win; the
  // measured type and length only fill gaps.
  complete_headers(req["headers"], in.request_content_type, in.request_length);
  // Without a usable "status_code" in the metadata, the response code is 0.
  json rsp = {
      {"base64", false},
      {"body", in.response_body_path},
      {"code", meta_unsigned(md, "status_code")},
      {"cookies", meta_copy(md, "response_cookies")},
      {"headers", meta_copy(md, "response_headers")},
      {"obo.api.id", obo_member(in.response_obo, &OboInfo::api_id)},
      {"obo.user.name", obo_member(in.response_obo, &OboInfo::user_name)},
      {"sha256", in.response_sha256_hex},
  };
  complete_headers(rsp["headers"], in.response_content_type, in.response_length);

  json event = api_event_base(std::move(req), std::move(rsp), o, in.api_id, in.api_path, md);
  event["R.QUERY"] = query;
  event["R.TIME"] = timestamp;
  event["R.VERSION"] = "VoRoved.auto.1.0";
  event["event.latency"] = latency_value(latency);
  event["event.time"] = timestamp;
  event["latency_ms"] = latency_value(latency);
  event["user.session"] = meta_string(md, "user_session", "");
  return event;
}

json build_ws_event(const WsEventInput& in) {
  Observer o = observe(in.api_host, in.from_host);
  // Here a missing OBO api id falls back to the event's own api id, whereas the HTTP event reports
  // null.
  std::string obo_api_id = in.obo && !in.obo->api_id.empty() ? in.obo->api_id : in.api_id;
  json obo_user = obo_member(in.obo, &OboInfo::user_name);
  const auto& md = in.metadata;

  json req, rsp;
  // A WebSocket message has no response of its own, so the direction decides which side carries
  // the body, digest and OBO members: ">" fills the request, any other value the response. The
  // other side gets an empty body.
  if (in.direction == ">") {
    req = {
        {"base64", false},
        {"body", in.body_path},
        {"cookies", json::object()},
        {"headers", meta_copy(md, "upgrade_headers")},
        {"host", o.api_host},
        {"method", "WEBSOCKET"},
        {"obo.api.id", obo_api_id},
        {"obo.user.name", obo_user},
        {"path", in.api_path},
        {"query", ""},
        {"sha256", in.sha256_hex},
    };
    // Completes the upgrade headers with this message's type and length. The other branch leaves
    // them as copied, since its request has no body.
    complete_headers(req["headers"], in.content_type, in.data_length);
    rsp = {{"base64", false}, {"body", ""}, {"code", 200}, {"cookies", json::object()}, {"headers", json::object()}};
  } else {
    req = {
        {"base64", false},  {"body", ""},
        {"cookies", json::object()},
        {"headers", meta_copy(md, "upgrade_headers")},
        {"host", o.api_host}, {"method", "WEBSOCKET"},
        {"path", in.api_path},
    };
    rsp = {
        {"base64", false},
        {"body", in.body_path},
        {"code", 200},
        {"cookies", json::object()},
        {"headers", json::object()},
        {"obo.api.id", obo_api_id},
        {"obo.user.name", obo_user},
        {"sha256", in.sha256_hex},
    };
  }

  json event = api_event_base(std::move(req), std::move(rsp), o, in.api_id, in.api_path, md);
  event["R.QUERY"] = "";
  // The caller supplies the message time, so it is not replaced by the time of building.
  event["R.TIME"] = in.event_time;
  event["R.VERSION"] = "VoRoved.auto.ws.1.0";
  event["api.ws.connection.id"] = meta_string(md, "api.ws.connection.id", "");
  // A missing or negative sequence number becomes 0, which cannot be told from a real 0.
  event["api.ws.msg.seq"] = meta_unsigned(md, "api.ws.msg.seq");
  event["data.bytes"] = in.data_length;
  event["event.direction"] = in.direction;
  event["event.latency"] = 0.0;
  event["event.time"] = in.event_time;
  event["latency_ms"] = 0.0;
  event["user.session"] = "";
  return event;
}

json build_object_event(const ObjectEventInput& in) {
  static constexpr const char* kSource = "quorl:vyr_genai_lib:object";
  static constexpr const char* kVersion = "0.2.0";
  static constexpr const char* kName = "PutObject";
  static constexpr const char* kType = "ObjectScan";
  static constexpr const char* kUserType = "vyr.svcId";
  // One id serves both "event.id" and "eventID", so the two spellings name the same event.
  std::string id = new_uuid_v4();
  std::string agent = fmt::format("{}-{}", kSource, kVersion);
  json event = json::object();
  // The double braces make an object with one member; the inner pair is its key and value.
  event["additionalEventData"] = {{"bytesTransferredIn", in.size}};
  event["api.host.name"] = in.bucket_host;
  event["api.name"] = kName;
  event["api.path"] = fmt::format("{}/{}", in.bucket, in.object_name);
  // The region comes from the environment of this process, not from the bucket.
  event["awsRegion"] = env_var("AWS_DEFAULT_REGION").value_or("us-west-2");
  event["bucket.name"] = in.bucket;
  event["event.code"] = 200u;
  event["event.direction"] = ">";
  event["event.id"] = id;
  // This latency, like event.code and latency_ms, is a constant and not a measurement.
  event["event.latency"] = 1u;
  event["event.method.name"] = kName;
  event["event.source.name"] = kSource;
  event["event.source.version"] = kVersion;
  // The clock is read again for event.time, so the two texts can differ slightly and should not be
  // compared for equality.
  event["eventTime"] = rfc3339_now();
  event["event.time"] = rfc3339_now();
  event["event.type"] = kType;
  event["eventID"] = id;
  event["eventName"] = kName;
  event["eventSource"] = kSource;
  event["eventType"] = kType;
  event["eventVersion"] = kVersion;
  event["latency_ms"] = 2u;
  event["object.bytes"] = in.size;
  event["object.id"] = in.object_key;
  event["object.mime_type"] = in.content_type;
  event["object.name"] = in.object_name;
  event["requestParameters"] = {{"Host", in.bucket_host}, {"bucketName", in.bucket}, {"key", in.object_name}};
  event["sourceIPAddress"] = in.source_host;
  event["user.from.host.ip"] = in.source_host;
  event["user.name"] = in.owner;
  event["user.type"] = kUserType;
  event["user.ua"] = agent;
  event["userAgent"] = agent;
  event["userIdentity"] = {{"type", kUserType}, {"userName", in.owner}};
  return event;
}

const std::map<std::string, std::string>& vesk_provider_hosts() {
  // Built on the first call, with initialisation that is thread-safe in C++, and shared
  // afterwards; the returned reference stays valid until static objects are destroyed at exit.
  static const std::map<std::string, std::string> hosts = {
      {"cs3aws", "s3.amazonaws.com"},
      {"vod", "quorl-shared"},
  };
  return hosts;
}

}  // namespace vz::api
