// The OBO processor: the handle on the PostgreSQL database that holds the OBO stored functions,
// the decisions of requests and responses (the identity a call runs on behalf of, and the n-mers
// its user may not see), the termination of original calls, and the process-wide slot that
// `configure` fills.
//
// Records go to "voroved::obo_processor".
#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "obo/auth.h"
#include "obo/pg_pool.h"
#include "obo/redaction.h"
#include "pipeline/pipeline_core.h"

namespace vz::obo {

inline constexpr std::string_view kOboTarget = "voroved::obo_processor";

// The connection facts of the OBO section: host, user and password required, port "5432" and
// database "postgres" when absent. Errors: "Missing postgres_host in config" and the like.
tl::expected<pg::ConnectParams, std::string> connect_params(const config::OboConfig& obo);
// "postgresql://user:*****@host:port/db": for log lines; the password never appears.
std::string masked_postgres_url(const pg::ConnectParams& params);

// How long a pool that could not be built waits before the next attempt.
inline constexpr std::chrono::seconds kPoolRetryInterval{5};

// A connection pool still to be built (defined with the processor; shared by copies).
struct PendingPool;

// A processor is a disabled instance (no pool, not initialised), ready (initialised, with a pool
// or one still to be built) or switched off (no pool, initialised with OBO disabled). A ready
// processor whose database could not be reached at initialisation decides without it: every
// decision skips the statement with a database error record and the graph still decides; the
// pool is built again when a statement needs it, at most once per kPoolRetryInterval, and every
// copy uses it once built. Copies share the pool; releasing a processor that holds one logs it.
class OboProcessor final : public pipeline::OboProcessor {
 public:
  OboProcessor() = default;
  OboProcessor(const OboProcessor& other)
      : pool_(other.pool_), pending_(other.pending_), initialized_(other.initialized_) {}
  OboProcessor(OboProcessor&& other) noexcept
      : pool_(std::move(other.pool_)), pending_(std::move(other.pending_)), initialized_(other.initialized_) {}
  OboProcessor& operator=(const OboProcessor&) = delete;
  ~OboProcessor() override;

  bool initialized() const { return initialized_; }
  bool ready() const { return initialized_ && (pool_ != nullptr || pending_ != nullptr); }
  // The pool in use; nothing while it is still to be built.
  std::shared_ptr<pg::Pool> pool() const;
  // Why the pool is still to be built (the last attempt's error); nothing when it is not.
  std::optional<std::string> database_error() const;

  // Builds and tests the pool (unless OBO is off or the processor is initialised already). A
  // database that cannot be reached leaves the processor ready with its pool still to be built
  // (see database_error); only settings that name no database fail it.
  tl::expected<void, std::string> initialize(const config::ProcessorConfig& config) override;

  // The request direction: the identity from the stored function request_obo, the original call
  // registered when `mark_original_call` is set and the row says the call is on its own behalf,
  // the redaction list from the graph, the chunk redacted. Never fails.
  Answer request_obo(const ChunkTexts& chunks, std::string_view chunk, std::string_view mime_type,
                     std::string_view api_user, std::string_view api_id, const config::ProcessorConfig& config,
                     bool mark_original_call) override;
  // The response direction: as above with the stored function response_obo; terminates a
  // registered original call the row says this response closes. `final_call` is not used.
  Answer response_obo(const ChunkTexts& chunks, std::string_view chunk, std::string_view mime_type,
                      std::string_view api_user, std::string_view api_id, std::string_view obo_user,
                      std::string_view obo_api, const config::ProcessorConfig& config, bool final_call) override;
  // The stored function original_call_terminated; a value above 0 removes the id from the
  // registry. 0 when the database could not be asked.
  std::int32_t original_call_terminated(std::string_view api_user, std::string_view api_id);
  // For a run whose content gave the database nothing to decide on: a request on its own behalf
  // registers the call, a response on its own behalf terminates a registered one.
  bool check_and_terminate(std::string_view direction, std::string_view api_user, std::string_view api_id,
                           std::string_view obo_api);
  void check_and_terminate_original_call(std::string_view direction, std::string_view api_user,
                                         std::string_view api_id, std::string_view obo_api) override {
    (void)check_and_terminate(direction, api_user, api_id, obo_api);
  }

 private:
  bool usable(std::string_view op, std::size_t nmers, std::string_view api_user, std::string_view api_id) const;
  // The pool, built now when it is still to be built and an attempt is due; else why not.
  tl::expected<std::shared_ptr<pg::Pool>, std::string> database() const;
  // The pool a decision's statement runs on, after the status line and the pool probe; nothing
  // when there is none (logged as a database error of the operation) or the probe failed.
  std::shared_ptr<pg::Pool> statement_pool(std::string_view op, bool details, std::string_view signature) const;
  // The pool probe of an operation (only while debug records are on); false when it failed.
  static bool probe(std::string_view op, pg::Pool& pool);
  // The database statements of a decision; a failure leaves `info` as it was and gives false.
  static bool request_identity(pg::Pool& pool, const std::vector<std::uint64_t>& nmers, std::string_view api_user,
                               std::string_view api_id, bool mark_original_call, OboInfo& info);
  bool response_identity(pg::Pool& pool, const std::vector<std::uint64_t>& nmers, std::string_view api_user,
                         std::string_view api_id, std::string_view obo_user, std::string_view obo_api, OboInfo& info);

  std::shared_ptr<pg::Pool> pool_;
  std::shared_ptr<PendingPool> pending_;  // set instead of pool_ when the database could not be reached
  bool initialized_ = false;
};

// Takes the processor into the process-wide slot; the one it held is released.
tl::expected<void, std::string> set_global_obo_processor(OboProcessor processor);
// A copy of the processor in the slot; nothing before the first configure, while OBO is
// disabled in the stored configuration or after its initialisation failed.
tl::expected<std::optional<OboProcessor>, std::string> get_global_obo_processor();

// The OBO step of `configure` (records go to "voroved::configure"): a disabled processor when
// the configuration disables OBO, else one initialised from it (also when its database could not
// be reached: OBO stays on); a failed initialisation sets the failure flag, a successful one
// clears it. True when OBO is on. Fails only when the slot cannot take the processor.
tl::expected<bool, std::string> configure_obo(const config::ProcessorConfig& config);

// Lets pipeline runs use the process-wide processor.
void install_pipeline_obo();

namespace processor_testing {
// Pool settings of processors initialised from now on (the defaults when nothing is given).
void set_pool_settings(std::optional<pg::PoolSettings> settings);
}  // namespace processor_testing

}  // namespace vz::obo
