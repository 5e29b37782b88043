#include "obo/processor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "common/debug_form.h"
#include "common/log.h"
#include "common/runtime.h"
#include "common/secrets.h"
#include "config/global_state.h"
#include "obo/registry.h"

namespace vz::obo {
namespace {

constexpr std::string_view T = kOboTarget;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRequestSignature = "request_obo(nmers bigint[], api_user text, api_id text)";
constexpr std::string_view kResponseSignature =
    "response_obo(nmers bigint[], api_user text, api_id text, obo_user text, obo_api text)";

// The waits of the first test of a new pool.
constexpr pg::Millis kInitialAcquire{15000};
constexpr pg::Millis kInitialPing{5000};

struct TestKnobs {
  std::mutex mu;
  std::optional<pg::PoolSettings> settings;
};
TestKnobs& knobs() {
  static auto* k = new TestKnobs();
  return *k;
}

std::string elapsed_since(Clock::time_point t) {
  return pipeline::duration_debug_form(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count()));
}

std::vector<std::uint64_t> keys_of(const ChunkTexts& chunks) {
  std::vector<std::uint64_t> out;
  out.reserve(chunks.size());
  for (const auto& e : chunks) out.push_back(e.key);
  return out;
}

std::string nmer_list(const std::vector<std::uint64_t>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

config::RedactionStrategy strategy_of(const config::ProcessorConfig& config) {
  if (config.global && config.global->redaction_strategy) return *config.global->redaction_strategy;
  return config::RedactionStrategy::by_nmers();
}

// An identity row: two text columns. Anything else counts as no row, with a warning.
std::optional<std::pair<std::string, std::string>> identity_of(std::string_view op, const pg::Row& row) {
  if (row.size() >= 2 && row[0] && row[1]) return std::make_pair(*row[0], *row[1]);
  VZ_WARN(T, "{}: OBO query returned a row without a user and an API id; ignoring it", op);
  return std::nullopt;
}

// Step M6: a failed statement is logged, never passed on.
void log_db_error(std::string_view op, const pg::DbError& e, bool details, std::string_view signature) {
  VZ_ERROR(T, "{}: OBO Database error: {}", op, e.text);
  if (details) VZ_DEBUG(T, "{}: Error details: {}", op, e.debug());
  if (e.from_server) {
    VZ_WARN(T, "{}: Database error code: {} {}", op, vz::debug_form(e.code), e.server_message);
    if (e.constraint) VZ_WARN(T, "{}: Constraint violation: {}", op, *e.constraint);
  }
  if (e.text.find("timed out") != std::string::npos) {
    VZ_INFO(T, "{}: Connection timeout detected. Check connection pool settings and database load.", op);
  } else if (e.text.find("syntax error") != std::string::npos) {
    VZ_ERROR(T, "{}: SQL syntax error detected. Expected SQL function: {}", op, signature);
  }
}

// The redaction list from the graph. N-mers a failed lookup could not answer, or all of them when
// there is no service to ask, are not redacted, and that is said; those it answered (from the
// caches, or usably in the reply) are decided all the same. `identity_known`: the database named
// the identity the call runs for (or said it has none to name); when it could not, the list is
// decided for no user, whom only edges without rules or with "all" admit, while `info` keeps
// naming the caller's identity.
void authorise(std::string_view op, const std::vector<std::uint64_t>& nmers, OboInfo& info, bool identity_known) {
  bool no_service = false;
  Undecided undecided;
  const OboInfo no_user;  // user_name "": no allow list names it
  auto decided = get_nmer_edge_and_auth(nmers, identity_known ? info : no_user, &no_service, &undecided);
  if (decided && no_service) undecided = Undecided{nmers.size(), "no service is configured"};
  else if (decided) info.redact_nmers = std::move(decided->redact_nmers);
  else undecided = Undecided{nmers.size(), std::move(decided.error())};
  if (undecided.count == 0) return;
  if (!no_service) VZ_ERROR(T, "{}: Failed to get nmer edge and auth: {}", op, undecided.reason);
  VZ_WARN(T, "{}: No redaction applied to {} nmers: their edges and rules could not be looked up ({})", op,
          undecided.count, undecided.reason);
}

// A database failure that no statement reported: the pool is not there to run one.
pg::DbError no_pool_error(std::string text) {
  pg::DbError e;
  e.timed_out = text.find("timed out") != std::string::npos;
  e.text = std::move(text);
  return e;
}

struct Slot {
  std::shared_mutex lock;
  std::optional<OboProcessor> processor;
};
Slot& slot() {
  static auto* s = new Slot();  // kept for the life of the process
  return *s;
}

}  // namespace

struct PendingPool {
  PendingPool(pg::ConnectParams params, pg::PoolSettings settings, std::string error)
      : params(std::move(params)), settings(settings), last_error(std::move(error)),
        next_try(Clock::now() + kPoolRetryInterval) {}

  const pg::ConnectParams params;
  const pg::PoolSettings settings;
  // Guards what follows; held only to read or change it, never while connecting or logging.
  mutable std::mutex mu;
  std::shared_ptr<pg::Pool> pool;  // once built
  std::string last_error;
  Clock::time_point next_try;
  bool building = false;  // one attempt at a time; the others go on without waiting for it
};

tl::expected<pg::ConnectParams, std::string> connect_params(const config::OboConfig& obo) {
  if (!obo.postgres_host) return tl::unexpected(std::string("Missing postgres_host in config"));
  if (!obo.postgres_user) return tl::unexpected(std::string("Missing postgres_user in config"));
  if (!obo.postgres_password) return tl::unexpected(std::string("Missing postgres_password in config"));
  // The password, and one in a host given as a URL, are masked in every record and error text
  // (the client's errors quote the host as given).
  remember_secret(*obo.postgres_password);
  remember_database_host_secrets(*obo.postgres_host);
  return pg::ConnectParams{*obo.postgres_host, obo.postgres_port.value_or("5432"), *obo.postgres_user,
                           *obo.postgres_password, obo.postgres_database.value_or("postgres")};
}

std::string masked_postgres_url(const pg::ConnectParams& p) {
  return fmt::format("postgresql://{}:*****@{}:{}/{}", p.user, mask_database_host(p.host), p.port, p.dbname);
}

namespace {

// The pool for the parameters. A host text holding user information ("u:pw@host", a URL) names no
// host: it never goes to the database client, which would take it whole for a host's name and
// quote it in its errors. Such a database cannot be reached, as one whose host is unknown.
tl::expected<std::shared_ptr<pg::Pool>, std::string> connect_pool(const pg::ConnectParams& params,
                                                                  const pg::PoolSettings& settings) {
  if (host_holds_user_information(params.host)) {
    return tl::unexpected(fmt::format("host \"{}\" holds user information, not a host name",
                                      mask_database_host(params.host)));
  }
  return pg::Pool::connect(params, settings);
}

}  // namespace

OboProcessor::~OboProcessor() {
  const std::shared_ptr<pg::Pool> held = pool();
  if (!held) return;
  VZ_DEBUG(T, "drop: Disposing connection pool with {} connections ({} idle)", held->size(), held->idle());
  VZ_INFO(T, "OBO processor being dropped - connection pool will be cleaned up by runtime");
}

std::shared_ptr<pg::Pool> OboProcessor::pool() const {
  if (pool_ || !pending_) return pool_;
  std::lock_guard lock(pending_->mu);
  return pending_->pool;
}

std::optional<std::string> OboProcessor::database_error() const {
  if (pool_ || !pending_) return std::nullopt;
  std::lock_guard lock(pending_->mu);
  if (pending_->pool) return std::nullopt;
  return pending_->last_error;
}

tl::expected<std::shared_ptr<pg::Pool>, std::string> OboProcessor::database() const {
  if (pool_) return pool_;
  if (!pending_) return tl::unexpected(std::string("OBO database not initialized"));
  PendingPool& p = *pending_;
  {
    std::lock_guard lock(p.mu);
    if (p.pool) return p.pool;
    if (p.building || Clock::now() < p.next_try) return tl::unexpected(p.last_error);
    p.building = true;
  }
  struct Attempt {  // ends however the build ends
    PendingPool& p;
    ~Attempt() {
      std::lock_guard lock(p.mu);
      p.building = false;
    }
  } attempt{p};
  VZ_DEBUG(T, "Building the PostgreSQL connection pool again at: {}", masked_postgres_url(p.params));
  auto built = connect_pool(p.params, p.settings);
  {
    std::lock_guard lock(p.mu);
    if (built) {
      p.pool = *built;
    } else {
      p.last_error = "Failed to connect to PostgreSQL: " + built.error();
      p.next_try = Clock::now() + kPoolRetryInterval;
    }
  }
  if (!built) {
    VZ_ERROR(T, "Failed to connect to PostgreSQL: {}", built.error());
    return tl::unexpected("Failed to connect to PostgreSQL: " + built.error());
  }
  VZ_INFO(T, "Connected to PostgreSQL: the OBO database is used again");
  return *built;
}

tl::expected<void, std::string> OboProcessor::initialize(const config::ProcessorConfig& config) {
  if (!config.obo.enable_obo.value_or(false)) {
    VZ_INFO(T, "OBO is disabled in configuration, skipping initialization");
    initialized_ = true;
    return {};
  }
  VZ_DEBUG(T, "initialize: Starting OBO processor initialization");
  if (initialized_) {
    VZ_DEBUG(T, "initialize: OBO processor already initialized, skipping");
    return {};
  }
  auto params = connect_params(config.obo);
  if (!params) {
    VZ_ERROR(T, "Failed to build PostgreSQL connection URL: {}", params.error());
    return tl::unexpected("Error building connection URL: " + params.error());
  }
  VZ_DEBUG(T, "initialize: Successfully built PostgreSQL connection URL");
  VZ_DEBUG(T, "initialize: Attempting to connect to PostgreSQL at: {}", masked_postgres_url(*params));
  if (host_holds_user_information(params->host)) {
    VZ_WARN(T, "initialize: POSTGRES_HOST holds user information where a host name belongs ({}); it is not used as a "
               "host: give the host name alone in POSTGRES_HOST and the password in POSTGRES_PASSWORD",
            mask_database_host(params->host));
  }

  pg::PoolSettings settings;
  {
    std::lock_guard lock(knobs().mu);
    settings = knobs().settings.value_or(pg::PoolSettings{});
  }
  // The database cannot be reached: OBO stays on without it until the pool can be built.
  auto await_database = [&](std::string error) -> tl::expected<void, std::string> {
    VZ_WARN(T, "initialize: OBO stays enabled without its database ({}): statements are skipped and the graph "
               "still decides; the connection pool is built again when a statement needs it, at most every {}s",
            error, kPoolRetryInterval.count());
    pending_ = std::make_shared<PendingPool>(std::move(*params), settings, std::move(error));
    initialized_ = true;
    return {};
  };
  // A wait that failed because the call was asked to stop says nothing of the database: the call
  // ends there, leaving OBO as it was.
  const tl::expected<void, std::string> cancelled = tl::unexpected(std::string("operation cancelled"));
  auto pool = connect_pool(*params, settings);
  if (!pool) {
    if (runtime::stop_requested()) return cancelled;
    VZ_ERROR(T, "Failed to connect to PostgreSQL: {}", pool.error());
    return await_database("Failed to connect to PostgreSQL: " + pool.error());
  }
  VZ_DEBUG(T, "initialize: Successfully created PostgreSQL connection pool: size={}, idle={}", (*pool)->size(),
           (*pool)->idle());

  VZ_INFO(T, "Testing initial pool connection with 15s timeout...");
  const auto t1 = Clock::now();
  auto lease = (*pool)->acquire(kInitialAcquire);
  if (!lease) {
    if (runtime::stop_requested()) return cancelled;
    if (lease.error().find("timed out") != std::string::npos) {
      VZ_ERROR(T, "Timeout (15s) acquiring connection from pool. Database may be unreachable or connection limit "
                  "exceeded.");
      return await_database("Timeout acquiring initial test connection");
    }
    VZ_ERROR(T, "Failed to acquire connection from pool after {}: {}. Pool creation failed.", elapsed_since(t1),
             lease.error());
    return await_database("Failed to acquire test connection: " + lease.error());
  }
  VZ_DEBUG(T, "initialize: Acquired test connection in {}", elapsed_since(t1));
  if (auto ping = lease->ping(kInitialPing); !ping) {
    if (runtime::stop_requested()) return cancelled;
    if (ping.error().timed_out) {
      VZ_ERROR(T, "Timeout (5s) during initial connection ping. Database may be overloaded or unreachable.");
      return await_database("Timeout during initial connection ping");
    }
    VZ_ERROR(T, "Initial connection ping failed: {}. Pool might be unhealthy.", ping.error().text);
    return await_database("Initial connection ping failed: " + ping.error().text);
  }
  VZ_DEBUG(T, "initialize: Initial connection ping successful. Running diagnostic query (SELECT 1) with 5s timeout...");
  const auto t2 = Clock::now();
  auto probe = lease->query_one("SELECT 1", {}, kInitialPing);
  if (!probe && runtime::stop_requested()) return cancelled;
  if (probe) {
    VZ_DEBUG(T, "initialize: Diagnostic query (SELECT 1) successful in {}. Connection usable immediately after ping.",
             elapsed_since(t2));
  } else if (probe.error().timed_out) {
    VZ_ERROR(T, "Timeout (5s) during diagnostic query (SELECT 1) immediately after ping. Connection might be stuck.");
  } else {
    VZ_ERROR(T, "Diagnostic query (SELECT 1) failed immediately after ping: {}. Possible lingering issue?",
             probe.error().text);
  }
  *lease = pg::Lease();  // the test connection goes back to the pool
  pool_ = std::move(*pool);
  initialized_ = true;
  VZ_DEBUG(T, "initialize: Successfully initialized OBO processor after connection test.");
  return {};
}

// The readiness check of a decision, with the operation's own lines: false ends it with the
// caller's identity.
bool OboProcessor::usable(std::string_view op, std::size_t nmers, std::string_view api_user,
                          std::string_view api_id) const {
  if (!ready()) {
    if (op == "request_obo") VZ_ERROR(T, "request_obo: Failed to initialize OBO database");
    else VZ_WARN(T, "response_obo: OBO database not initialized. Call request_obo() first.");
    return false;
  }
  VZ_DEBUG(T, "{}: OBO Got {} nmers", op, nmers);
  if (api_user.empty() || api_id.empty()) VZ_WARN(T, "{}: Missing API user or API ID", op);
  return true;
}

std::shared_ptr<pg::Pool> OboProcessor::statement_pool(std::string_view op, bool details,
                                                       std::string_view signature) const {
  auto pool = database();
  if (!pool) {
    log_db_error(op, no_pool_error(std::move(pool.error())), details, signature);
    return nullptr;
  }
  VZ_DEBUG(T, "{}: Pool status before acquiring connection: size={}, idle={}", op, (*pool)->size(), (*pool)->idle());
  if (!probe(op, **pool)) return nullptr;
  return std::move(*pool);
}

// The pool probe, made only while debug records are wanted (Python's answer for the
// module's logger). Without them the statement runs, and its own failure leaves the lookup and
// the redaction to run. A failed probe skips only the statement: the lookup and the redaction
// still run, so a pool that cannot lend a connection never lets content through.
bool OboProcessor::probe(std::string_view op, pg::Pool& pool) {
  if (!log::enabled(log::Level::Debug, "streaming_core::obo_processor")) return true;
  const auto t = Clock::now();
  VZ_DEBUG(T, "{}: Attempting to acquire connection from pool...", op);
  auto lease = pool.acquire();
  if (lease) {
    VZ_DEBUG(T, "{}: Successfully acquired connection from pool in {}", op, elapsed_since(t));
    return true;
  }
  VZ_ERROR(T, "{}: Failed to acquire connection from pool after {}: {}", op, elapsed_since(t), lease.error());
  VZ_DEBUG(T, "{}: Pool status after failed acquisition: size={}, idle={}", op, pool.size(), pool.idle());
  return false;
}

OboProcessor::Answer OboProcessor::request_obo(const ChunkTexts& chunks, std::string_view chunk, std::string_view,
                                               std::string_view api_user, std::string_view api_id_in,
                                               const config::ProcessorConfig& config, bool mark_original_call) {
  constexpr std::string_view op = "request_obo";
  const std::string_view api_id = strip_api_id_suffix(api_id_in);
  OboInfo info = make_obo_info(api_user, api_id);
  if (!usable(op, chunks.size(), api_user, api_id)) return Answer{std::string(chunk), std::move(info)};

  const std::vector<std::uint64_t> nmers = keys_of(chunks);
  bool known = false;
  if (auto pool = statement_pool(op, true, kRequestSignature)) {
    known = request_identity(*pool, nmers, api_user, api_id, mark_original_call, info);
  }
  authorise(op, nmers, info, known);
  RedactedChunk redacted = redact_chunk_ranges(chunk, chunks, info.redact_nmers, strategy_of(config), op);
  return Answer{std::move(redacted.text), std::move(info), std::move(redacted.hidden), !known};
}

// The request statement: the identity the database gives the call, when it gives one. False when
// the statement failed: the database could not say.
bool OboProcessor::request_identity(pg::Pool& pool, const std::vector<std::uint64_t>& nmers,
                                    std::string_view api_user, std::string_view api_id, bool mark_original_call,
                                    OboInfo& info) {
  constexpr std::string_view op = "request_obo";
  static const std::string kSql = "SELECT * FROM request_obo($1, $2, $3)";
  if (log::enabled(log::Level::Debug, T)) {
    const std::string list = nmer_list(nmers);
    VZ_DEBUG(T, "request_obo: nmer_keys: {}", list);
    VZ_DEBUG(T, "request_obo: Executing SQL query: {}", kSql);
    VZ_DEBUG(T, "request_obo: Parameters: nmers={}, api_user={}, api_id={}", list, api_user, api_id);
  }
  auto row = pool.query_one(kSql, {{pg::bigint_array(nmers), pg::kInt8ArrayOid},
                                   {std::string(api_user), pg::kTextOid},
                                   {std::string(api_id), pg::kTextOid}});
  if (!row) {
    log_db_error(op, row.error(), true, kRequestSignature);
    return false;
  }
  if (!*row) {
    VZ_DEBUG(T, "request_obo: OBO query returned no results");
  } else if (auto id = identity_of(op, **row)) {
    auto& [obo_user, obo_api] = *id;
    VZ_DEBUG(T, "request_obo: Postgres OBO query returned ({}, {}), input: ({}, {})", obo_user, obo_api, api_user,
             api_id);
    if (mark_original_call && obo_api == api_id && !is_original_call(obo_api)) {
      VZ_DEBUG(T, "request_obo: Marking {} as an original call", obo_api);
      add_original_call(obo_api);
    }
    info.user_name = std::move(obo_user);
    info.api_id = std::move(obo_api);
  }
  return true;
}

OboProcessor::Answer OboProcessor::response_obo(const ChunkTexts& chunks, std::string_view chunk, std::string_view,
                                                std::string_view api_user, std::string_view api_id_in,
                                                std::string_view obo_user, std::string_view obo_api,
                                                const config::ProcessorConfig& config, bool) {
  constexpr std::string_view op = "response_obo";
  const std::string_view api_id = strip_api_id_suffix(api_id_in);
  OboInfo info = make_obo_info(api_user, api_id, obo_user, obo_api);
  if (!usable(op, chunks.size(), api_user, api_id)) return Answer{std::string(chunk), std::move(info)};

  const std::vector<std::uint64_t> nmers = keys_of(chunks);
  bool known = false;
  if (auto pool = statement_pool(op, false, kResponseSignature)) {
    known = response_identity(*pool, nmers, api_user, api_id, obo_user, obo_api, info);
  }
  authorise(op, nmers, info, known);
  RedactedChunk redacted = redact_chunk_ranges(chunk, chunks, info.redact_nmers, strategy_of(config), op);
  return Answer{std::move(redacted.text), std::move(info), std::move(redacted.hidden), !known};
}

// The response statement: the identity the database gives the call, when it gives one. False when
// the statement failed: the database could not say.
bool OboProcessor::response_identity(pg::Pool& pool, const std::vector<std::uint64_t>& nmers,
                                     std::string_view api_user, std::string_view api_id, std::string_view obo_user,
                                     std::string_view obo_api, OboInfo& info) {
  constexpr std::string_view op = "response_obo";
  static const std::string kSql = "SELECT * FROM response_obo($1, $2, $3, $4, $5)";
  VZ_DEBUG(T, "response_obo: Executing SQL query: {}", kSql);
  if (log::enabled(log::Level::Debug, T)) {
    std::vector<std::uint64_t> first(nmers.begin(), nmers.begin() + std::min<std::size_t>(20, nmers.size()));
    VZ_DEBUG(T, "response_obo: Parameters: nmers ({} values)=[{}{}], api_user={}, api_id={}, obo_user={}, obo_api={}",
             nmers.size(), fmt::join(first, ", "), nmers.size() > 20 ? ", ..." : "", api_user, api_id, obo_user,
             obo_api);
  }
  auto row = pool.query_one(kSql, {{pg::bigint_array(nmers), pg::kInt8ArrayOid},
                                   {std::string(api_user), pg::kTextOid},
                                   {std::string(api_id), pg::kTextOid},
                                   {std::string(obo_user), pg::kTextOid},
                                   {std::string(obo_api), pg::kTextOid}});
  if (!row) {
    log_db_error(op, row.error(), false, kResponseSignature);
    return false;
  }
  if (!*row) {
    VZ_DEBUG(T, "response_obo: OBO query returned no results");
  } else if (auto id = identity_of(op, **row)) {
    auto& [row_user, row_api] = *id;
    VZ_DEBUG(T, "response_obo: Postgres OBO query returned ({}, {}), input: ({}, {})", row_user, row_api, api_user,
             api_id);
    if ((row_api.empty() || row_api == api_id) && is_original_call(api_id)) {
      VZ_DEBUG(T, "response_obo: API {} is an original call, terminating", api_id);
      (void)original_call_terminated(api_user, api_id);
    }
    info.user_name = std::move(row_user);
    info.api_id = std::move(row_api);
  }
  return true;
}

std::int32_t OboProcessor::original_call_terminated(std::string_view api_user, std::string_view api_id_in) {
  const std::string_view api_id = strip_api_id_suffix(api_id_in);
  if (!ready()) {
    VZ_WARN(T, "original_call_terminated: OBO database not initialized");
    return 0;
  }
  VZ_DEBUG(T, "original_call_terminated: Terminating call {}", api_id);
  auto pool = database();
  if (!pool) {
    VZ_ERROR(T, "original_call_terminated: OBO Database error: {}", pool.error());
    return 0;
  }
  auto row = (*pool)->query_one("SELECT original_call_terminated($1, $2)",
                                {{std::string(api_user), pg::kTextOid}, {std::string(api_id), pg::kTextOid}});
  if (!row) {
    VZ_ERROR(T, "original_call_terminated: OBO Database error: {}", row.error().text);
    return 0;
  }
  if (!*row) {
    VZ_DEBUG(T, "original_call_terminated: Query returned no results");
    return 0;
  }
  std::int32_t value = 0;
  const auto& cell = (**row).empty() ? std::optional<std::string>() : (**row)[0];
  const char* begin = cell ? cell->data() : nullptr;
  const char* end = cell ? cell->data() + cell->size() : nullptr;
  if (!cell || std::from_chars(begin, end, value).ptr != end) {
    VZ_WARN(T, "original_call_terminated: Query returned a value that is not a 32-bit integer; taking it as 0");
    return 0;
  }
  if (value > 0) remove_original_call(api_id);
  return value;
}

bool OboProcessor::check_and_terminate(std::string_view direction, std::string_view api_user,
                                       std::string_view api_id_in, std::string_view obo_api_in) {
  const std::string_view api_id = strip_api_id_suffix(api_id_in);
  const std::string_view obo_api = strip_api_id_suffix(obo_api_in);
  const bool registered = is_original_call(api_id);
  VZ_DEBUG(T, "check_and_terminate_original_call: Direction={}, api_user={}, api_id={}, obo_api={}, is_original_call={}",
           direction, api_user, api_id, obo_api, registered);
  const bool own_behalf = obo_api.empty() || obo_api == api_id;
  if (direction == "request" && !registered && own_behalf) {
    VZ_DEBUG(T, "check_and_terminate_original_call: Marking {} as an original call", api_id);
    add_original_call(api_id);
    return true;
  }
  if (direction == "response" && registered && own_behalf) {
    VZ_DEBUG(T, "check_and_terminate_original_call: Terminating original API call: {}", api_id);
    const std::int32_t result = original_call_terminated(api_user, api_id);
    VZ_DEBUG(T, "check_and_terminate_original_call: Termination result: {}", result);
    return result > 0;
  }
  VZ_DEBUG(T, "check_and_terminate_original_call: No action taken for api_id={}", api_id);
  return false;
}

// The processor the slot held is released after the lock is let go: releasing logs.
tl::expected<void, std::string> set_global_obo_processor(OboProcessor processor) {
  std::optional<OboProcessor> previous;
  {
    std::unique_lock lock(slot().lock);
    if (slot().processor) previous.emplace(std::move(*slot().processor));
    slot().processor.reset();
    slot().processor.emplace(std::move(processor));
  }
  return {};
}

tl::expected<std::optional<OboProcessor>, std::string> get_global_obo_processor() {
  std::optional<OboProcessor> copy;
  config::obo_gate([&] {
    std::shared_lock lock(slot().lock);
    if (slot().processor) copy.emplace(*slot().processor);
  });
  return copy;
}

tl::expected<bool, std::string> configure_obo(const config::ProcessorConfig& config) {
  constexpr std::string_view C = "voroved::configure";
  if (!config.obo.enable_obo.value_or(false)) {
    if (auto stored = set_global_obo_processor(OboProcessor()); !stored) {
      VZ_WARN(C, "Failed to set disabled OBO processor: {}", stored.error());
    }
    return false;
  }
  VZ_INFO(C, "Initializing OBO processor with configuration");
  OboProcessor processor;
  if (auto r = processor.initialize(config); !r) {
    // A call stopped while it waited for the database leaves OBO as it was.
    if (runtime::stop_requested()) return tl::unexpected(std::string("operation cancelled"));
    VZ_ERROR(C, "Failed to initialize OBO processor: {}. OBO functionality will be disabled.", r.error());
    config::set_obo_init_failed(true);
    if (auto stored = set_global_obo_processor(OboProcessor()); !stored) {
      VZ_WARN(C, "Failed to set disabled OBO processor: {}", stored.error());
    }
    return false;
  }
  const std::optional<std::string> unreachable = processor.database_error();
  if (auto stored = set_global_obo_processor(std::move(processor)); !stored) return tl::unexpected(stored.error());
  // A later success ends what an earlier failure started; a database that cannot be reached yet
  // leaves OBO on as well.
  config::set_obo_init_failed(false);
  if (unreachable) {
    VZ_ERROR(C, "Failed to initialize OBO processor: {}. OBO stays enabled: database statements are skipped until "
                "PostgreSQL can be reached, and the graph still decides.",
             *unreachable);
  } else {
    VZ_INFO(C, "OBO processor initialized successfully");
  }
  return true;
}

void install_pipeline_obo() {
  pipeline::pipeline_services().obo_processor =
      []() -> tl::expected<std::shared_ptr<pipeline::OboProcessor>, std::string> {
    auto stored = get_global_obo_processor();
    if (!stored) return tl::unexpected(std::move(stored.error()));
    if (!*stored) return std::shared_ptr<pipeline::OboProcessor>();
    return std::make_shared<OboProcessor>(std::move(**stored));  // moved: the emptied copy logs nothing
  };
  pipeline::pipeline_services().new_obo_processor = [] { return std::make_shared<OboProcessor>(); };
}

namespace processor_testing {
void set_pool_settings(std::optional<pg::PoolSettings> settings) {
  std::lock_guard lock(knobs().mu);
  knobs().settings = settings;
}
}  // namespace processor_testing

}  // namespace vz::obo
