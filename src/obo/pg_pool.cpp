/*
 * Lends out libpq connections through leases and runs statements on them without blocking, so that
 * each wait on a socket can end at a deadline or at a stop request. Acquiring takes the idle
 * connection returned last, opens a new one while the limit allows, or queues; an idle connection
 * is pinged before it is lent. A lease returns its connection on destruction, and from there it
 * goes to the first waiter, to the idle list, or is closed when broken or too old. One mutex
 * guards idle list, queue and open count; network work in acquiring happens outside it. A
 * statement must be read to its end before its connection can be reused, so leaving early marks it
 * broken.
 */
#include "obo/pg_pool.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "common/log.h"
#include "common/runtime.h"
#include "common/debug_form.h"
#include "common/secrets.h"
#include "common/text.h"

namespace vz::obo::pg {
namespace {

using Clock = std::chrono::steady_clock;
// The words "timed out" matter: Pool::query_one looks for them to set the timeout mark of its
// error.
constexpr std::string_view kTarget = "voroved::obo_processor";
constexpr const char* kAcquireTimedOut = "pool timed out while waiting for an open connection";
// Waits are cut into slices so that a cancelled call notices its stop flag.
constexpr Millis kSlice{50};

// libpq's messages end with a line break and may hold several lines: one line, trimmed, its other
// control characters escaped (as the text of any reply is shown). They may quote a host text
// holding a password, its tabs and line breaks as given: the credentials the module holds are
// masked first, while the message still shows them as they were remembered.
std::string one_line(std::string_view message) {
  return escape_controls(trim(blank_line_breaks(without_known_secrets(message))));
}

// A null message counts as empty; building a string_view from a null pointer would be undefined.
std::string one_line(const char* message) { return one_line(std::string_view(message != nullptr ? message : "")); }

DbError io_error(std::string text, bool timed_out = false) {
  DbError e;
  e.text = std::move(text);
  e.timed_out = timed_out;
  return e;
}

// Copies the field, because the text belongs to the result and goes away with PQclear.
std::optional<std::string> field(const PGresult* res, int code) {
  const char* v = PQresultErrorField(res, code);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// An error counts as the server's when it carries an SQLSTATE or a primary message. Otherwise
// libpq made the result itself, and its message is used alone, or the connection's message if that
// one is empty.
DbError server_error(const PGresult* res, PGconn* conn) {
  DbError e;
  e.code = field(res, PG_DIAG_SQLSTATE);
  e.constraint = field(res, PG_DIAG_CONSTRAINT_NAME);
  auto primary = field(res, PG_DIAG_MESSAGE_PRIMARY);
  e.from_server = e.code.has_value() || primary.has_value();
  e.server_message = primary ? one_line(*primary) : one_line(PQresultErrorMessage(res));
  e.text = e.from_server ? "error returned from database: " + e.server_message
                         : one_line(PQresultErrorMessage(res));
  if (e.text.empty()) e.text = one_line(PQerrorMessage(conn));
  return e;
}

// Waits until the socket is ready for `events`, up to `deadline`; the stop flag is checked
// between slices. 1: ready, 0: deadline passed, -1: failed or cancelled (with `why`).
int wait_socket(int fd, short events, Clock::time_point deadline, std::string& why) {
  for (;;) {
    // Checked before the deadline, so a cancelled call reports the cancellation even when its time
    // is up as well.
    if (runtime::interruption_point()) {
      why = "operation cancelled";
      return -1;
    }
    const auto now = Clock::now();
    if (now >= deadline) return 0;
    const auto left = std::chrono::duration_cast<Millis>(deadline - now);
    pollfd p{fd, events, 0};
    // The cast drops fractions of a millisecond, so 1 is added: with 0.4 ms left, poll waits 1 ms
    // instead of 0, which would spin until the deadline. The longest slice is thus 51 ms.
    const int rc = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()) + 1);
    // An error or hang-up on the socket also counts as ready; the libpq call that follows then
    // reports it.
    if (rc > 0) return 1;
    // A signal (EINTR) is no failure: the loop goes round and meets the stop check at once.
    if (rc < 0 && errno != EINTR) {
      why = std::strerror(errno);
      return -1;
    }
  }
}

// Whole seconds are shown as seconds, all else in milliseconds: 30000 gives "30s", 1500 gives
// "1500ms".
std::string seconds_text(Millis d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Sends a cancel request for the statement running on `conn` without waiting for it: PQcancel
// blocks until the server has taken the request, which a server in trouble may never do.
void cancel_in_background(PGconn* conn) {
  // The cancel object holds its own copy of what it needs to reach the server, so `conn` may be
  // closed while the detached thread still runs. The thread must capture nothing but this pointer,
  // which it frees itself.
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) return;
  std::thread([cancel] {
    char buf[256];
    (void)PQcancel(cancel, buf, sizeof buf);
    PQfreeCancel(cancel);
  }).detach();
}

}  // namespace

std::string DbError::debug() const {
  if (from_server) {
    return fmt::format("Database {{ code: {}, message: {}, constraint: {} }}", vz::debug_form(code),
                       vz::quoted(server_message), vz::debug_form(constraint));
  }
  return fmt::format("Io({})", vz::quoted(text));
}

// Builds a PostgreSQL array literal, "{}" for no values. The values are written as signed 64-bit
// numbers, since bigint has no unsigned form: 1 and 18446744073709551615 give "{1,-1}".
std::string bigint_array(const std::vector<std::uint64_t>& values) {
  std::string out;
  // A signed 64-bit number takes at most 20 characters with its sign, plus one for the comma; the
  // 2 is for the braces.
  out.reserve(values.size() * 21 + 2);
  out += '{';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    fmt::format_to(std::back_inserter(out), "{}", static_cast<std::int64_t>(values[i]));
  }
  out += '}';
  return out;
}

// ---- connections ------------------------------------------------------------------------------

struct Lease::Conn {
  // Owned: closed by the destructor, also when opening fails halfway.
  PGconn* pg = nullptr;
  Clock::time_point born;
  Clock::time_point idle_since;
  // Once set, the connection is closed on return instead of being lent again.
  bool broken = false;

  ~Conn() {
    if (pg != nullptr) PQfinish(pg);
  }

  // Runs one statement (no parameters and an empty text: a ping) within `limit`.
  tl::expected<std::optional<Row>, DbError> run(const std::string& sql, const std::vector<Param>& params,
                                                Millis limit) {
    const auto deadline = Clock::now() + limit;
    // These pointers borrow the texts of `params`, which must stay unchanged until the statement
    // is sent. A null pointer sends SQL NULL, unlike a pointer to an empty text.
    std::vector<const char*> values;
    std::vector<unsigned int> types;
    values.reserve(params.size());
    for (const Param& p : params) {
      values.push_back(p.text ? p.text->c_str() : nullptr);
      types.push_back(p.type);
    }
    if (PQstatus(pg) != CONNECTION_OK) {
      broken = true;
      return tl::unexpected(io_error("connection closed: " + one_line(PQerrorMessage(pg))));
    }
    if (!PQsendQueryParams(pg, sql.c_str(), static_cast<int>(params.size()), types.data(), values.data(), nullptr,
                           nullptr, 0)) {
      broken = true;
      return tl::unexpected(io_error(one_line(PQerrorMessage(pg))));
    }
    const int fd = PQsocket(pg);
    std::string why;
    // Leaving here abandons a statement whose results are still due, so the connection cannot take
    // another one; the server is asked to stop working on it.
    auto timed_out = [&]() {
      cancel_in_background(pg);
      broken = true;
      return tl::unexpected(io_error(fmt::format("statement timed out after {}", seconds_text(limit)), true));
    };
    auto failed = [&](std::string text) {
      broken = true;
      return tl::unexpected(io_error(std::move(text)));
    };
    for (;;) {  // send everything
      const int f = PQflush(pg);
      if (f == 0) break;
      if (f < 0) return failed(one_line(PQerrorMessage(pg)));
      // Waits for input too: a server that is itself blocked on sending would not read on until
      // its data is taken in, and both sides would wait for each other.
      const int w = wait_socket(fd, POLLOUT | POLLIN, deadline, why);
      if (w == 0) return timed_out();
      if (w < 0) return failed(why);
      if (!PQconsumeInput(pg)) return failed(one_line(PQerrorMessage(pg)));
    }
    std::optional<Row> row;
    std::optional<DbError> error;
    // Goes on after a row or an error until PQgetResult returns null; before that, libpq accepts
    // no new statement on this connection.
    for (;;) {  // read every result until the statement is done
      while (PQisBusy(pg)) {
        const int w = wait_socket(fd, POLLIN, deadline, why);
        if (w == 0) return timed_out();
        if (w < 0) {
          // The text must match the one set by wait_socket. For a socket error no cancel request
          // is sent.
          if (why == "operation cancelled") cancel_in_background(pg);
          return failed(why);
        }
        if (!PQconsumeInput(pg)) return failed(one_line(PQerrorMessage(pg)));
      }
      PGresult* res = PQgetResult(pg);
      if (res == nullptr) break;
      switch (PQresultStatus(res)) {
        case PGRES_TUPLES_OK:
          // Keeps the first row of the first result that has one; further rows are dropped.
          if (!row && !error && PQntuples(res) > 0) {
            Row r;
            const int n = PQnfields(res);
            r.reserve(static_cast<std::size_t>(n));
            for (int c = 0; c < n; ++c) {
              // NULL becomes an empty optional, while an empty text stays a text of length 0.
              if (PQgetisnull(res, 0, c)) r.emplace_back();
              else r.emplace_back(std::string(PQgetvalue(res, 0, c), static_cast<std::size_t>(PQgetlength(res, 0, c))));
            }
            row = std::move(r);
          }
          break;
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
          break;
        default:
          // The first error wins. It does not mark the connection broken: after a plain SQL error,
          // such as a violated constraint, the connection can serve again.
          if (!error) error = server_error(res, pg);
          break;
      }
      PQclear(res);
    }
    if (PQstatus(pg) != CONNECTION_OK) broken = true;
    // An error outweighs a row that was read before it.
    if (error) return tl::unexpected(std::move(*error));
    return row;
  }
};

// Opens a connection with keyword parameters (never a URL: the password may hold any character)
// and waits at most until `deadline`.
tl::expected<std::unique_ptr<Lease::Conn>, std::string> open_connection(const ConnectParams& p,
                                                                        Clock::time_point deadline) {
  // Both arrays run in parallel and end with a null. The last argument of PQconnectStartParams is
  // 0 so that the database name is taken literally and not expanded as a connection string.
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* vals[] = {p.host.c_str(), p.port.c_str(), p.user.c_str(), p.password.c_str(), p.dbname.c_str(),
                        nullptr};
  auto conn = std::make_unique<Lease::Conn>();
  conn->pg = PQconnectStartParams(keys, vals, 0);
  if (conn->pg == nullptr) return tl::unexpected(std::string("out of memory"));
  if (PQstatus(conn->pg) == CONNECTION_BAD) return tl::unexpected(one_line(PQerrorMessage(conn->pg)));
  // libpq asks for the first wait to be for writing, before PQconnectPoll is called at all.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  std::string why;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return tl::unexpected(one_line(PQerrorMessage(conn->pg)));
    // The socket is asked for anew in each round, since libpq may switch to another one while
    // connecting, for example when it tries the next address of a host.
    const int w = wait_socket(PQsocket(conn->pg), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline, why);
    if (w == 0) return tl::unexpected(std::string(kAcquireTimedOut));
    if (w < 0) return tl::unexpected(why);
    st = PQconnectPoll(conn->pg);
  }
  // Without this, PQflush in Conn::run could block past the deadline.
  if (PQsetnonblocking(conn->pg, 1) != 0) return tl::unexpected(one_line(PQerrorMessage(conn->pg)));
  conn->born = conn->idle_since = Clock::now();
  return conn;
}

// ---- the pool ---------------------------------------------------------------------------------

struct Pool::Impl {
  // Guards all the fields below, those of the queued waiters included.
  mutable std::mutex mu;
  // Idle connections and waiters do not exist together: a returned connection goes to a waiter
  // first, and a caller queues only when nothing is idle.
  std::deque<std::unique_ptr<Lease::Conn>> idle;  // most recently returned at the back
  // Counts lent and idle connections as well as slots reserved for an opening under way.
  std::size_t open = 0;                           // open or being opened
  // Waiters in arrival order; a returned connection (or a free slot) goes to the first.
  struct Waiter {
    // A waiter lives on the stack of its acquire call and the queue only points to it. Whoever
    // removes it must fill `handed` or set `may_open`, and notify while holding the lock, since
    // the waiter may vanish once it can run.
    std::condition_variable cv;
    std::unique_ptr<Lease::Conn> handed;
    bool may_open = false;
  };
  std::deque<Waiter*> waiters;

  // A connection closed or never opened (lock held): its slot goes to the first waiter, who
  // opens a connection of its own.
  void free_slot() {
    --open;
    if (waiters.empty()) return;
    Waiter* w = waiters.front();
    waiters.pop_front();
    w->may_open = true;
    // The slot is passed on already reserved, so the count ends where it began and a newcomer
    // cannot take it in between.
    ++open;
    w->cv.notify_one();
  }
};

Pool::Pool(ConnectParams params, PoolSettings settings)
    : params_(std::move(params)), settings_(settings), impl_(std::make_unique<Impl>()) {}

Pool::~Pool() = default;  // idle connections close with their owners

tl::expected<std::shared_ptr<Pool>, std::string> Pool::connect(ConnectParams params, PoolSettings settings) {
  std::shared_ptr<Pool> pool(new Pool(std::move(params), settings));
  const auto deadline = Clock::now() + settings.acquire_timeout;
  // Opens at least one connection even for a minimum of 0, so wrong parameters show here and not
  // at the first query. All openings share one deadline, and a failure drops the pool with those
  // already opened.
  for (std::size_t i = 0; i < std::max<std::size_t>(settings.min_connections, 1); ++i) {
    auto conn = open_connection(pool->params_, deadline);
    if (!conn) return tl::unexpected(std::move(conn.error()));
    std::lock_guard lock(pool->impl_->mu);
    ++pool->impl_->open;
    pool->impl_->idle.push_back(std::move(*conn));
  }
  return pool;
}

std::size_t Pool::size() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

std::size_t Pool::idle() const {
  std::lock_guard lock(impl_->mu);
  return impl_->idle.size();
}

// Takes ownership of a connection counted in `open`. One past its maximum lifetime is treated as
// broken, so a busy connection is retired as well.
void Pool::give_back(std::unique_ptr<Lease::Conn> conn, bool broken) {
  const auto now = Clock::now();
  if (!broken && now - conn->born > settings_.max_lifetime) broken = true;
  // Declared before the lock, hence destroyed after it: PQfinish runs when the mutex is already
  // free.
  std::unique_ptr<Lease::Conn> closing;  // closed outside the lock
  std::lock_guard lock(impl_->mu);
  if (broken) {
    closing = std::move(conn);
    impl_->free_slot();
    return;
  }
  conn->idle_since = now;
  if (!impl_->waiters.empty()) {
    Impl::Waiter* w = impl_->waiters.front();
    impl_->waiters.pop_front();
    w->handed = std::move(conn);
    w->cv.notify_one();
    return;
  }
  impl_->idle.push_back(std::move(conn));
}

tl::expected<Lease, std::string> Pool::acquire(std::optional<Millis> limit) {
  const auto start = Clock::now();
  // The caller's limit can shorten the pool's timeout but not lengthen it.
  const Millis wait = limit ? std::min(*limit, settings_.acquire_timeout) : settings_.acquire_timeout;
  const auto deadline = start + wait;
  // Shared with the lease, which keeps the pool alive until the connection is back.
  auto self = shared_from_this();
  auto finish = [&](std::unique_ptr<Lease::Conn> c) -> tl::expected<Lease, std::string> {
    const auto took = Clock::now() - start;
    if (took > settings_.slow_acquire) {
      VZ_WARN(kTarget, "PostgreSQL pool: acquiring a connection took {} ms",
              std::chrono::duration_cast<Millis>(took).count());
    }
    return Lease(self, std::move(c));
  };
  for (;;) {
    std::unique_ptr<Lease::Conn> conn;
    bool may_open = false;
    {
      std::unique_lock lock(impl_->mu);
      // Newcomers may not overtake: with someone queued, they queue too. The connection returned
      // last is taken, so the others can age towards the idle timeout.
      if (impl_->waiters.empty() && !impl_->idle.empty()) {
        conn = std::move(impl_->idle.back());
        impl_->idle.pop_back();
      } else if (impl_->waiters.empty() && impl_->open < settings_.max_connections) {
        // Reserves the slot under the lock; the slow opening follows outside it, and other callers
        // already see the slot as taken.
        ++impl_->open;
        may_open = true;
      } else {
        Impl::Waiter me;
        impl_->waiters.push_back(&me);
        // The flags are tested again after each slice, as a hand-over may come while the lock is
        // released for the interruption point.
        while (!me.handed && !me.may_open) {
          if (runtime::stop_requested() || Clock::now() >= deadline) break;
          me.cv.wait_for(lock, std::min<Clock::duration>(kSlice, deadline - Clock::now()));
          // Between slices, away from the pool's lock: the caller may notice a signal.
          lock.unlock();
          (void)runtime::interruption_point();
          lock.lock();
        }
        // True only when the loop was left by its break. The waiter is then still queued and must
        // be taken out before it goes out of scope, or the queue would point to a dead object.
        if (!me.handed && !me.may_open) {
          impl_->waiters.erase(std::find(impl_->waiters.begin(), impl_->waiters.end(), &me));
          if (runtime::stop_requested()) return tl::unexpected(std::string("operation cancelled"));
          return tl::unexpected(std::string(kAcquireTimedOut));
        }
        conn = std::move(me.handed);
        may_open = me.may_open;
      }
    }
    if (may_open) {
      auto opened = open_connection(params_, deadline);
      if (!opened) {
        // The reserved slot must be given up, or each failed opening would shrink the pool for
        // good.
        std::lock_guard lock(impl_->mu);
        impl_->free_slot();
        return tl::unexpected(std::move(opened.error()));
      }
      return finish(std::move(*opened));
    }
    // An idle connection: closed when it is too old or was idle too long, else tested.
    const auto now = Clock::now();
    bool stale = now - conn->born > settings_.max_lifetime || now - conn->idle_since > settings_.idle_timeout;
    if (!stale) {
      const auto left = deadline - now;
      if (left <= Clock::duration::zero()) {
        // No time is left for the test, but nothing is known against the connection, so it goes
        // back as usable.
        give_back(std::move(conn), false);
        return tl::unexpected(std::string(kAcquireTimedOut));
      }
      // The added millisecond makes up for the cast, which turns a rest below 1 ms into 0. If the
      // ping fails, the connection is closed and the loop tries again within the same deadline.
      auto ok = conn->run("", {}, std::chrono::duration_cast<Millis>(left) + Millis(1));
      if (ok) return finish(std::move(conn));
    }
    give_back(std::move(conn), true);  // closed; its slot is free for us or the first waiter
    if (Clock::now() >= deadline) return tl::unexpected(std::string(kAcquireTimedOut));
  }
}

// Borrows a connection for one statement. Waiting for it falls under the acquire timeout, the
// statement itself under its own.
tl::expected<std::optional<Row>, DbError> Pool::query_one(const std::string& sql, const std::vector<Param>& params) {
  auto lease = acquire();
  if (!lease) {
    return tl::unexpected(io_error(lease.error(), lease.error().find("timed out") != std::string::npos));
  }
  return lease->query_one(sql, params, settings_.statement_timeout);
}

// ---- leases -----------------------------------------------------------------------------------

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
Lease::Lease() = default;
Lease::Lease(Lease&& o) noexcept = default;
Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // Returns the connection held so far before taking over the other. Without the self-check,
    // assigning a lease to itself would give its connection away.
    release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}
Lease::~Lease() { release(); }

// Does nothing for a default-made or moved-from lease, so it may run repeatedly.
void Lease::release() {
  if (pool_ && conn_) {
    // Read beforehand, because within the call the pointer may be moved from before the flag is
    // read.
    const bool broken = conn_->broken;
    pool_->give_back(std::move(conn_), broken);
  }
  pool_.reset();
}

// Needs a lease that holds a connection. The empty statement makes a round trip to the server and
// yields no row.
tl::expected<void, DbError> Lease::ping(Millis limit) {
  auto r = conn_->run("", {}, limit);
  if (!r) return tl::unexpected(std::move(r.error()));
  return {};
}

tl::expected<std::optional<Row>, DbError> Lease::query_one(const std::string& sql, const std::vector<Param>& params,
                                                            Millis limit) {
  return conn_->run(sql, params, limit);
}

}  // namespace vz::obo::pg
