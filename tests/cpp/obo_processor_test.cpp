// The OBO processor against a real PostgreSQL server (the throwaway cluster of
// scripts/start-postgres, found through VZ_TEST_PG_*; skipped without one): initialisation and its
// failures, the decisions of requests and responses with the fixture's rules, termination of
// original calls, and the pool's bounds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "config/config.h"
#include "config_log_capture.h"
#include "obo/processor.h"
#include "obo/registry.h"

namespace vz::obo {
namespace {

using namespace std::chrono_literals;
using config::testing::LogCapture;

// Drives OboProcessor from outside: settings go in through initialize(), decisions come back from
// request_obo() and response_obo(), and further effects are read from log records, the registry of
// original calls and the server's tables. The OboConnection tests run without a test server. Those
// on the OboDatabase fixture can insert rows into obo_rules and obo_terminations to choose what
// the server's functions answer, and read obo_calls to see what was sent. Pool settings and the
// registry live outside any one processor, so the settings are put back after use and the tests
// register ids of their own.
std::optional<pg::ConnectParams> test_server() {
  const char* port = std::getenv("VZ_TEST_PG_PORT");
  if (port == nullptr) return std::nullopt;
  // The port alone decides whether there is a server. Another variable that is unset becomes an
  // empty string, which leads to a failed connection in SetUp() rather than a skip.
  auto env = [](const char* name) { return std::string(std::getenv(name) ? std::getenv(name) : ""); };
  return pg::ConnectParams{env("VZ_TEST_PG_HOST"), port, env("VZ_TEST_PG_USER"), env("VZ_TEST_PG_PASSWORD"),
                           env("VZ_TEST_PG_DATABASE")};
}

config::ProcessorConfig obo_config(const pg::ConnectParams& p) {
  config::ProcessorConfig c;
  c.obo.enable_obo = true;
  c.obo.postgres_host = p.host;
  c.obo.postgres_port = p.port;
  c.obo.postgres_user = p.user;
  c.obo.postgres_password = p.password;
  c.obo.postgres_database = p.dbname;
  return c;
}

bool has(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

class OboDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = test_server();
    // Skipping in SetUp() keeps the test body from running, but GoogleTest still calls TearDown(),
    // which therefore must not use admin_: it is null then.
    if (!server) GTEST_SKIP() << "no test PostgreSQL server (run through scripts/with-postgres)";
    params_ = *server;
    // The override applies to pools that processors build later, in whatever test. Without the
    // reset here and in TearDown(), the 300 ms statement timeout of one test could cut off
    // statements of the next.
    processor_testing::set_pool_settings(std::nullopt);
    auto admin = pg::Pool::connect(params_);
    ASSERT_TRUE(admin) << admin.error();
    admin_ = *admin;
    sql("SELECT obo_reset()");
    config_ = obo_config(params_);
  }
  void TearDown() override { processor_testing::set_pool_settings(std::nullopt); }

  // Gives the first row, or nothing both when the statement yields no row and when it fails; a
  // failure is also recorded against the test, which goes on. A caller must expect a row before it
  // dereferences the result.
  std::optional<pg::Row> sql(const std::string& text, std::vector<pg::Param> params = {}) {
    auto r = admin_->query_one(text, params);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().text);
    return r ? *r : std::nullopt;
  }
  void rule(const char* direction, const char* user, const char* api, const char* action, const char* out_user,
            const char* out_api, double sleep = 0) {
    // A null pointer becomes an SQL NULL, while "" stays an empty string; the tests of responses
    // rely on the latter to answer with an empty API id.
    auto text = [](const char* v) { return pg::Param{v ? std::optional<std::string>(v) : std::nullopt, pg::kTextOid}; };
    // The seventh value travels as text with type 0, which leaves its type to the server; the cast
    // to float8 in the statement settles it.
    sql("INSERT INTO obo_rules VALUES ($1, $2, $3, $4, $5, $6, $7::float8)",
        {text(direction), text(user), text(api), text(action), text(out_user), text(out_api),
         {std::to_string(sleep), 0}});
  }
  // The failure is recorded with EXPECT because ASSERT returns without a value and cannot be used
  // in a function that has a result. The processor takes the pool settings in force now, so a test
  // that wants others sets them before this call.
  OboProcessor ready_processor() {
    OboProcessor p;
    auto r = p.initialize(config_);
    EXPECT_TRUE(r) << r.error();
    return p;
  }

  pg::ConnectParams params_;
  std::shared_ptr<pg::Pool> admin_;
  config::ProcessorConfig config_;
};

// The settings are filled in one by one: host, user and password are asked for in that order, so
// each value supplied uncovers the next error. Port and database name have defaults and raise
// none.
TEST(OboConnection, ParamsAndMaskedUrl) {
  config::OboConfig obo;
  EXPECT_EQ(connect_params(obo).error(), "Missing postgres_host in config");
  obo.postgres_host = "db";
  EXPECT_EQ(connect_params(obo).error(), "Missing postgres_user in config");
  obo.postgres_user = "u";
  EXPECT_EQ(connect_params(obo).error(), "Missing postgres_password in config");
  // The password holds characters with a meaning in a URL. The masked form shows five asterisks in
  // its place, whatever it contains.
  obo.postgres_password = "p@ss/w#rd:1";
  auto p = connect_params(obo);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->port, "5432");
  EXPECT_EQ(p->dbname, "postgres");
  EXPECT_EQ(masked_postgres_url(*p), "postgresql://u:*****@db:5432/postgres");
  // PostgreSQL's bigint is signed, so keys from 2^63 upwards are sent as the negative number with
  // the same 64 bits: 2^64 - 1 becomes -1 and 2^63 becomes -9223372036854775808.
  EXPECT_EQ(pg::bigint_array({0, 1, 18446744073709551615ull, 9223372036854775808ull}),
            "{0,1,-1,-9223372036854775808}");
}

TEST(OboConnection, SwitchedOffAndUnusableProcessors) {
  LogCapture logs;
  config::ProcessorConfig off;
  off.obo.enable_obo = false;
  OboProcessor p;
  ASSERT_TRUE(p.initialize(off));
  // Initialising a switched-off processor twice succeeds both times and writes one Info record per
  // call, hence the two counted below. It then counts as initialised without being ready.
  ASSERT_TRUE(p.initialize(off));
  EXPECT_TRUE(p.initialized());
  EXPECT_FALSE(p.ready());
  EXPECT_EQ(logs.messages_at(log::Level::Info).size(), 2u);
  // Not ready: the caller's identity, nothing redacted, no database work.
  ChunkTexts chunks;
  chunks.insert_or_assign(7, "abc");
  // The caller's own API id loses its suffix, "api-P" to "api", while the on-behalf id "other-P"
  // in the response below is kept whole.
  auto req = p.request_obo(chunks, "abc", "text/plain", "alice", "api-P", off, true);
  EXPECT_EQ(req.chunk, "abc");
  EXPECT_EQ(req.info.user_name, "alice");
  EXPECT_EQ(req.info.api_id, "api");
  auto resp = p.response_obo(chunks, "abc", "text/plain", "alice", "api", "", "other-P", off, true);
  EXPECT_EQ(resp.info.user_name, "alice");
  EXPECT_EQ(resp.info.api_id, "other-P");
  EXPECT_EQ(p.original_call_terminated("alice", "api"), 0);
  EXPECT_TRUE(has(logs.messages(), "request_obo: Failed to initialize OBO database"));
  EXPECT_TRUE(has(logs.messages(), "response_obo: OBO database not initialized. Call request_obo() first."));
  EXPECT_TRUE(has(logs.messages(), "original_call_terminated: OBO database not initialized"));
}

TEST(OboConnection, SettingsWithoutADatabaseFailButAnUnreachableOneLeavesOboOn) {
  // A listener that never accepts: the connection is made but nothing ever answers.
  int hang = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 from the zeroed address lets the system pick a free port; getsockname() reads back
  // which one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(hang, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into the backlog by itself, so a client connects without any
  // accept() and then waits for a reply until its own timeout.
  ASSERT_EQ(::listen(hang, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(hang, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string hang_port = std::to_string(ntohs(addr.sin_port));
  // A port nobody listens on.
  int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in caddr{};
  caddr.sin_family = AF_INET;
  caddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(closed, reinterpret_cast<sockaddr*>(&caddr), sizeof caddr);
  // getsockname() reads the length as the size of the buffer and overwrites it, so it is set again
  // before the second call.
  len = sizeof caddr;
  ::getsockname(closed, reinterpret_cast<sockaddr*>(&caddr), &len);
  // The number is read while the socket is still bound. As listen() was not called on it and it is
  // then closed, a connection to that port is refused.
  const std::string closed_port = std::to_string(ntohs(caddr.sin_port));
  ::close(closed);

  pg::PoolSettings quick;
  // Keeps the silent listener from holding the test up: the attempt gives up after 400 ms, well
  // inside the 5 s allowed per case.
  quick.acquire_timeout = 400ms;
  processor_testing::set_pool_settings(quick);
  // With no test server the placeholder settings do, since no case needs a connection that works.
  // Each case changes the one setting, or the host and port, that makes it fail.
  auto base = obo_config(test_server().value_or(pg::ConnectParams{"127.0.0.1", "1", "u", "p", "d"}));
  struct Case {
    const char* name;
    std::function<void(config::ProcessorConfig&)> change;
    std::string error_start;
  };
  const Case cases[] = {
      {"no host", [](auto& c) { c.obo.postgres_host.reset(); },
       "Error building connection URL: Missing postgres_host in config"},
      {"refused", [&](auto& c) { c.obo.postgres_host = "127.0.0.1"; c.obo.postgres_port = closed_port; },
       "Failed to connect to PostgreSQL: "},
      {"never answers", [&](auto& c) { c.obo.postgres_host = "127.0.0.1"; c.obo.postgres_port = hang_port; },
       "Failed to connect to PostgreSQL: pool timed out"},
      {"bad port text", [&](auto& c) { c.obo.postgres_port = "not a port"; }, "Failed to connect to PostgreSQL: "},
  };
  ChunkTexts chunks;
  chunks.insert_or_assign(7, "abc");
  for (const Case& c : cases) {
    auto cfg = base;
    c.change(cfg);
    OboProcessor p;
    LogCapture logs;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = p.initialize(cfg);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.name;
    EXPECT_EQ(p.pool(), nullptr);
    if (!p.database_error()) {  // settings that name no database: a disabled instance
      ASSERT_FALSE(r) << c.name;
      // rfind() from position 0 can match at the start alone, so this asks whether the error
      // begins with the expected text; the rest may depend on the system.
      EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << c.name << ": " << r.error();
      EXPECT_FALSE(p.initialized());
      continue;
    }
    // The database could not be reached: ready, its pool still to be built.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(p.database_error()->rfind(c.error_start, 0), 0u) << c.name << ": " << *p.database_error();
    EXPECT_TRUE(p.ready());
    // A decision skips the statement with an error record, and nothing tries the database again
    // before the retry interval has passed.
    logs.clear();
    auto req = p.request_obo(chunks, "abc", "text/plain", "alice", "api", cfg, true);
    EXPECT_EQ(req.info.user_name, "alice");
    EXPECT_EQ(req.chunk, "abc");
    // The caller's name is still filled in, so the flag is what tells this answer from one in
    // which the database confirmed the user.
    EXPECT_TRUE(req.identity_unknown) << c.name;
    EXPECT_TRUE(has(logs.messages(), "request_obo: OBO Database error: " + *p.database_error())) << c.name;
    // Called on a copy, which shows that the kept database error travels with it. The result 0
    // means that no call was terminated.
    EXPECT_EQ(OboProcessor(p).original_call_terminated("alice", "api"), 0);
    EXPECT_TRUE(has(logs.messages(), "original_call_terminated: OBO Database error: ")) << c.name;
    // A new attempt would log a record beginning with this text. The skipped statements quote the
    // same error after "request_obo: OBO Database error: ", so they do not match at position 0.
    for (const auto& m : logs.messages()) EXPECT_NE(m.rfind("Failed to connect to PostgreSQL", 0), 0u) << m;
  }
  processor_testing::set_pool_settings(std::nullopt);
  ::close(hang);
}

TEST_F(OboDatabase, WrongPasswordAndTheRealOne) {
  auto wrong = config_;
  wrong.obo.postgres_password = "not-the-password";
  OboProcessor bad;
  ASSERT_TRUE(bad.initialize(wrong));  // OBO stays on; the database is skipped until it takes the password
  const std::string error = bad.database_error().value_or("");
  EXPECT_NE(error.find("password authentication failed"), std::string::npos) << error;
  // The error text may reach the logs, so the password that was tried must not appear in it.
  EXPECT_EQ(error.find("not-the-password"), std::string::npos);

  LogCapture logs;
  OboProcessor good = ready_processor();  // the test role's password holds @ / # :
  EXPECT_TRUE(good.ready());
  // Initialisation opens one connection, runs its diagnostic query on it and gives it back; the
  // release record further down counts it as idle.
  EXPECT_EQ(good.pool()->size(), 1u);
  EXPECT_TRUE(has(logs.messages(), "initialize: Diagnostic query (SELECT 1) successful in "));
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find(params_.password), std::string::npos) << m;
  ASSERT_TRUE(good.initialize(config_));  // already initialised: no database work
  EXPECT_TRUE(has(logs.messages(), "initialize: OBO processor already initialized, skipping"));
  {
    OboProcessor copy(good);  // a copy shares the pool and logs when released
    logs.clear();
  }
  // The order matters: the record about the pool comes before the one about the processor.
  // Dropping the copy leaves the shared pool to the remaining processor, which is still ready.
  EXPECT_EQ(logs.messages()[0], "drop: Disposing connection pool with 1 connections (1 idle)");
  EXPECT_EQ(logs.messages()[1], "OBO processor being dropped - connection pool will be cleaned up by runtime");
  EXPECT_TRUE(good.ready());
}

TEST_F(OboDatabase, RequestIdentityRegistrationAndParameters) {
  OboProcessor p = ready_processor();
  // The columns are direction, caller, API id, action, and the user and API id to answer with. The
  // first rule returns the caller's own identity, the second another one, and only the former
  // makes the request an original call.
  rule("request", "alice", "orig", "row", "alice", "orig");
  rule("request", "alice", "proxy", "row", "bob", "elsewhere");
  ChunkTexts chunks;
  // This key is 2^63 + 1, which arrives as -9223372036854775807. The check on obo_calls accepts
  // both orders of the two keys.
  chunks.insert_or_assign(9223372036854775809ull, "x");
  chunks.insert_or_assign(5, "y");

  auto a = p.request_obo(chunks, "xy", "text/plain", "alice", "orig-G", config_, true);
  EXPECT_EQ(a.info.user_name, "alice");
  EXPECT_EQ(a.info.api_id, "orig");
  EXPECT_TRUE(a.info.redact_nmers.empty());  // the service API is not configured: nothing redacted
  EXPECT_EQ(a.chunk, "xy");
  EXPECT_TRUE(is_original_call("orig"));

  auto b = p.request_obo(chunks, "xy", "text/plain", "alice", "proxy", config_, true);
  EXPECT_EQ(b.info.user_name, "bob");
  EXPECT_EQ(b.info.api_id, "elsewhere");
  EXPECT_FALSE(is_original_call("proxy"));
  EXPECT_FALSE(is_original_call("elsewhere"));

  // The identity matches here as well, yet the final argument is false, so the call is not
  // registered.
  rule("request", "alice", "unmarked", "row", "alice", "unmarked");
  (void)p.request_obo(chunks, "", "text/plain", "alice", "unmarked", config_, false);
  EXPECT_FALSE(is_original_call("unmarked"));

  LogCapture logs;
  // "-G" is a suffix with nothing before it and leaves an empty id. The missing values are logged
  // but do not stop the statement, as the last row of obo_calls shows with its empty array.
  auto none = p.request_obo(ChunkTexts(), "", "text/plain", "", "-G", config_, true);  // no rule: no row
  EXPECT_EQ(none.info.user_name, "");
  EXPECT_EQ(none.info.api_id, "");
  EXPECT_TRUE(has(logs.messages(), "request_obo: Missing API user or API ID"));
  EXPECT_TRUE(has(logs.messages(), "request_obo: OBO query returned no results"));

  auto row = sql("SELECT nmers::text, api_id FROM obo_calls WHERE fn = 'request_obo' ORDER BY id LIMIT 1");
  ASSERT_TRUE(row);
  const std::string nmers = *(*row)[0];
  EXPECT_TRUE(nmers == "{-9223372036854775807,5}" || nmers == "{5,-9223372036854775807}") << nmers;
  EXPECT_EQ(*(*row)[1], "orig");
  auto last = sql("SELECT nmers::text FROM obo_calls ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(*(*last)[0], "{}");
}

TEST_F(OboDatabase, DatabaseErrorsAreLoggedNeverRaised) {
  pg::PoolSettings settings;
  settings.statement_timeout = 300ms;
  // Must come before ready_processor(), because the pool is built there. The "slow" rule sleeps
  // for 3 s, so the 300 ms limit cancels it and the call returns within the 2 s checked below.
  processor_testing::set_pool_settings(settings);
  OboProcessor p = ready_processor();
  rule("request", "u", "uniq", "unique_violation", "x", "y");
  rule("request", "u", "syntax", "syntax_error", "x", "y");
  rule("request", "u", "slow", "sleep", "x", "y", 3);
  rule("response", "u", "uniq", "unique_violation", "x", "y");
  struct Case {
    const char* api;
    bool response;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"uniq", false,
       {"request_obo: OBO Database error: error returned from database: duplicate key value violates unique constraint",
        "request_obo: Error details: Database { code: Some(\"23505\")",
        "request_obo: Database error code: Some(\"23505\") duplicate key value",
        "request_obo: Constraint violation: obo_probe_pkey"}},
      {"syntax", false,
       {"request_obo: Database error code: Some(\"42601\") syntax error at or near",
        "request_obo: SQL syntax error detected. Expected SQL function: request_obo(nmers bigint[], api_user text, "
        "api_id text)"}},
      {"slow", false,
       {"request_obo: OBO Database error: statement timed out after 300ms",
        "request_obo: Connection timeout detected. Check connection pool settings and database load."}},
      {"uniq", true,
       {"response_obo: Database error code: Some(\"23505\")", "response_obo: Constraint violation: obo_probe_pkey"}},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    const auto t0 = std::chrono::steady_clock::now();
    auto a = c.response ? p.response_obo(ChunkTexts(), "body", "t", "u", c.api, "", "", config_, true)
                        : p.request_obo(ChunkTexts(), "body", "t", "u", c.api, config_, true);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(a.info.user_name, "u") << c.api;
    EXPECT_EQ(a.info.api_id, c.api);
    EXPECT_EQ(a.chunk, "body");
    // The database did not say who the call runs for (a silent one included): decided for no user.
    EXPECT_TRUE(a.identity_unknown) << c.api;
    // Matching is by part of a record, as has() searches inside each message; text that follows
    // the quoted part may vary.
    for (const auto& line : c.lines) EXPECT_TRUE(has(logs.messages(), line)) << c.api << ": " << line;
  }
  // The pool recovers from the cancelled statement. A row, or none, names the identity.
  rule("request", "u", "fine", "row", "v", "fine");
  auto fine = p.request_obo(ChunkTexts(), "", "t", "u", "fine", config_, false);
  EXPECT_EQ(fine.info.user_name, "v");
  EXPECT_FALSE(fine.identity_unknown);
  // An answer without a row is still an answer: the caller's identity stands and is not marked
  // unknown, unlike after an error.
  EXPECT_FALSE(p.request_obo(ChunkTexts(), "", "t", "u", "no-rule", config_, false).identity_unknown);
}

TEST_F(OboDatabase, ResponsesTerminateRegisteredOriginalCalls) {
  OboProcessor p = ready_processor();
  // Registered directly, without a request. The registry is kept in this process, where
  // obo_reset() on the server cannot reach it, so a new test needs ids that no other test uses.
  add_original_call("resp-a");
  add_original_call("resp-b");
  add_original_call("resp-c");
  rule("response", "alice", "resp-a", "row", "carol", "");          // empty API: terminates
  rule("response", "alice", "resp-b", "row", "carol", "other");     // another API: does not
  rule("response", "alice", "resp-d", "row", "carol", "resp-d");    // not registered: does not
  sql("INSERT INTO obo_terminations VALUES ('alice', 'resp-c', 'row', 0)");

  // "resp-a-G" is reduced to "resp-a" before the rule and the registry are consulted. The rule's
  // empty API id leads to termination, and with no row for it in obo_terminations the server
  // answers 1, which removes the id.
  auto a = p.response_obo(ChunkTexts(), "", "t", "alice", "resp-a-G", "anonymous", "default", config_, true);
  EXPECT_EQ(a.info.user_name, "carol");
  EXPECT_EQ(a.info.api_id, "");
  EXPECT_FALSE(is_original_call("resp-a"));
  (void)p.response_obo(ChunkTexts(), "", "t", "alice", "resp-b", "", "", config_, true);
  EXPECT_TRUE(is_original_call("resp-b"));
  LogCapture logs;
  (void)p.response_obo(ChunkTexts(), "", "t", "alice", "resp-d", "", "", config_, true);
  EXPECT_FALSE(has(logs.messages(), "is an original call, terminating"));
  // No row: the identity from the OBO arguments, sent as given.
  auto none = p.response_obo(ChunkTexts(), "", "t", "alice", "norule", "", "obo-P", config_, true);
  EXPECT_EQ(none.info.user_name, "alice");
  EXPECT_EQ(none.info.api_id, "obo-P");
  auto sent = sql("SELECT obo_user, obo_api FROM obo_calls WHERE api_id = 'norule'");
  // An absent on-behalf user is sent as an empty string, not as NULL; dereferencing the column
  // relies on that.
  EXPECT_EQ(*(*sent)[0], "");
  EXPECT_EQ(*(*sent)[1], "obo-P");

  // original_call_terminated: the stored value; above 0 removes the id.
  EXPECT_EQ(p.original_call_terminated("alice", "resp-c"), 0);
  EXPECT_TRUE(is_original_call("resp-c"));
  // One row is changed step by step: a negative result is returned as stored, while NULL and a
  // failing statement both read as 0. Once the row is deleted, the server's answer is 1 and the id
  // goes.
  sql("UPDATE obo_terminations SET result = -3");
  EXPECT_EQ(p.original_call_terminated("alice", "resp-c-P"), -3);
  sql("UPDATE obo_terminations SET result = NULL");
  EXPECT_EQ(p.original_call_terminated("alice", "resp-c"), 0);
  sql("UPDATE obo_terminations SET action = 'syntax_error'");
  EXPECT_EQ(p.original_call_terminated("alice", "resp-c"), 0);
  sql("DELETE FROM obo_terminations");
  EXPECT_EQ(p.original_call_terminated("alice", "resp-c-G"), 1);
  EXPECT_FALSE(is_original_call("resp-c"));
}

TEST_F(OboDatabase, BookkeepingOfRunsWithoutChunks) {
  OboProcessor p = ready_processor();
  // With an empty on-behalf id the run is the caller's own, and "book-P" is registered as "book".
  // The result says whether this call changed the registry.
  EXPECT_TRUE(p.check_and_terminate("request", "u", "book-P", ""));
  EXPECT_TRUE(is_original_call("book"));
  EXPECT_FALSE(p.check_and_terminate("request", "u", "book", ""));           // already registered
  EXPECT_FALSE(p.check_and_terminate("request", "u", "other", "third"));     // on another's behalf
  EXPECT_FALSE(is_original_call("other"));
  EXPECT_FALSE(p.check_and_terminate("Response", "u", "book", ""));         // exact directions only
  EXPECT_TRUE(is_original_call("book"));
  sql("INSERT INTO obo_terminations VALUES ('u', 'book', 'row', 0)");
  // "book-P" and "book-G" are the same id once their suffixes are dropped, so this is not a call
  // on another's behalf and the database is asked.
  EXPECT_FALSE(p.check_and_terminate("response", "u", "book-P", "book-G"));  // the database says 0
  EXPECT_TRUE(is_original_call("book"));
  sql("DELETE FROM obo_terminations");
  EXPECT_TRUE(p.check_and_terminate("response", "u", "book-P", "book-G"));
  EXPECT_FALSE(is_original_call("book"));
  EXPECT_FALSE(p.check_and_terminate("response", "u", "book", ""));  // not registered: no statement
  // Of the calls above, just the two lower-case responses made while "book" was registered reach
  // the database; "Response" and the final call return before any statement.
  auto calls = sql("SELECT count(*) FROM obo_calls WHERE fn = 'original_call_terminated'");
  EXPECT_EQ(*(*calls)[0], "2");
}

TEST_F(OboDatabase, PoolBoundsAndRecovery) {
  pg::PoolSettings settings;
  settings.acquire_timeout = 300ms;
  auto pool = pg::Pool::connect(params_, settings);
  ASSERT_TRUE(pool);
  // A lease gives its connection back when it is destroyed or overwritten, so keeping five of them
  // here uses the pool up.
  std::vector<pg::Lease> held;
  for (int i = 0; i < 5; ++i) {
    auto l = (*pool)->acquire();
    ASSERT_TRUE(l) << l.error();
    held.push_back(std::move(*l));
  }
  EXPECT_EQ((*pool)->size(), 5u);
  auto sixth = (*pool)->acquire();
  ASSERT_FALSE(sixth);
  EXPECT_NE(sixth.error().find("timed out"), std::string::npos);
  // A waiter gets the first connection given back.
  std::thread giver([&] {
    // Shorter than the 300 ms the waiter is prepared to wait, so the connection comes back in
    // time.
    std::this_thread::sleep_for(50ms);
    held.pop_back();
  });
  auto waited = (*pool)->acquire();
  // The thread changes held, so it must have ended before held is cleared below.
  giver.join();
  ASSERT_TRUE(waited) << waited.error();
  // All leases are returned first, so that the connections the server is about to end are idle in
  // the pool and not in use.
  held.clear();
  *waited = pg::Lease();
  // Connections the server closed are found before they are handed out, and replaced.
  sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = current_user AND pid <> "
      "pg_backend_pid()");
  // pg_terminate_backend() signals the other processes and does not wait for them to exit; the
  // pause gives the closed connections time to show.
  std::this_thread::sleep_for(100ms);
  auto row = (*pool)->query_one("SELECT 41 + 1", {});
  ASSERT_TRUE(row) << row.error().text;
  EXPECT_EQ(*(**row)[0], "42");
  // Many threads share the pool.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // 12 threads with 20 queries each make 240, over no more than 5 connections. A query that timed
  // out waiting for one would not be counted, so the total shows that each got its turn.
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if ((*pool)->query_one("SELECT 1", {})) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 240);
  EXPECT_LE((*pool)->size(), 5u);
}

}  // namespace
}  // namespace vz::obo
