// The Python script runner: every parser adapter runs its scripts as child processes of the
// host's Python interpreter through a PythonExecutor. The scripts the module carries are written
// once per process into a private scripts directory and always run from there.
//
// A child runs in its own process group with standard input on the null device; both output
// pipes are drained while it runs. When its time limit passes, when standard output grows past
// 256 MiB, or when the operation waiting on it is cancelled, the whole group is killed and the
// child reaped (only that child: the host owns every other wait and the SIGCHLD disposition).
#pragma once

#include "common/bounded_buffer.h"
#include "documents/parser_types.h"
#include "documents/script_assets.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vz::documents {

// The Python section of the orchestrator configuration.
struct PythonConfig {
  std::string script_directory = "python_scripts";  // kept, not used to find scripts
  std::optional<std::string> python_path;
  std::optional<std::string> virtual_env;
  std::optional<std::string> working_directory;
  std::map<std::string, std::string> env_vars;
};

struct ScriptOutput {
  std::string stdout_text;
  std::string stderr_text;  // at most the last 64 KiB the child wrote, decoded
  std::int32_t exit_code = 0;
  std::uint64_t duration_ms = 0;
};

// Most bytes of standard output a child may write.
inline constexpr std::uint64_t kMaxScriptStdout = 268435456;
// Bytes of standard error kept (the last ones).
inline constexpr std::size_t kKeptScriptStderr = 65536;

// The interpreter: the configured path when it exists, else what `which python3` (then
// `which python`) names.
ParseResult<std::string> resolve_python_path(const PythonConfig& config);

class PythonExecutor {
 public:
  // Copies the configuration and resolves the interpreter.
  static ParseResult<PythonExecutor> create(const PythonConfig& config);

  const PythonConfig& config() const { return config_; }
  const std::string& python_path() const { return python_path_; }
  // The interpreter as found, for a reader: "python3 (/usr/bin/python3)" for one found on PATH,
  // the configured path for a configured one.
  std::string interpreter() const;

  // Runs scripts-directory/script_name with the arguments under the time limit. Blocks the
  // calling thread; a cancelled body (the runtime's stop flag) ends the child.
  ParseResult<ScriptOutput> execute_script(const std::string& script_name, const std::vector<std::string>& args,
                                           std::uint64_t timeout_seconds,
                                           const std::map<std::string, std::string>& extra_env) const;
  // The same, with standard output read as one JSON value.
  ParseResult<nlohmann::json> execute_script_json(const std::string& script_name,
                                                  const std::vector<std::string>& args, std::uint64_t timeout_seconds,
                                                  const std::map<std::string, std::string>& extra_env) const;

 private:
  PythonExecutor(PythonConfig config, std::string python_path, std::string searched)
      : config_(std::move(config)), python_path_(std::move(python_path)), searched_(std::move(searched)) {}
  PythonConfig config_;
  std::string python_path_;
  std::string searched_;  // the name looked for on PATH, when it was found there
};

// The process-wide scripts directory: created (0o700) and filled with the embedded scripts on
// the first call in the process; later calls return it at once. A failed attempt is retried by
// the next call; the first failure in the process is logged as a warning naming the directory and
// why it was refused.
ParseResult<std::string> scripts_directory();
// Why the scripts directory could not be set up ("Failed creating scripts dir {}: {}", ...),
// while no attempt has succeeded; nothing before the first attempt or once one succeeded.
std::optional<std::string> scripts_directory_problem();
// Where the scripts directory lives: the temporary directory joined with
// "document_orchestrator_py_0.1.0".
std::string scripts_directory_path();

namespace detail {

// Creates `dir` as a private directory (or checks an existing one) and writes the assets into
// it; for tests with their own directory and asset list.
ParseResult<void> prepare_scripts_directory(const std::string& dir, std::span<const ScriptAsset> assets);

// Runs `program` with `args` (args[0] is the first argument after the program) the way
// execute_script runs the interpreter; `env` is the complete environment.
struct ChildRequest {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;  // "KEY=value"
  std::optional<std::string> working_directory;
  std::uint64_t timeout_seconds = 30;
};
ParseResult<ScriptOutput> run_child(const ChildRequest& request);

// A child's standard output as it is read, in blocks of at most `block` bytes, of which at most
// `cap` bytes are wanted: the buffer grows without ever having room for more than cap + block.
class OutputCapture {
 public:
  OutputCapture(std::size_t cap, std::size_t block) : cap_(cap), ceiling_(cap + block) {}
  // Appends the bytes; false once more than `cap` bytes have come.
  bool append(std::string_view bytes) {
    reserve_bounded(bytes_, bytes_.size() + bytes.size(), ceiling_);
    bytes_.append(bytes);
    return bytes_.size() <= cap_;
  }
  std::string& bytes() { return bytes_; }

 private:
  std::size_t cap_;
  std::size_t ceiling_;
  std::string bytes_;
};

// The child's environment for a script run (the host's, with PATH, the maps and PYTHONPATH).
std::vector<std::string> child_environment(const PythonConfig& config, const std::string& scripts_dir,
                                           const std::map<std::string, std::string>& extra_env);

}  // namespace detail

}  // namespace vz::documents
