// The local workspace of DAVA index files: a directory tree under the data directory, a staging
// directory that receives a copy of every DAVA file written, and the build manifest that records
// which staged files went into which build. One workspace exists per process.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vz {
class DeferredLog;
}  // namespace vz

namespace vz::dava {

class MadeFiles;  // dava/atomic_file.h

struct WorkspaceError {
  enum class Kind { Io, InvalidFormat, InvalidInput, Concurrency };
  Kind kind;
  std::string message;
  std::string operation;   // Concurrency only
  bool retryable = false;  // Concurrency only

  static WorkspaceError io(std::string m) { return {Kind::Io, std::move(m), {}, false}; }
  static WorkspaceError invalid_format(std::string m) { return {Kind::InvalidFormat, std::move(m), {}, false}; }
  static WorkspaceError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m), {}, false}; }

  std::string display() const;
};

// A workspace whose directories cannot be set up: an internal fault of the calling operation.
struct WorkspaceInitFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct WorkspaceConfig {
  std::filesystem::path base_dir;
  std::filesystem::path builds_dir;
  std::filesystem::path current_link;  // named, never created
  std::filesystem::path workspace_dir;
  std::filesystem::path staging_dir;
  bool standalone = true;
};

enum class WorkspaceMode { Standalone, Distributed };
const char* to_string(WorkspaceMode mode);  // "standalone", "distributed"

struct BuildManifest {
  std::set<std::string> built_files;
  std::map<uint64_t, std::vector<std::string>> builds;
  bool operator==(const BuildManifest&) const = default;
};

class DavaStore {
 public:
  virtual ~DavaStore() = default;
  // Copies a DAVA file into the staging directory; returns its file name there.
  virtual tl::expected<std::string, WorkspaceError> push(const std::string& path) = 0;
  // Copies the staged files not yet built into target_dir (which must exist); returns the copies' paths.
  virtual tl::expected<std::vector<std::string>, WorkspaceError> pull_unbuilt(const std::string& target_dir) = 0;
  virtual tl::expected<void, WorkspaceError> mark_built(const std::vector<std::string>& files, uint64_t build_id) = 0;
  virtual tl::expected<uint64_t, WorkspaceError> count_unbuilt() = 0;
  virtual const char* backend_name() const = 0;
};

class LocalDavaStore final : public DavaStore {
 public:
  LocalDavaStore(std::filesystem::path staging_dir, std::filesystem::path manifest)
      : staging_dir_(std::move(staging_dir)), manifest_(std::move(manifest)) {}

  tl::expected<std::string, WorkspaceError> push(const std::string& path) override;
  tl::expected<std::vector<std::string>, WorkspaceError> pull_unbuilt(const std::string& target_dir) override;
  tl::expected<void, WorkspaceError> mark_built(const std::vector<std::string>& files, uint64_t build_id) override;
  tl::expected<uint64_t, WorkspaceError> count_unbuilt() override;
  const char* backend_name() const override { return "local"; }

  const std::filesystem::path& staging_dir() const { return staging_dir_; }
  const std::filesystem::path& manifest() const { return manifest_; }

 private:
  friend tl::expected<void, WorkspaceError> register_and_push_dava(const std::string& path, MadeFiles* made);
  // push with its log records held back until the caller has let go of its lock.
  // `linkable`: the file is one of the pipeline's own, only ever replaced whole, so a hard link
  // may stand for the copy. `staging_fd`, when given, holds a descriptor of the staging directory
  // kept by the caller (-1: none yet), which the link is made relative to. `made`, when given,
  // follows the staged copy (see MadeFiles).
  tl::expected<std::string, WorkspaceError> push_deferred(const std::string& path, DeferredLog& log,
                                                          bool linkable = false, int* staging_fd = nullptr,
                                                          MadeFiles* made = nullptr);

  std::filesystem::path staging_dir_;
  std::filesystem::path manifest_;
};

// Creates the staging directory when missing; the manifest is staging_dir/".build_manifest.json".
tl::expected<std::unique_ptr<LocalDavaStore>, WorkspaceError> new_local_dava_store(
    const std::filesystem::path& staging_dir);

struct Workspace {
  WorkspaceConfig config;
  WorkspaceMode mode = WorkspaceMode::Standalone;
  std::unique_ptr<LocalDavaStore> store;
};

// The data directory: VYR_LOCAL_DATA_DIR when set (even empty), else a non-empty configured_dir,
// else "/var/mvp/data" when it exists, else $HOME/.voroved/data ("." for an unset HOME);
// everything lies under data_dir/"intersector". Distributed only when VYR_DEPLOYMENT_MODE is
// "distributed" in any case.
WorkspaceConfig workspace_config_from_env(const std::optional<std::string>& configured_dir);

// Creates the workspace directories (not current_link) and the store.
tl::expected<Workspace, WorkspaceError> init_directories(const WorkspaceConfig& config);

// Initialises the process-wide workspace once; later calls do nothing. Throws WorkspaceInitFault
// ("Failed to initialize DAVA workspace: {}") when the directories cannot be created; a later
// call tries again.
void init_workspace(std::optional<std::string> configured_dir);

// Initialises the workspace from the environment alone when init_workspace has not run, with a
// warning that says so (which may throw WorkspaceInitFault); does nothing once it is set up.
void ensure_workspace();

// Copies (or links) one written DAVA file into the workspace's staging directory, initialising the workspace
// as ensure_workspace does first. `made`, when given, follows the staged copy (see MadeFiles).
tl::expected<void, WorkspaceError> register_and_push_dava(const std::string& path, MadeFiles* made = nullptr);

tl::expected<BuildManifest, WorkspaceError> load_build_manifest(const std::filesystem::path& manifest);
// Two-space indented JSON: "built_files", then "builds"; no final newline.
tl::expected<std::string, WorkspaceError> serialize_build_manifest(const BuildManifest& manifest);

}  // namespace vz::dava
