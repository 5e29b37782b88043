/*
 * Writes the embedded Python scripts to a private directory and runs them as child processes with
 * a time limit, capped output and cancellation. execute_script() first obtains the directory,
 * which is prepared once per process and shared under a mutex, then builds the arguments and
 * environment and calls run_child(). That function spawns the interpreter as leader of its own
 * process group, drains both pipes while watching the clock, and kills the whole group on each way
 * out. Failures travel back as ParserError values, and a nonzero exit code is one of them.
 */
#include "common/text.h"
#include "documents/python_runner.h"

#include "common/json.h"
#include "common/log.h"
#include "common/runtime.h"
#include "documents/model.h"
#include "documents/text_utils.h"
#include "common/utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

extern char** environ;

namespace vz::documents {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ENOENT, for example, gives "No such file or directory (os error 2)".
std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::generic_category().message(err), err);
}

// A file descriptor closed on scope exit.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The source is left at -1, so exactly one of the two objects closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Gives up ownership without closing; the caller must close the result. write_asset() uses it to
  // see what close() returns.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Continues after short writes and interruptions until everything is written. On false, some of
// the data may already be in the file.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether an existing file in the scripts directory already holds exactly `content`.
bool holds_content(int dir_fd, const std::string& name, std::string_view content) {
  // A symbolic link is not followed, and O_NONBLOCK keeps the open from hanging on a FIFO with no
  // writer. A failed open merely means the file gets written anew.
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  struct stat st;
  // Ownership and mode count as much as content: 0644 passes, while 0664 does not, because 0664 &
  // 022 is 020. Comparing sizes first means the loop below reads a known number of bytes.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) ||
      static_cast<size_t>(st.st_size) != content.size()) {
    return false;
  }
  std::string data(content.size(), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return data == content;
}

// Writes `content` to dir/name through a temporary name created exclusively (mode 0o600, never
// through a symbolic link) and a rename; returns the error number on failure.
int write_asset(int dir_fd, const std::string& name, std::string_view content) {
  static std::atomic<unsigned> counter{0};
  // The process id separates processes sharing the directory and the counter separates threads:
  // "a.py" might become ".a.py.1234.0.tmp".
  const std::string tmp = fmt::format(".{}.{}.{}.tmp", name, ::getpid(), counter.fetch_add(1));
  Fd fd(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return errno;
  int err = 0;
  // EIO stands in when the write stopped without setting an error number, since a result of zero
  // would read as success.
  if (!write_all(fd.get(), content)) err = errno ? errno : EIO;
  // Closed before the rename, so an error reported only at close still prevents the file from
  // being published. Releasing it first keeps the destructor from closing the same number twice.
  if (!err && ::close(fd.release()) != 0) err = errno;
  // The rename replaces the name in one step: another process sees the old script or the complete
  // new one, never half of it.
  if (!err && ::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) err = errno;
  if (err) ::unlinkat(dir_fd, tmp.c_str(), 0);
  return err;
}

// drain() in run_child() reads until the pipe is empty, which on a blocking descriptor would stall
// the loop.
void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Returns a descriptor that becomes readable when the process exits, or -1 if that is unsupported.
// run_child() copes with -1 by polling in shorter slices.
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// A started child: kills its process group and reaps it unless it was collected normally.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Covers early returns; after an explicit kill_and_reap() it does nothing.
  ~Child() { kill_and_reap(); }

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  int status() const { return status_; }

  // Whether the child has exited, leaving it uncollected: until it is collected its process id,
  // and with it the id of its group, cannot pass to another process, so the group can still be
  // signalled safely. Returns false on a wait error (errno set).
  bool exited(bool& done) {
    done = reaped_;
    if (reaped_) return true;
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        // With WNOHANG the call also succeeds when nothing has exited; si_pid then stays 0 and
        // done becomes false.
        done = info.si_pid == pid_;
        return true;
      }
      if (errno == EINTR) continue;
      return false;
    }
  }

  // Also what ends a child that has exited: whatever it left in its group (which may hold its
  // output open or go on working) is killed before the child is collected.
  void kill_and_reap() {
    // Once collected, the process id may belong to another process, so no signal may be sent after
    // this point.
    if (reaped_) return;
    // The child leads its own group, so this reaches whatever it started as well.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    for (;;) {
      pid_t r = ::waitpid(pid_, &status_, 0);
      if (r == pid_ || (r < 0 && errno != EINTR)) break;
    }
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
};

std::uint64_t elapsed_ms(Clock::time_point start) {
  auto d = Clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string path_join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace

// With /tmp as the temporary directory this is /tmp/document_orchestrator_py_0.1.0; /tmp is also
// the fallback when the lookup fails.
std::string scripts_directory_path() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return (tmp / fmt::format("document_orchestrator_py_{}", "0.1.0")).string();
}

namespace detail {

// Creates or adopts the directory, then checks it through an open descriptor and writes relative
// to that same descriptor. What was checked is therefore what is written to, even if the path is
// later made to point elsewhere. May be repeated: files that already match are left alone.
ParseResult<void> prepare_scripts_directory(const std::string& dir, std::span<const ScriptAsset> assets) {
  auto dir_error = [&](const std::string& reason) {
    return tl::unexpected(ParserError::python_execution(fmt::format("Failed creating scripts dir {}: {}", dir, reason)));
  };
  std::error_code ec;
  fs::path parent = fs::path(dir).parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return dir_error(os_error_text(ec.value()));
  }
  // An existing entry is not an error yet; the open and the checks below decide whether it is
  // usable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return dir_error(os_error_text(errno));
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir_fd.get() < 0) {
    // Saved at once because the lstat() below can overwrite errno.
    int err = errno;
    struct stat st;
    // Only picks a clearer message; the open has already refused the link.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return dir_error("is a symbolic link");
    if (err == ENOTDIR) return dir_error("not a directory");
    return dir_error(os_error_text(err));
  }
  struct stat st;
  if (::fstat(dir_fd.get(), &st) != 0) return dir_error(os_error_text(errno));
  if (st.st_uid != ::geteuid()) {
    return dir_error(fmt::format("owned by another user (uid {})", static_cast<unsigned>(st.st_uid)));
  }
  // Mode 0755 passes and 0775 is refused, since 0775 & 022 is 020. Anyone else able to write here
  // could replace a script before it runs.
  if (st.st_mode & 022) {
    return dir_error(fmt::format("writable by group or others (mode 0o{:o})", static_cast<unsigned>(st.st_mode & 07777)));
  }
  for (const ScriptAsset& asset : assets) {
    // The tag must equal the hash of the content. A mismatch stops the loop before this asset is
    // written, though earlier ones stay on disk.
    const std::string got = xxh3_hex(asset.content);
    if (got != asset.tag) {
      return tl::unexpected(ParserError::python_execution(
          fmt::format("Embedded asset hash mismatch for {}: expected {}, got {}", asset.name, asset.tag, got)));
    }
    const std::string name(asset.name);
    if (holds_content(dir_fd.get(), name, asset.content)) continue;
    if (int err = write_asset(dir_fd.get(), name, asset.content)) {
      return tl::unexpected(ParserError::python_execution(
          fmt::format("Failed writing embedded asset {}: {}", path_join(dir, name), os_error_text(err))));
    }
  }
  return {};
}

// Builds the environment in layers, later ones winning: the host's variables, the virtual
// environment's PATH, config.env_vars, extra_env and finally PYTHONPATH. The map leaves one entry
// per name, in sorted order.
std::vector<std::string> child_environment(const PythonConfig& config, const std::string& scripts_dir,
                                           const std::map<std::string, std::string>& extra_env) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    // Entries without a name or without "=" are dropped. For a repeated name, emplace() keeps the
    // first value.
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  if (config.virtual_env) {
    // The virtual environment's bin directory goes in front so its programs are found first. If
    // the host has no PATH, nothing is added.
    if (auto path = env_text("PATH")) env["PATH"] = path_join(*config.virtual_env, "bin") + ":" + *path;
  }
  // An "=" in a key would move the split between name and value, and a NUL would cut the entry
  // short, so such pairs are skipped silently.
  auto settable = [](const std::string& key, const std::string& value) {
    return !key.empty() && key.find('=') == std::string::npos && key.find('\0') == std::string::npos &&
           value.find('\0') == std::string::npos;
  };
  for (const auto& [k, v] : config.env_vars) {
    if (settable(k, v)) env[k] = v;
  }
  for (const auto& [k, v] : extra_env) {
    if (settable(k, v)) env[k] = v;
  }
  auto host_pythonpath = env_text("PYTHONPATH");
  // Set last, so neither config.env_vars nor extra_env can displace the scripts directory. A host
  // value of "/opt/lib" is kept after it, separated by a colon.
  env["PYTHONPATH"] = host_pythonpath ? scripts_dir + ":" + *host_pythonpath : scripts_dir;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Runs one child to completion and returns its output only for exit code 0. From the spawn onwards
// `child` owns the process, so no return path leaves it running or uncollected.
ParseResult<ScriptOutput> run_child(const ChildRequest& request) {
  auto exec_failed = [](const std::string& what) {
    return tl::unexpected(ParserError::python_execution(fmt::format("Python process execution failed: {}", what)));
  };
  if (runtime::stop_requested()) return exec_failed("operation cancelled");  // no child for a stopped call
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps other children started at the same time from inheriting a write end, which
  // would delay end of file here. The copies made by dup2 do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return tl::unexpected(ParserError::python_execution(fmt::format("Failed to spawn Python process: {}", os_error_text(errno))));
  }
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return tl::unexpected(ParserError::python_execution(fmt::format("Failed to spawn Python process: {}", os_error_text(errno))));
  }
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A script that reads standard input gets end of file at once instead of waiting on the host's
  // input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  // File actions run in the order added, so the pipes are already on 1 and 2 when everything from
  // 3 up is closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (request.working_directory) posix_spawn_file_actions_addchdir_np(&actions, request.working_directory->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive an exec, so the child is given an empty mask and default
  // handling whatever the host has set.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child leader of a new group whose id is its own pid; kill_and_reap() relies
  // on this when it signals -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // The arrays borrow the request's strings, which must stay unchanged until the spawn returns.
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : request.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // Taken before the spawn, so starting the process counts towards both the timeout and the
  // reported duration.
  const auto start = Clock::now();
  pid_t pid = -1;
  // Only a name without a slash is looked up on PATH.
  const bool search = request.program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, request.program.c_str(), &actions, &attr, argv.data(), envp.data())
                  : ::posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return tl::unexpected(ParserError::python_execution(fmt::format("Failed to spawn Python process: {}", os_error_text(rc))));
  }
  Child child(pid);
  // The parent must drop its own write ends, or the reads would never reach end of file.
  out_w.reset();
  err_w.reset();
  set_nonblocking(out_r.get());
  set_nonblocking(err_r.get());
  Fd pidfd(pidfd_open(pid));

  // A billion seconds is 10^18 nanoseconds, still below the 64-bit limit of about 9.2 * 10^18;
  // much larger values could overflow the addition.
  const auto deadline = request.timeout_seconds >= 1'000'000'000ULL  // past 30 years: no limit in practice
                            ? Clock::time_point::max()
                            : start + std::chrono::seconds(request.timeout_seconds);
  char buf[65536];
  OutputCapture captured(kMaxScriptStdout, sizeof buf);
  std::string& out = captured.bytes();
  std::string err;
  bool out_open = true, err_open = true;
  // At most a bounded number of reads per call: a writer that keeps a pipe full cannot keep the
  // loop from its clocks and the stop flag.
  auto drain = [&](Fd& fd, bool& open, std::string& sink, bool is_err) -> int {
    // At 65536 bytes a read, one call takes at most 4 MiB.
    for (int reads = 0; reads < 64; ++reads) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        if (!is_err) {
          // -2 marks output over the limit; it cannot be confused with an error number, which is
          // positive.
          if (!captured.append(std::string_view(buf, static_cast<size_t>(n)))) return -2;
          continue;
        }
        sink.append(buf, static_cast<size_t>(n));
        // Only the tail of stderr is kept. Trimming at twice the limit, not at each read, avoids
        // shifting the buffer again and again.
        if (sink.size() > 2 * kKeptScriptStderr) sink.erase(0, sink.size() - kKeptScriptStderr);
        continue;
      }
      if (n == 0) {
        open = false;
        fd.reset();
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return errno;
    }
    return 0;
  };

  // Once the child has exited and its group is killed, the pipes are read until the killed ones
  // have let go of them; this bounds the wait for one that left the group and holds them still.
  constexpr auto kAfterExit = std::chrono::milliseconds(500);
  Clock::time_point settle_by = Clock::time_point::max();
  // Runs until both pipes are at end of file and the child is collected. Data still in the pipes
  // after the exit is picked up by further rounds.
  while (out_open || err_open || !child.reaped()) {
    const auto now = Clock::now();
    // After collection only the settling time matters: a child that has finished is no longer
    // reported as cancelled or timed out.
    if (child.reaped()) {
      if (now >= settle_by) break;
    } else if (runtime::interruption_point()) {
      child.kill_and_reap();
      return exec_failed("operation cancelled");
    } else if (now >= deadline) {
      child.kill_and_reap();
      return tl::unexpected(ParserError::timeout("python", request.timeout_seconds));
    }
    const auto until = child.reaped() ? settle_by : deadline;
    pollfd fds[3];
    int nfds = 0;
    if (out_open) fds[nfds++] = {out_r.get(), POLLIN, 0};
    if (err_open) fds[nfds++] = {err_r.get(), POLLIN, 0};
    if (!child.reaped() && pidfd.get() >= 0) fds[nfds++] = {pidfd.get(), POLLIN, 0};
    // Short slices keep the stop flag and the fallback wait (no pidfd) responsive.
    auto slice = std::chrono::milliseconds(pidfd.get() >= 0 ? 100 : 5);
    // The cast rounds down, so 0.4 ms left would give a wait of 0 and a busy loop; the extra
    // millisecond prevents that.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1);
    int wait_ms = static_cast<int>(std::min<std::chrono::milliseconds>(slice, left).count());
    // Which descriptor became ready is not examined, as both pipes are non-blocking and are simply
    // tried. With no descriptors left the call is just a short sleep.
    int pr = ::poll(fds, static_cast<nfds_t>(nfds), wait_ms);
    if (pr < 0 && errno != EINTR) {
      int e = errno;
      child.kill_and_reap();
      return exec_failed(os_error_text(e));
    }
    if (out_open) {
      int r = drain(out_r, out_open, out, false);
      if (r == -2) {
        child.kill_and_reap();
        return exec_failed(fmt::format("output exceeds {} bytes", kMaxScriptStdout));
      }
      if (r) {
        child.kill_and_reap();
        return exec_failed(os_error_text(r));
      }
    }
    if (err_open) {
      if (int r = drain(err_r, err_open, err, true)) {
        child.kill_and_reap();
        return exec_failed(os_error_text(r));
      }
    }
    if (!child.reaped()) {
      bool exited = false;
      if (!child.exited(exited)) {
        int e = errno;
        child.kill_and_reap();
        return exec_failed(os_error_text(e));
      }
      // Killing the group here closes pipe ends held by leftover processes, so end of file
      // normally follows quickly.
      if (exited) {
        child.kill_and_reap();
        settle_by = Clock::now() + kAfterExit;
      }
    }
  }

  ScriptOutput result;
  result.duration_ms = elapsed_ms(start);
  // drain() lets the buffer grow to twice the limit, so a last trim is needed.
  if (err.size() > kKeptScriptStderr) err.erase(0, err.size() - kKeptScriptStderr);
  // Valid output (the usual case) becomes the text as it is, without a second copy.
  result.stdout_text = utf8::is_valid(out) ? std::move(out) : lossy_utf8(out);
  result.stderr_text = lossy_utf8(err);
  const int status = child.status();
  // Death by a signal has no exit code and becomes -1, which the next test treats as a failure.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (result.exit_code != 0) {
    // The stderr text becomes the error's detail, and the captured stdout is dropped.
    return tl::unexpected(ParserError::execution_failed("python", std::move(result.stderr_text), result.exit_code));
  }
  return result;
}

}  // namespace detail

namespace {

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Asks the `which` program, using the host's environment unchanged. A failed run, empty output and
// a path that does not exist all count as not found.
std::optional<std::string> which(const char* name) {
  detail::ChildRequest req;
  req.program = "which";
  req.args = {name};
  for (char** e = environ; e && *e; ++e) req.env.emplace_back(*e);
  req.timeout_seconds = 30;
  auto out = detail::run_child(req);
  if (!out) return std::nullopt;
  std::string found(vz::trim(out->stdout_text));
  if (found.empty() || !path_exists(found)) return std::nullopt;
  return found;
}

// The interpreter's path, with the name it was found by on PATH (empty for a configured one).
ParseResult<std::pair<std::string, std::string>> find_python(const PythonConfig& config) {
  // A configured path is final: if it does not exist the result is an error, not a search on PATH.
  if (config.python_path) {
    if (path_exists(*config.python_path)) return std::pair{*config.python_path, std::string()};
    return tl::unexpected(
        ParserError::python_execution(fmt::format("Specified Python path does not exist: {}", *config.python_path)));
  }
  // python3 is tried first; python serves only when that is not found.
  for (const char* name : {"python3", "python"}) {
    if (auto p = which(name)) return std::pair{std::move(*p), std::string(name)};
  }
  return tl::unexpected(
      ParserError::python_execution("Could not find Python executable. Please specify python_path in configuration."));
}

}  // namespace

ParseResult<std::string> resolve_python_path(const PythonConfig& config) {
  auto found = find_python(config);
  if (!found) return tl::unexpected(std::move(found.error()));
  return std::move(found->first);
}

ParseResult<PythonExecutor> PythonExecutor::create(const PythonConfig& config) {
  auto found = find_python(config);
  if (!found) return tl::unexpected(std::move(found.error()));
  return PythonExecutor(config, std::move(found->first), std::move(found->second));
}

// A searched interpreter reads like "python3 (/usr/bin/python3)", a configured one as its path
// alone.
std::string PythonExecutor::interpreter() const {
  return searched_.empty() ? python_path_ : fmt::format("{} ({})", searched_, python_path_);
}

namespace {
constexpr std::string_view kLogTarget = "document_orchestrator::python_runner";

struct ScriptsDirectory {
  std::mutex mu;
  std::optional<std::string> ready;
  std::optional<std::string> problem;  // why the last attempt failed, until one succeeds
  bool warned = false;
};
ScriptsDirectory& scripts_cell() {
  static ScriptsDirectory cell;
  return cell;
}
}  // namespace

ParseResult<std::string> scripts_directory() {
  ScriptsDirectory& cell = scripts_cell();
  std::string dir = scripts_directory_path();
  ParseResult<void> prepared;
  bool warn = false;
  {
    // Held across the first initialisation, so concurrent first calls wait for it and see its
    // result; nothing here logs or calls into Python.
    std::lock_guard guard(cell.mu);
    // Only success is remembered. After a failure the next call tries again, so a repaired
    // directory is picked up without a restart.
    if (cell.ready) return *cell.ready;
    prepared = detail::prepare_scripts_directory(dir, script_assets());
    if (prepared) {
      cell.ready = dir;
      cell.problem.reset();
      return dir;
    }
    cell.problem = prepared.error().message;
    // exchange() returns the old value, so the first failure alone yields true. The flag is never
    // cleared, even by a later success.
    warn = !std::exchange(cell.warned, true);
  }
  // Every parser is then unavailable: said once, with the directory and the reason.
  if (warn) {
    VZ_WARN(kLogTarget, "The document parsers' scripts could not be written, so no parser can run: {}",
            prepared.error().message);
  }
  return tl::unexpected(std::move(prepared.error()));
}

// Empty both before the first attempt and after a success, so it does not prove that the scripts
// are in place.
std::optional<std::string> scripts_directory_problem() {
  ScriptsDirectory& cell = scripts_cell();
  std::lock_guard guard(cell.mu);
  return cell.problem;
}

ParseResult<ScriptOutput> PythonExecutor::execute_script(const std::string& script_name,
                                                         const std::vector<std::string>& args,
                                                         std::uint64_t timeout_seconds,
                                                         const std::map<std::string, std::string>& extra_env) const {
  auto dir = scripts_directory();
  if (!dir) return tl::unexpected(std::move(dir.error()));
  const std::string script = path_join(*dir, script_name);
  // Checked here so that a missing script gets its own message instead of an interpreter failure.
  if (!path_exists(script)) {
    return tl::unexpected(ParserError::python_execution(fmt::format("Python script not found: {}", script)));
  }
  detail::ChildRequest req;
  req.program = python_path_;
  // The child changes directory before the program is started. With host directory /srv,
  // "venv/bin/python" becomes "/srv/venv/bin/python" whatever the working directory is.
  if (req.program.find('/') == std::string::npos || (config_.working_directory && req.program[0] != '/')) {
    // A relative interpreter path names a file relative to the host's directory, not a PATH
    // search and not the child's working directory.
    std::error_code ec;
    auto abs = fs::absolute(req.program, ec);
    if (!ec) req.program = abs.string();
  }
  req.args.reserve(args.size() + 1);
  // The interpreter takes its first argument as the script, so the caller's arguments must follow
  // it.
  req.args.push_back(script);
  req.args.insert(req.args.end(), args.begin(), args.end());
  req.env = detail::child_environment(config_, *dir, extra_env);
  req.working_directory = config_.working_directory;
  req.timeout_seconds = timeout_seconds;
  return detail::run_child(req);
}

// Hands the whole of stdout to the JSON parser, so a script used this way must print nothing else.
// Errors from running it pass through unchanged, and only bad JSON becomes an output-parsing
// error.
ParseResult<nlohmann::json> PythonExecutor::execute_script_json(const std::string& script_name,
                                                                const std::vector<std::string>& args,
                                                                std::uint64_t timeout_seconds,
                                                                const std::map<std::string, std::string>& extra_env) const {
  auto out = execute_script(script_name, args, timeout_seconds, extra_env);
  if (!out) return tl::unexpected(std::move(out.error()));
  auto parsed = parse_json(out->stdout_text);
  if (!parsed) {
    return tl::unexpected(
        ParserError::output_parsing("python", fmt::format("Failed to parse JSON output: {}", parsed.error())));
  }
  return std::move(*parsed);
}

}  // namespace vz::documents
