// The event records and the texts they share, built without a network.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "api/content_type.h"
#include "api/events.h"
#include "api/host.h"
#include "api/storage.h"
#include "config/config.h"

namespace vz::api {
namespace {

using nlohmann::json;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Checks the JSON records built for HTTP, WebSocket and object events, and the helpers around
// them: timestamps, identifiers, storage paths, log masking, host names and content types. Tests
// fill an input struct, mostly through http_input or ws_input, pass it to a builder and compare
// the returned JSON with literal values. The builders read the process environment, so tests whose
// expected values contain a host name first create a HostnameGuard, which sets HOSTNAME and puts
// the former state back at scope end. That environment belongs to the whole process, so these
// tests must not run concurrently in one process.
class HostnameGuard {
 public:
  explicit HostnameGuard(const char* value) {
    // Copy the old value before setenv, because the pointer that getenv returns may not survive a
    // change to the environment.
    if (const char* old = std::getenv("HOSTNAME")) old_ = old;
    setenv("HOSTNAME", value, 1);
  }
  ~HostnameGuard() {
    if (old_) {
      setenv("HOSTNAME", old_->c_str(), 1);
    } else {
      unsetenv("HOSTNAME");
    }
  }

 private:
  // Empty when HOSTNAME did not exist at construction. That differs from holding "", which the
  // destructor restores as a set but empty variable.
  std::optional<std::string> old_;
};

// Gives the expected api.host.ip on whichever machine runs the test: its address, or JSON null
// when none is found.
json local_ip_json() {
  auto ip = local_ip_address();
  return ip ? json(*ip) : json(nullptr);
}

// Collects member names only, so a test can pin the exact set of members while values such as the
// current time vary.
std::set<std::string> keys_of(const json& object) {
  std::set<std::string> keys;
  for (const auto& item : object.items()) keys.insert(item.key());
  return keys;
}

TEST(PostingTexts, Rfc3339KeepsTheShortestExactFraction) {
  // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 481000000 ns gives .481,
  // 481203000 ns gives .481203, and 10 ns needs all nine digits, .000000010.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1740820527000000000, "2025-03-01T09:15:27+00:00"},
      {1740820527481000000, "2025-03-01T09:15:27.481+00:00"},
      {1740820527481203000, "2025-03-01T09:15:27.481203+00:00"},
      {1740820527481203001, "2025-03-01T09:15:27.481203001+00:00"},
      {1740820527000000010, "2025-03-01T09:15:27.000000010+00:00"},
  };
  for (const auto& [nanos, text] : cases) {
    // The tick of system_clock depends on the platform, hence the cast. With ticks coarser than a
    // nanosecond it would truncate, and the cases ending in 001 and 010 would not match.
    EXPECT_EQ(format_rfc3339(system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(nanos)))),
              text);
  }
  // The current time has no fixed text, so only its shape is checked. The fraction is optional
  // because the clock may read a whole second.
  EXPECT_TRUE(std::regex_match(rfc3339_now(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
}

TEST(PostingTexts, UuidVersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_uuid_v4();
    // The literal 4 is the version digit, and [89ab] is the digit whose top two bits, 10, mark the
    // standard variant.
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a single repeated identifier would leave fewer than 200 entries.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(PostingTexts, BodyStoragePath) {
  config::ProcessorConfig cfg;
  std::string hex(64, 'a');
  EXPECT_EQ(body_storage_path(cfg, hex), "vod⋊⋉vyr_shared_bucket/ATAP/" + hex + ".cbdy");
  // An empty hash is not rejected: the path then ends in the bare suffix.
  EXPECT_EQ(body_storage_path(cfg, ""), "vod⋊⋉vyr_shared_bucket/ATAP/.cbdy");
  cfg.object_sources.default_prefix = "p";
  // The global section has to hold a value before the two assignments through it. The result then
  // joins "p", "~", "b", "/", "X", "/", the hash and ".s".
  cfg.global = config::GlobalConfig{};
  cfg.global->token = "~";
  cfg.global->shared_bucket = "b";
  cfg.cqf.api_body_prefix = "X";
  cfg.cqf.api_body_suffix = ".s";
  EXPECT_EQ(body_storage_path(cfg, "00ff"), "p~b/X/00ff.s");
}

TEST(PostingTexts, DiagnosticNotation) {
  EXPECT_EQ(diagnostic_notation(json::parse(R"({"status":"error"})")), R"(Object {"status": String("error")})");
  // Members come out in key order, not input order, because nlohmann::json keeps objects sorted:
  // "a" is printed before "b".
  EXPECT_EQ(diagnostic_notation(json::parse(R"({"b":[1,1.5,null,true],"a":{}})")),
            R"(Object {"a": Object {}, "b": Array [Number(1), Number(1.5), Null, Bool(true)]})");
  EXPECT_EQ(diagnostic_notation(json("say \"hi\"\n")), R"(String("say \"hi\"\n"))");
  EXPECT_EQ(diagnostic_notation(json::array()), "Array []");
  EXPECT_EQ(diagnostic_notation(json(-3)), "Number(-3)");
}

TEST(PostingTexts, LoggedCopiesMaskSecretsOnly) {
  // Credentials sit in several forms here: header and cookie objects, bare query strings, paths
  // with a query, and name/value pairs. Harmless neighbours such as "accept" and page=2 have to
  // survive.
  json event = {{"C.REQ",
                 {{"headers",
                   {{"Authorization", "Bearer abc"}, {"proxy-authorization", "Basic x"}, {"Cookie", "s=1"},
                    {"X-Api-Key", "k"}, {"X-Auth-Token", "tok-1"}, {"client_secret", "cs-1"},
                    {"accept", "text/plain"}}},
                  {"cookies", {{"session", "s3cret"}}},
                  {"query", "a=1&api_key=k3y&b=2&access_token=t0k"}}},
                {"R.QUERY", "api_key=k3y"},
                {"api.path", "/v1/x?api_key=k3y&page=2"},
                {"R.API", "gw/v1/x?token=t0k"},
                {"C.RSP",
                 {{"headers", {{"Set-Cookie", json::array({"a=1", "b=2"})}}},
                  {"path", "/plain"},
                  {"pairs", json::array({json::array({"Authorization", "Bearer abc"}),
                                         json::array({"Accept", "*/*"})})}}}};
  json masked = masked_for_log(event);
  // Names are caught in mixed and in lower case, and the whole value goes, including the "Bearer"
  // or "Basic" scheme word.
  EXPECT_EQ(masked["C.REQ"]["headers"],
            (json{{"Authorization", "****"}, {"proxy-authorization", "****"}, {"Cookie", "****"},
                  {"X-Api-Key", "****"}, {"X-Auth-Token", "****"}, {"client_secret", "****"},
                  {"accept", "text/plain"}}));
  EXPECT_EQ(masked["C.REQ"]["cookies"], (json{{"session", "****"}}));
  // Within a query only the values of credential parameters are replaced; the other parameters,
  // their order and the separators stay.
  EXPECT_EQ(masked["C.REQ"]["query"], "a=1&api_key=****&b=2&access_token=****");
  EXPECT_EQ(masked["R.QUERY"], "api_key=****");
  // A masked array collapses into one string, so the number of cookies is not shown either.
  EXPECT_EQ(masked["C.RSP"]["headers"]["Set-Cookie"], "****");
  EXPECT_EQ(masked["api.path"], "/v1/x?api_key=****&page=2");
  EXPECT_EQ(masked["R.API"], "gw/v1/x?token=****");
  EXPECT_EQ(masked["C.RSP"]["path"], "/plain");
  // In a list of pairs the first element decides whether the second is masked, so the "Accept"
  // pair is left alone.
  EXPECT_EQ(masked["C.RSP"]["pairs"], json::parse(R"([["Authorization", "****"], ["Accept", "*/*"]])"));
  EXPECT_EQ(event["api.path"], "/v1/x?api_key=k3y&page=2");
  EXPECT_EQ(event["C.REQ"]["headers"]["Authorization"], "Bearer abc");  // the event itself is unchanged
  std::string text = event_log_text(event);
  // Searching the finished text finds a leaked value at whatever depth it sits, which comparing
  // single members would not.
  EXPECT_EQ(text.find("abc"), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("k3y"), std::string::npos);
  // A line break and two spaces before the first key show that the log text is indented rather
  // than on one line.
  EXPECT_NE(text.find("\n  \"C.REQ\""), std::string::npos);
}

// Other spellings of credentials that events carry: an "Authentication" header, session members.
TEST(PostingTexts, LoggedCopiesMaskAuthenticationAndSessions) {
  // Each place holds a different secret, so the value streamed on failure tells which member
  // leaked.
  json event = {{"C.REQ", {{"headers", {{"Authentication", "Basic dXNlcjpwdw=="}, {"X-Session-Id", "sid-4721"}}}}},
                {"user.session", "us-4722"},
                {"metadata", {{"session", "s-4723"}, {"sessions", 2}, {"user", "kept"}}}};
  const std::string text = event_log_text(event);
  for (const char* secret : {"dXNlcjpwdw", "sid-4721", "us-4722", "s-4723"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // "kept" stands beside the masked session member, so masking has to work member by member and
  // not blank the whole metadata object.
  EXPECT_NE(text.find("\"kept\""), std::string::npos);
}

// Baseline input: hosts, on-behalf-of data and metadata keep their defaults, and each test sets
// only what it is about. Hashes, lengths, paths and content types differ between request and
// response, so swapped sides cannot go unnoticed.
HttpEventInput http_input() {
  HttpEventInput in;
  in.api_id = "api-1";
  in.api_path = "/v1/chat";
  in.request_sha256_hex = std::string(64, '1');
  in.response_sha256_hex = std::string(64, '2');
  in.request_length = 1532;
  in.response_length = 7;
  in.request_body_path = "req/path";
  in.response_body_path = "rsp/path";
  in.request_content_type = "application/json";
  in.response_content_type = "application/octet-stream";
  return in;
}

TEST(HttpEvent, WithoutMetadata) {
  HostnameGuard host("observer-7");
  json e = build_http_event(http_input());
  EXPECT_EQ(keys_of(e), (std::set<std::string>{"C.REQ", "C.RSP", "R.API", "R.ARGS", "R.ID", "R.QUERY", "R.TIME",
                                               "R.VERSION", "api.host.ip", "api.host.name", "api.path",
                                               "event.latency", "event.time", "latency_ms", "user.from.host.ip",
                                               "user.from.host.name", "user.name", "user.session"}));
  // The whole object is compared, so an extra member fails too. Without metadata the headers are
  // made from the input's length and content type, with the length as text: 1532 becomes "1532".
  json req = {{"base64", false},
              {"body", "req/path"},
              {"cookies", json::object()},
              {"headers", {{"content-length", "1532"}, {"content-type", "application/json"}}},
              {"host", "observer-7"},
              {"method", ""},
              {"obo.api.id", nullptr},
              {"obo.user.name", nullptr},
              {"path", "/v1/chat"},
              {"query", ""},
              {"sha256", std::string(64, '1')}};
  // The response side has no host, method, path or query, and its code is 0 while no status is
  // known.
  json rsp = {{"base64", false},
              {"body", "rsp/path"},
              {"code", 0},
              {"cookies", json::object()},
              {"headers", {{"content-length", "7"}, {"content-type", "application/octet-stream"}}},
              {"obo.api.id", nullptr},
              {"obo.user.name", nullptr},
              {"sha256", std::string(64, '2')}};
  EXPECT_EQ(e["C.REQ"], req);
  EXPECT_EQ(e["C.RSP"], rsp);
  EXPECT_EQ(e["R.API"], "observer-7/v1/chat");
  // This is the two-character string "{}", not an empty JSON object.
  EXPECT_EQ(e["R.ARGS"], "{}");
  EXPECT_EQ(e["R.ID"], "api-1");
  EXPECT_EQ(e["R.QUERY"], "");
  EXPECT_EQ(e["R.VERSION"], "VoRoved.auto.1.0");
  // Both members need the same clock reading; two separate readings could differ and break this
  // equality.
  EXPECT_EQ(e["R.TIME"], e["event.time"]);
  EXPECT_EQ(e["api.host.ip"], local_ip_json());
  EXPECT_EQ(e["api.host.name"], "observer-7");
  EXPECT_EQ(e["api.path"], "/v1/chat");
  // Without a from_host this member falls back to the host name, so it does not necessarily hold
  // an address.
  EXPECT_EQ(e["user.from.host.ip"], "observer-7");
  EXPECT_EQ(e["user.from.host.name"], "observer-7");
  EXPECT_EQ(e["user.name"], "");
  EXPECT_EQ(e["user.session"], "");
  std::string text = e.dump();
  // JSON comparison treats 0 and 0.0 as equal, so only the dumped text proves that latency is
  // stored as a floating-point number and the code as an integer.
  EXPECT_NE(text.find(R"("event.latency":0.0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("latency_ms":0.0,)"), std::string::npos);
  EXPECT_NE(text.find(R"("code":0,)"), std::string::npos);
}

TEST(HttpEvent, MetadataMembers) {
  HostnameGuard host("observer-7");
  struct Case {
    json metadata;
    std::function<void(const json&)> check;
  };
  const Case cases[] = {
      {{{"request_headers", {{"Content-Type", "text/plain"}}}},
       [](const json& e) {
         // Header names are compared case-sensitively when the defaults are added: "Content-Type"
         // does not count as "content-type", so both appear.
         EXPECT_EQ(e["C.REQ"]["headers"], (json{{"Content-Type", "text/plain"}, {"content-length", "1532"},
                                                {"content-type", "application/json"}}));
       }},
      {{{"request_headers", {{"content-type", "text/plain"}, {"content-length", "9"}}}},
       [](const json& e) {
         // Headers already given under the exact lower-case names win over the computed ones: "9"
         // stays although request_length is 1532.
         EXPECT_EQ(e["C.REQ"]["headers"], (json{{"content-type", "text/plain"}, {"content-length", "9"}}));
       }},
      {{{"request_headers", "raw"}, {"response_headers", nullptr}, {"request_cookies", nullptr}},
       [](const json& e) {
         // A value that is not an object, even null, is passed through as it is, with no default
         // headers added.
         EXPECT_EQ(e["C.REQ"]["headers"], "raw");
         EXPECT_TRUE(e["C.RSP"]["headers"].is_null());
         EXPECT_TRUE(e["C.REQ"]["cookies"].is_null());
       }},
      {{{"status_code", -1}}, [](const json& e) { EXPECT_EQ(e["C.RSP"]["code"], 0); }},
      {{{"status_code", 200.0}}, [](const json& e) { EXPECT_EQ(e["C.RSP"]["code"], 0); }},
      {{{"status_code", 200}}, [](const json& e) { EXPECT_EQ(e["C.RSP"]["code"], 200); }},
      {{{"latency_ms", "12"}}, [](const json& e) { EXPECT_EQ(e["latency_ms"], 0.0); }},
      {{{"latency_ms", 12}},
       [](const json& e) {
         EXPECT_NE(e.dump().find(R"("event.latency":12.0,)"), std::string::npos);
         EXPECT_NE(e.dump().find(R"("latency_ms":12.0,)"), std::string::npos);
       }},
      {{{"latency_ms", std::numeric_limits<double>::infinity()}},
       [](const json& e) {
         // This looks at the stored value, not the dumped text. dump would print null for an
         // infinite number anyway, so the builder itself has to store null.
         EXPECT_TRUE(e["event.latency"].is_null());
         EXPECT_TRUE(e["latency_ms"].is_null());
       }},
      {{{"method", "POST"}, {"query", "a=1"}, {"user_name", "bob"}, {"user_session", "s1"},
        {"user_from_host_ip", ""}, {"user_from_host_name", "client-host"}, {"request_cookies", {{"c", "1"}}},
        {"response_cookies", json::array()}, {"ignored", 1}},
       [](const json& e) {
         EXPECT_EQ(e["C.REQ"]["method"], "POST");
         EXPECT_EQ(e["C.REQ"]["query"], "a=1");
         EXPECT_EQ(e["R.QUERY"], "a=1");
         EXPECT_EQ(e["user.name"], "bob");
         EXPECT_EQ(e["user.session"], "s1");
         // An empty string in the metadata counts as given and is not replaced by the host name.
         EXPECT_EQ(e["user.from.host.ip"], "");
         EXPECT_EQ(e["user.from.host.name"], "client-host");
         EXPECT_EQ(e["C.REQ"]["cookies"], (json{{"c", "1"}}));
         EXPECT_EQ(e["C.RSP"]["cookies"], json::array());
         EXPECT_FALSE(e.contains("ignored"));
       }},
      {{{"method", nullptr}, {"user_name", 5}}, [](const json& e) {
         // A null or a number where text is expected is treated as absent, which gives the default
         // "".
         EXPECT_EQ(e["C.REQ"]["method"], "");
         EXPECT_EQ(e["user.name"], "");
       }},
  };
  for (const auto& c : cases) {
    HttpEventInput in = http_input();
    in.metadata = c.metadata;
    SCOPED_TRACE(c.metadata.dump());
    c.check(build_http_event(in));
  }
}

TEST(HttpEvent, HostsPathsAndObo) {
  HostnameGuard host("observer-7");
  HttpEventInput in = http_input();
  in.api_path = "//chat/send";
  in.api_host = "gw";
  in.from_host = "10.1.2.3";
  in.request_obo = OboInfo{"", "api-9", {}};
  in.response_obo = OboInfo{"carol", "", {1, 2}};
  json e = build_http_event(in);
  // The leading slashes of "//chat/send" shrink to one separator in R.API, while api.path keeps
  // the path unchanged.
  EXPECT_EQ(e["R.API"], "gw/chat/send");
  EXPECT_EQ(e["api.path"], "//chat/send");
  EXPECT_EQ(e["api.host.name"], "gw");
  EXPECT_EQ(e["C.REQ"]["host"], "gw");
  EXPECT_EQ(e["user.from.host.ip"], "10.1.2.3");
  EXPECT_EQ(e["user.from.host.name"], "10.1.2.3");
  EXPECT_EQ(e["C.REQ"]["obo.api.id"], "api-9");
  // An empty string in OboInfo becomes null in the event.
  EXPECT_TRUE(e["C.REQ"]["obo.user.name"].is_null());
  EXPECT_TRUE(e["C.RSP"]["obo.api.id"].is_null());
  EXPECT_EQ(e["C.RSP"]["obo.user.name"], "carol");

  // Here an empty host counts as none and falls back to the host name, unlike an empty
  // user_from_host_ip in the metadata.
  in.api_host = "";
  in.from_host = "";
  e = build_http_event(in);
  EXPECT_EQ(e["api.host.name"], "observer-7");
  EXPECT_EQ(e["C.REQ"]["host"], "observer-7");
  EXPECT_EQ(e["R.API"], "observer-7/chat/send");
  EXPECT_EQ(e["user.from.host.ip"], "observer-7");
}

// The event time is not a valid timestamp, so a test that finds it in the event knows it was
// copied without being parsed.
WsEventInput ws_input(std::string direction) {
  WsEventInput in;
  in.api_id = "ws-api";
  in.api_path = "/ws/chat";
  in.direction = std::move(direction);
  in.event_time = "not a time";
  in.sha256_hex = "abcd";
  in.data_length = 42;
  in.body_path = "body/path";
  in.content_type = "text/plain";
  return in;
}

TEST(WsEvent, RequestSide) {
  HostnameGuard host("observer-7");
  json e = build_ws_event(ws_input(">"));
  EXPECT_EQ(e.size(), 22u);
  // With no on-behalf-of data obo.api.id falls back to the event's own api_id, whereas in HTTP
  // events it is null.
  json req = {{"base64", false},
              {"body", "body/path"},
              {"cookies", json::object()},
              {"headers", {{"content-length", "42"}, {"content-type", "text/plain"}}},
              {"host", "observer-7"},
              {"method", "WEBSOCKET"},
              {"obo.api.id", "ws-api"},
              {"obo.user.name", nullptr},
              {"path", "/ws/chat"},
              {"query", ""},
              {"sha256", "abcd"}};
  EXPECT_EQ(e["C.REQ"], req);
  // The side that carries no payload is a stub: fixed code 200, empty body, and no sha256 or obo
  // members.
  EXPECT_EQ(e["C.RSP"], (json{{"base64", false}, {"body", ""}, {"code", 200}, {"cookies", json::object()},
                              {"headers", json::object()}}));
  EXPECT_EQ(e["R.API"], "observer-7/ws/chat");
  EXPECT_EQ(e["R.ARGS"], "{}");
  EXPECT_EQ(e["R.ID"], "ws-api");
  EXPECT_EQ(e["R.QUERY"], "");
  EXPECT_EQ(e["R.TIME"], "not a time");
  EXPECT_EQ(e["event.time"], "not a time");
  EXPECT_EQ(e["R.VERSION"], "VoRoved.auto.ws.1.0");
  EXPECT_EQ(e["api.host.ip"], local_ip_json());
  EXPECT_EQ(e["api.ws.connection.id"], "");
  EXPECT_EQ(e["api.ws.msg.seq"], 0);
  EXPECT_EQ(e["data.bytes"], 42);
  EXPECT_EQ(e["event.direction"], ">");
  EXPECT_EQ(e["user.session"], "");
  EXPECT_NE(e.dump().find(R"("event.latency":0.0,)"), std::string::npos);
  EXPECT_NE(e.dump().find(R"("latency_ms":0.0,)"), std::string::npos);
}

TEST(WsEvent, ResponseSideAndMetadata) {
  HostnameGuard host("observer-7");
  // Only the exact text ">" selects the request side; ">>", " >" and "" are handled like "<".
  for (const char* direction : {"<", ">>", " >", ""}) {
    WsEventInput in = ws_input(direction);
    in.obo = OboInfo{"dave", "", {}};
    in.metadata = json{{"upgrade_headers", {{"Sec-WebSocket-Key", "k"}}},
                       {"api.ws.msg.seq", 7},
                       {"api.ws.connection.id", "conn-1"},
                       {"api_ws_msg_seq", 9}};
    json e = build_ws_event(in);
    SCOPED_TRACE(direction);
    EXPECT_EQ(e["C.REQ"], (json{{"base64", false},
                                {"body", ""},
                                {"cookies", json::object()},
                                {"headers", {{"Sec-WebSocket-Key", "k"}}},
                                {"host", "observer-7"},
                                {"method", "WEBSOCKET"},
                                {"path", "/ws/chat"}}));
    EXPECT_EQ(e["C.RSP"], (json{{"base64", false},
                                {"body", "body/path"},
                                {"code", 200},
                                {"cookies", json::object()},
                                {"headers", json::object()},
                                {"obo.api.id", "ws-api"},
                                {"obo.user.name", "dave"},
                                {"sha256", "abcd"}}));
    // The dotted key supplies the sequence number, 7, and not the underscore spelling, which holds
    // 9.
    EXPECT_EQ(e["api.ws.msg.seq"], 7);
    EXPECT_EQ(e["api.ws.connection.id"], "conn-1");
    EXPECT_EQ(e["event.direction"], direction);
  }
  WsEventInput in = ws_input(">");
  in.metadata = json{{"upgrade_headers", nullptr}, {"api_ws_msg_seq", 9}};
  json e = build_ws_event(in);
  // A null upgrade_headers replaces the computed length and type headers on the request side.
  EXPECT_TRUE(e["C.REQ"]["headers"].is_null());
  // The underscore spelling alone is ignored, so the number stays at its default of 0.
  EXPECT_EQ(e["api.ws.msg.seq"], 0);
}

TEST(ObjectEvent, EveryMember) {
  // The default region us-west-2 appears only while this variable is unset; a value from the
  // caller's environment would replace it.
  unsetenv("AWS_DEFAULT_REGION");
  // The fields are filled by position and nearly all are text, so reordering the struct would swap
  // values without a compile error.
  ObjectEventInput in{"alice", "b1/alice/reports/q1.pdf", "src-host", "b1", "alice/reports/q1.pdf",
                      "application/pdf", "bucket.host", 1234};
  json e = build_object_event(in);
  std::string id = e["eventID"];
  std::string agent = "quorl:vyr_genai_lib:object-0.2.0";
  // The identifier and both times change with every build, so they are copied from the event. This
  // comparison therefore proves only that event.id equals eventID; the time formats are checked
  // further down.
  json want = {{"additionalEventData", {{"bytesTransferredIn", 1234}}},
               {"api.host.name", "bucket.host"},
               {"api.name", "PutObject"},
               {"api.path", "b1/alice/reports/q1.pdf"},
               {"awsRegion", "us-west-2"},
               {"bucket.name", "b1"},
               {"event.code", 200},
               {"event.direction", ">"},
               {"event.id", id},
               {"event.latency", 1},
               {"event.method.name", "PutObject"},
               {"event.source.name", "quorl:vyr_genai_lib:object"},
               {"event.source.version", "0.2.0"},
               {"event.time", e["event.time"]},
               {"event.type", "ObjectScan"},
               {"eventID", id},
               {"eventName", "PutObject"},
               {"eventSource", "quorl:vyr_genai_lib:object"},
               {"eventTime", e["eventTime"]},
               {"eventType", "ObjectScan"},
               {"eventVersion", "0.2.0"},
               {"latency_ms", 2},
               {"object.bytes", 1234},
               {"object.id", "b1/alice/reports/q1.pdf"},
               {"object.mime_type", "application/pdf"},
               {"object.name", "alice/reports/q1.pdf"},
               {"requestParameters", {{"Host", "bucket.host"}, {"bucketName", "b1"}, {"key", "alice/reports/q1.pdf"}}},
               {"sourceIPAddress", "src-host"},
               {"user.from.host.ip", "src-host"},
               {"user.name", "alice"},
               {"user.type", "vyr.svcId"},
               {"user.ua", agent},
               {"userAgent", agent},
               {"userIdentity", {{"type", "vyr.svcId"}, {"userName", "alice"}}}};
  EXPECT_EQ(e, want);
  EXPECT_EQ(e.size(), 34u);
  EXPECT_NE(build_object_event(in)["eventID"], id);
  std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)");
  EXPECT_TRUE(std::regex_match(e["eventTime"].get<std::string>(), stamp));
  EXPECT_TRUE(std::regex_match(e["event.time"].get<std::string>(), stamp));

  // A region that is set but empty is used as it is; only an unset variable gives the default.
  setenv("AWS_DEFAULT_REGION", "", 1);
  EXPECT_EQ(build_object_event(in)["awsRegion"], "");
  setenv("AWS_DEFAULT_REGION", "eu-central-1", 1);
  EXPECT_EQ(build_object_event(in)["awsRegion"], "eu-central-1");
  unsetenv("AWS_DEFAULT_REGION");
}

TEST(HostDetection, HostnameSources) {
  {
    HostnameGuard host("from-env");
    EXPECT_EQ(get_hostname(), "from-env");
  }
  HostnameGuard empty("");
  // An empty HOSTNAME counts as missing. The order is then the system's host name, the local
  // address, and finally "". Calling the same helpers keeps the expectation valid on any machine.
  std::string expected = system_hostname().value_or(local_ip_address().value_or(""));
  EXPECT_EQ(get_hostname(), expected);
  // A colon would mean an IPv6 address.
  if (auto ip = local_ip_address()) EXPECT_EQ(ip->find(':'), std::string::npos);
}

TEST(ContentTypes, DetectionAndPaths) {
  // The file name is tried first, ignoring case, so "x.JSON" wins over PDF bytes; the bytes decide
  // when the name gives nothing useful. The gzip literal is read as a C string and stops at its
  // zero byte, so three bytes are enough to recognise it.
  const std::tuple<std::string, std::optional<std::string>, std::string> cases[] = {
      {"plain", std::string("report.json"), "application/json"},
      {"%PDF-1.7", std::string("x.JSON"), "application/json"},
      {"%PDF-1.7", std::string("blob.bin"), "application/pdf"},  // octet-stream by name: the bytes decide
      {"%PDF-1.7", std::string("README"), "application/pdf"},
      {"%PDF-1.7", std::string(".bashrc"), "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", std::nullopt, "image/png"},
      {"\x1f\x8b\x08\x00", std::string("archive.tar.gz"), "application/gzip"},
      {"", std::nullopt, "application/x-empty"},
      {"hello", std::nullopt, "application/octet-stream"},
  };
  for (const auto& [data, name, want] : cases) EXPECT_EQ(detect_content_type(data, name), want) << data;
  EXPECT_FALSE(mime_from_extension("dir.d/..").has_value());
  // Only the last path component counts, so a dot in a directory name is not an extension.
  EXPECT_FALSE(mime_from_extension("a.json/file").has_value());
  EXPECT_TRUE(parse_mime_type("text/plain; charset=utf-8"));
  EXPECT_FALSE(parse_mime_type("text"));
  EXPECT_FALSE(parse_mime_type("text/pla in"));

  // Each UTF-8 byte is escaped separately, so one three-byte symbol becomes three escapes, while
  // slashes remain separators.
  EXPECT_EQ(encode_object_path("vod⋊⋉b/ATAP/ab.cbdy"), "vod%E2%8B%8A%E2%8B%89b/ATAP/ab.cbdy");
  // The percent sign is escaped as well, so a path that is already encoded would be encoded a
  // second time.
  EXPECT_EQ(encode_object_path("/a b/c?d#e%f/"), "/a%20b/c%3Fd%23e%25f/");
  EXPECT_EQ(encode_object_path("a/.hidden/..x"), "a/.hidden/..x");
  // A "." or ".." segment is refused wherever it stands, because URL handling may resolve it and
  // address another object. Names that merely begin with dots, as in the line above, pass.
  for (const char* bad : {".", "..", "a/../b", "a/./b", "a/..", "../a"}) {
    EXPECT_FALSE(encode_object_path(bad).has_value()) << bad;
  }
}

TEST(ProviderHosts, TwoFixedEntries) {
  const auto& hosts = vesk_provider_hosts();
  EXPECT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts.at("vod"), "quorl-shared");
  EXPECT_FALSE(hosts.at("cs3aws").empty());
  // Keys are case-sensitive, and an unknown or empty one has no entry to fall back on.
  EXPECT_EQ(hosts.count("VOD"), 0u);
  EXPECT_EQ(hosts.count(""), 0u);
}

}  // namespace
}  // namespace vz::api
