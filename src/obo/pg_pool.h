// A small PostgreSQL connection pool over libpq: connections opened with keyword parameters,
// handed out first come first served, tested before they are handed out, closed when idle or
// old. Every wait is bounded: connecting and waiting for a connection by the acquire timeout,
// each statement by the statement timeout (non-blocking libpq; a statement that runs over is
// cancelled with PQcancel and its connection closed). The pool never logs while it holds its lock.
#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct pg_conn PGconn;

namespace vz::obo::pg {

struct ConnectParams {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string dbname;
};

using Millis = std::chrono::milliseconds;

struct PoolSettings {
  std::size_t max_connections = 5;
  std::size_t min_connections = 1;
  Millis acquire_timeout{30000};
  Millis slow_acquire{2000};
  std::chrono::seconds max_lifetime{1800};
  std::chrono::seconds idle_timeout{300};
  Millis statement_timeout{30000};
};

// A failed statement or connection. `text` is the display text; an error the server reported
// also carries its SQLSTATE, message and the violated constraint, if it named one.
struct DbError {
  std::string text;
  bool from_server = false;
  std::optional<std::string> code;
  std::string server_message;
  std::optional<std::string> constraint;
  bool timed_out = false;
  // Database { code: Some("23505"), message: "...", constraint: Some("x") }, or Io("...").
  std::string debug() const;
};

// The first row of a result, column by column as text (NULL: nothing).
using Row = std::vector<std::optional<std::string>>;

struct Param {
  std::optional<std::string> text;  // text form of the value; nothing: NULL
  unsigned int type = 0;            // PostgreSQL type OID; 0 lets the server infer it
};

inline constexpr unsigned int kTextOid = 25;
inline constexpr unsigned int kInt8ArrayOid = 1016;

// "{1,-2,3}": n-mers as a bigint[] literal, each 64-bit value in two's complement.
std::string bigint_array(const std::vector<std::uint64_t>& values);

class Pool;

// A connection lent by the pool; it goes back when the lease ends (closed when it broke).
class Lease {
 public:
  Lease();
  Lease(Lease&& o) noexcept;
  Lease& operator=(Lease&& o) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  // A round trip with the server (an empty statement).
  tl::expected<void, DbError> ping(Millis limit);
  // Runs one statement and returns its first row, if any.
  tl::expected<std::optional<Row>, DbError> query_one(const std::string& sql, const std::vector<Param>& params,
                                                       Millis limit);

 struct Conn;  // the connection with its times

 private:
  friend class Pool;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn);
  void release();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens the first connection before it returns, within the acquire timeout; the client's error
  // text on failure.
  static tl::expected<std::shared_ptr<Pool>, std::string> connect(ConnectParams params, PoolSettings settings = {});
  ~Pool();

  // Waits at most `limit` (and never beyond the acquire timeout) for a tested connection.
  tl::expected<Lease, std::string> acquire(std::optional<Millis> limit = std::nullopt);
  // Runs a statement on a connection of the pool, under the statement timeout.
  tl::expected<std::optional<Row>, DbError> query_one(const std::string& sql, const std::vector<Param>& params);

  std::size_t size() const;  // connections open or being opened
  std::size_t idle() const;  // of those, waiting in the pool
  const PoolSettings& settings() const { return settings_; }

  struct Impl;

 private:
  friend class Lease;
  Pool(ConnectParams params, PoolSettings settings);
  void give_back(std::unique_ptr<Lease::Conn> conn, bool broken);

  ConnectParams params_;
  PoolSettings settings_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vz::obo::pg
