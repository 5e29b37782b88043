// Before <filesystem>: its <iomanip> puts std::quoted in reach of the unqualified call inside.
#include "common/debug_form.h"
#include "dava/workspace.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>

#include "common/deferred_log.h"
#include "common/file.h"
#include "common/log.h"
#include "common/utf8.h"
#include "common/text.h"
#include "dava/atomic_file.h"
#include "dava/error.h"

namespace fs = std::filesystem;

namespace vz::dava {

namespace {
constexpr const char* kTargetRoot = "voroved::dava_workspace";
constexpr const char* kTargetDirs = "voroved::dava_workspace::directory_manager";
constexpr const char* kTargetWorkspace = "voroved::dava_workspace::workspace";
constexpr const char* kTargetStore = "voroved::dava_workspace::dava_store";
constexpr const char* kManifestName = ".build_manifest.json";
constexpr const char* kStagedSuffix = ".rbixb";
// Compared with the depth nlohmann reports to the parse callback: a value inside 128 open
// containers still passes, one inside 129 stops the load.
constexpr int kMaxManifestDepth = 128;
}  // namespace

// A record is formatted only when its target may want it. The check reads the sink's cache alone
// (allowed under a lock of ours); a target not settled yet answers yes, and the flush decides.
#define VZ_DEFER(log, level, target, ...)                                                \
  do {                                                                                   \
    if (::vz::log::enabled(::vz::log::Level::level, target)) {                           \
      (log).add_to(::vz::log::Level::level, target, __VA_ARGS__);                        \
    }                                                                                    \
  } while (0)

namespace {

// Paths as text for messages: invalid UTF-8 bytes become U+FFFD, one each.
std::string lossy(const fs::path& p) { return vz::lossy_each_byte(p.native()); }

WorkspaceError io_error(int err) { return WorkspaceError::io(io_error_text(err)); }

// Follows symbolic links. A missing path, a dangling link and a path that may not be reached all
// answer false, so callers cannot tell them apart.
bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

// Makes the directory with its missing parents. A path already there is left as it is and logs
// nothing; `what` is only the word the record uses for the directory.
tl::expected<void, WorkspaceError> ensure_dir(const fs::path& p, const char* what, const char* target,
                                              DeferredLog& log) {
  if (metadata_readable(p)) return {};
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return tl::unexpected(io_error(ec.value()));
  VZ_DEFER(log, Info, target, "Created {} directory: {}", what, lossy(p));
  return {};
}

tl::expected<std::unique_ptr<LocalDavaStore>, WorkspaceError> new_store(const fs::path& staging_dir, DeferredLog& log) {
  if (!metadata_readable(staging_dir)) {
    std::error_code ec;
    fs::create_directories(staging_dir, ec);
    if (ec) return tl::unexpected(io_error(ec.value()));
  }
  // The manifest lives inside the staging directory. Its name begins with a dot, so is_staged_name
  // does not take it for a staged file.
  auto store = std::make_unique<LocalDavaStore>(staging_dir, staging_dir / kManifestName);
  VZ_DEFER(log, Debug, kTargetStore, "Created LocalDavaStore: staging_dir={}, manifest={}", lossy(store->staging_dir()),
           lossy(store->manifest()));
  return store;
}

// A staged DAVA file: a UTF-8 name that does not begin with a dot and ends with ".rbixb".
bool is_staged_name(const std::string& name) {
  // The bare suffix ".rbixb" begins with a dot and is refused; "a.rbixb" passes.
  return vz::is_valid_utf8(name) && !name.starts_with('.') && name.size() >= 6 && name.ends_with(kStagedSuffix);
}

// The staged files not yet built, in directory order.
tl::expected<std::vector<fs::path>, WorkspaceError> unbuilt_files(const fs::path& staging, const BuildManifest& m) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) return tl::unexpected(io_error(ec.value()));
  // A failing increment(ec) turns the iterator into the end iterator, so the loop stops as if the
  // directory were finished. The check of ec after the loop tells the two apart; without it a
  // partial list would pass for the whole.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (is_staged_name(name) && !m.built_files.contains(name)) out.push_back(it->path());
  }
  if (ec) return tl::unexpected(io_error(ec.value()));
  return out;
}

// How the manifest's parse errors describe a JSON value they did not expect.
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "unit value";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::string:
      return "string " + vz::quoted(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// Carries a complaint about the manifest's shape out of the nested helpers and through nlohmann's
// parser callback. It does not derive from std::exception, so load_build_manifest needs its own
// catch clause for it.
struct ManifestParseError {
  std::string text;
};

// Throws at the first element that is not a string, so a caller gets the whole list or none of it.
std::vector<std::string> string_array(const nlohmann::json& v) {
  if (!v.is_array()) throw ManifestParseError{fmt::format("invalid type: {}, expected a sequence", describe(v))};
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) throw ManifestParseError{fmt::format("invalid type: {}, expected a string", describe(e))};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Builds the manifest from its two fields, whichever form of the file they came from.
// `built_files` is checked first, so its error is the one reported when both fields are wrong.
BuildManifest manifest_from(const nlohmann::json& built_files, const nlohmann::json& builds) {
  BuildManifest m;
  for (auto& name : string_array(built_files)) m.built_files.insert(std::move(name));
  if (!builds.is_object()) throw ManifestParseError{fmt::format("invalid type: {}, expected a map", describe(builds))};
  for (const auto& [key, files] : builds.items()) {
    const auto id = parse_u64_decimal(key);
    if (!id) throw ManifestParseError{fmt::format("invalid build id {}, expected a decimal u64", vz::quoted(key))};
    // Keys that read as the same number meet in one entry, where the one later in the object's key
    // order replaces the other's list.
    m.builds[*id] = string_array(files);
  }
  return m;
}

}  // namespace

// Puts the fixed prefix of the kind before the message, so an Io error with message "x" reads "IO
// error: x".
std::string WorkspaceError::display() const {
  switch (kind) {
    case Kind::Io:
      return "IO error: " + message;
    case Kind::InvalidFormat:
      return "Invalid data format: " + message;
    case Kind::InvalidInput:
      return "Invalid input: " + message;
    case Kind::Concurrency:
      return "Concurrency error: " + message;
  }
  return message;
}

const char* to_string(WorkspaceMode mode) { return mode == WorkspaceMode::Distributed ? "distributed" : "standalone"; }

// ---------------------------------------------------------------------------------------------
// Build manifest

tl::expected<BuildManifest, WorkspaceError> load_build_manifest(const fs::path& manifest) {
  // A manifest that cannot be seen counts as an empty one: before the first mark_built there is no
  // file, and every staged file is unbuilt.
  if (!metadata_readable(manifest)) return BuildManifest{};
  auto text = vz::read_whole_file(manifest.native());
  if (!text) return tl::unexpected(io_error(text.error().error));

  try {
    bool top_is_object = false;
    // seen[i] belongs to names[i]. A parsed nlohmann object holds one value per key, so a repeated
    // field can be noticed only while the text is being parsed.
    bool seen[2] = {false, false};
    const char* names[2] = {"built_files", "builds"};
    auto parsed = nlohmann::json::parse(
        *text, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
          if (depth > kMaxManifestDepth) throw ManifestParseError{"recursion limit exceeded"};
          if (depth == 0 && event == nlohmann::json::parse_event_t::object_start) top_is_object = true;
          // Keys of the outermost object arrive with depth 1. The keys inside "builds" arrive with
          // depth 2, so a build key spelled like a field is not counted as a duplicate.
          if (top_is_object && depth == 1 && event == nlohmann::json::parse_event_t::key) {
            for (int i = 0; i < 2; ++i) {
              if (value == names[i]) {
                if (seen[i]) throw ManifestParseError{fmt::format("duplicate field `{}`", names[i])};
                seen[i] = true;
              }
            }
          }
          // Keeps the value; returning false would drop it from the parsed tree.
          return true;
        });
    if (parsed.is_object()) {
      // Both fields must be present even when they are empty. Other fields are ignored here, and
      // with both missing the error names "built_files".
      for (const char* name : names) {
        if (!parsed.contains(name)) throw ManifestParseError{fmt::format("missing field `{}`", name)};
      }
      return manifest_from(parsed["built_files"], parsed["builds"]);
    }
    // The array form gives the fields by position: [["a.rbixb"], {"7": ["a.rbixb"]}] has "a.rbixb"
    // as a built file and as the only file of build 7.
    if (parsed.is_array()) {
      if (parsed.size() != 2) {
        throw ManifestParseError{
            fmt::format("invalid length {}, expected struct BuildManifest with 2 elements", parsed.size())};
      }
      return manifest_from(parsed[0], parsed[1]);
    }
    throw ManifestParseError{fmt::format("invalid type: {}, expected struct BuildManifest", describe(parsed))};
  } catch (const ManifestParseError& e) {
    return tl::unexpected(WorkspaceError::invalid_format("Failed to parse build manifest: " + e.text));
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(WorkspaceError::invalid_format(std::string("Failed to parse build manifest: ") + e.what()));
  }
}

// Lays the text out by hand with two-space steps and the fields in a fixed order, in the object
// form that load_build_manifest reads back.
tl::expected<std::string, WorkspaceError> serialize_build_manifest(const BuildManifest& manifest) {
  try {
    // nlohmann quotes and escapes the name. It throws on a string that is not valid UTF-8, which
    // the catch below turns into an InvalidFormat error.
    auto str = [](const std::string& s) { return nlohmann::json(s).dump(); };
    // `indent` is that of the line the array opens on: elements go two spaces deeper and the
    // closing bracket lines up with it. An empty list stays on one line as "[]".
    auto array = [&](const auto& names, std::string_view indent) {
      if (names.empty()) return std::string("[]");
      std::string out = "[\n";
      bool first = true;
      for (const auto& n : names) {
        if (!first) out += ",\n";
        first = false;
        out += fmt::format("{}  {}", indent, str(n));
      }
      return out + fmt::format("\n{}]", indent);
    };
    std::string out = "{\n  \"built_files\": " + array(manifest.built_files, "  ") + ",\n  \"builds\": ";
    if (manifest.builds.empty()) {
      out += "{}";
    } else {
      out += "{\n";
      bool first = true;
      for (const auto& [id, files] : manifest.builds) {
        if (!first) out += ",\n";
        first = false;
        // The id is quoted because JSON object keys are strings; manifest_from turns it back into
        // a number.
        out += fmt::format("    \"{}\": {}", id, array(files, "    "));
      }
      out += "\n  }";
    }
    return out + "\n}";
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(WorkspaceError::invalid_format(std::string("Failed to serialize build manifest: ") + e.what()));
  }
}

// ---------------------------------------------------------------------------------------------
// Local store

tl::expected<std::unique_ptr<LocalDavaStore>, WorkspaceError> new_local_dava_store(const fs::path& staging_dir) {
  DeferredLog log;
  return new_store(staging_dir, log);
}

// Leaves the link, descriptor and `made` arguments at their declared defaults. The records go out
// when `log` leaves its scope, after the push has ended either way.
tl::expected<std::string, WorkspaceError> LocalDavaStore::push(const std::string& path) {
  DeferredLog log;
  return push_deferred(path, log);
}

// Places the file in the staging directory under its own last name and returns that name. With
// `linkable` a hard link is tried first, and whatever it cannot settle falls through to the
// checked steps below. `staging_fd` belongs to the caller and is reused between calls; a negative
// value means not open yet, and this method opens, closes and resets it.
tl::expected<std::string, WorkspaceError> LocalDavaStore::push_deferred(const std::string& path, DeferredLog& log,
                                                                         bool linkable, int* staging_fd,
                                                                         MadeFiles* made) {
  bool link_tried = false;
  // A path with a NUL byte must not get here: c_str() would end at the NUL, and another file could
  // be linked instead.
  if (linkable && path.find('\0') == std::string::npos) {
    // A file just written, staged under a name not taken yet: a link made says the file is there
    // and is the whole push, without a look at the file first. Anything else takes the steps below.
    const size_t slash = path.rfind('/');
    // "/out/a.rbixb" gives "a.rbixb", and a path without a slash is the name itself. A path ending
    // in "/" gives an empty name and is left to the steps below, which trim it.
    const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    if (!name.empty() && name != "." && name != ".." && vz::is_valid_utf8(name)) {
      const std::string name_text(name);
      NameWrite write(staging_dir_ / name_text, made);
      // The common ending of both link attempts, called only after linkat has returned 0. Its
      // records read the same as those of a copy.
      const auto linked = [&] {
        write.made();
        VZ_DEFER(log, Debug, kTargetStore, "Copied DAVA file to staging: {} -> {}", lossy(fs::path(path)),
                 lossy(staging_dir_ / name_text));
        VZ_DEFER(log, Info, kTargetStore, "Pushed DAVA file to local store: {}", name_text);
        return name_text;
      };
      // Relative to the kept descriptor of the staging directory: no walk of its path on every
      // push. A directory removed since (and perhaps made anew) answers ENOENT: the descriptor is
      // let go and the path decides, as it does without one. A relative staging path names a
      // directory of the current one at each push: it keeps taking the path.
      bool by_path = true;
      if (staging_fd != nullptr && staging_dir_.is_absolute()) {
        // O_PATH is enough because the descriptor only serves as the base of linkat, and O_CLOEXEC
        // keeps it out of programs started later. If the open fails, the value stays negative and
        // the attempt by path follows.
        if (*staging_fd < 0) *staging_fd = ::open(staging_dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (*staging_fd >= 0) {
          // AT_SYMLINK_FOLLOW links the file a symbolic link points to, not the link itself.
          // linkat does not replace an existing name: it fails with EEXIST, and the copy below
          // takes over.
          if (::linkat(AT_FDCWD, path.c_str(), *staging_fd, name_text.c_str(), AT_SYMLINK_FOLLOW) == 0) return linked();
          // errno has to be read before close() can change it. ENOENT is the one answer a second
          // attempt by path may mend; after EEXIST, or EXDEV for another file system, by_path is
          // false and the copy follows.
          by_path = errno == ENOENT;
          if (by_path) {
            ::close(*staging_fd);
            *staging_fd = -1;
          }
          link_tried = true;
        }
      }
      if (by_path) {
        const fs::path destination = staging_dir_ / name_text;
        // A file that already sits at its destination is not linked onto itself; the steps below
        // report it as already in staging.
        link_tried = destination != fs::path(path);
        if (link_tried && ::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, destination.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          return linked();
        }
      }
    }
  }
  // The NUL test comes first because a system call would see only the part of the path before it.
  if (path.find('\0') != std::string::npos || !metadata_readable(path)) {
    return tl::unexpected(WorkspaceError::invalid_input(fmt::format("DAVA file not found: {}", lossy(path))));
  }
  // filename() of a path ending in "/" is empty, so trailing slashes are dropped: "/out/x/"
  // becomes "/out/x", named "x". A lone "/" is kept and then refused for its empty name.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const fs::path source(trimmed);
  const std::string name = source.filename().native();
  if (name.empty() || name == "." || name == ".." || !vz::is_valid_utf8(name)) {
    return tl::unexpected(WorkspaceError::invalid_input(fmt::format("Invalid DAVA file path: {}", lossy(path))));
  }
  const fs::path destination = staging_dir_ / name;
  // Paths are compared element by element without a look at the disk, so "/s//a.rbixb" equals
  // "/s/a.rbixb".
  if (destination == source) {
    VZ_DEFER(log, Debug, kTargetStore, "DAVA file already in staging: {}", lossy(source));
  } else {
    // A link refused a moment ago (the name is taken) is not asked for again: the copy it falls back to.
    const int err = linkable && !link_tried ? link_or_copy_file_atomic(source, destination, made)
                                            : copy_file_atomic(source, destination, made);
    if (err != 0) return tl::unexpected(io_error(err));
    VZ_DEFER(log, Debug, kTargetStore, "Copied DAVA file to staging: {} -> {}", lossy(source), lossy(destination));
  }
  VZ_DEFER(log, Info, kTargetStore, "Pushed DAVA file to local store: {}", name);
  return name;
}

// Copies each unbuilt file into target_dir and returns the destination paths. It does not mark
// anything: until mark_built is called, the next pull copies the same files again. The first
// failed copy ends the call with an error, and the copies made before it stay.
tl::expected<std::vector<std::string>, WorkspaceError> LocalDavaStore::pull_unbuilt(const std::string& target_dir) {
  auto manifest = load_build_manifest(manifest_);
  if (!manifest) return tl::unexpected(manifest.error());
  std::vector<std::string> copied;
  // Without a staging directory nothing can be waiting, so the answer is an empty list and not an
  // error.
  if (!metadata_readable(staging_dir_)) return copied;
  auto files = unbuilt_files(staging_dir_, *manifest);
  if (!files) return tl::unexpected(files.error());
  for (const auto& staged : *files) {
    const fs::path destination = fs::path(target_dir) / staged.filename();
    // When target_dir is the staging directory itself, the file is listed but not copied onto
    // itself.
    if (destination != staged) {
      if (int err = copy_file_atomic(staged, destination); err != 0) return tl::unexpected(io_error(err));
    }
    copied.push_back(lossy(destination));
  }
  VZ_DEBUG(kTargetStore, "Pulled {} unbuilt DAVA files to {}", copied.size(), target_dir);
  return copied;
}

// `files` must be bare names as push returns them, because unbuilt_files looks up the last path
// element. A full path, such as pull_unbuilt returns, would be recorded but would match no staged
// file.
tl::expected<void, WorkspaceError> LocalDavaStore::mark_built(const std::vector<std::string>& files,
                                                              uint64_t build_id) {
  auto manifest = load_build_manifest(manifest_);
  if (!manifest) return tl::unexpected(manifest.error());
  manifest->built_files.insert(files.begin(), files.end());
  // Marking the same build id again replaces its list, while the names added to built_files
  // earlier stay there and still count as built.
  manifest->builds[build_id] = files;
  auto text = serialize_build_manifest(*manifest);
  if (!text) return tl::unexpected(text.error());
  const std::string_view parts[] = {*text};
  // The new text is complete before the write begins, so a failed load or serialisation leaves the
  // manifest on disk as it was.
  if (int err = write_file_atomic(manifest_, parts); err != 0) return tl::unexpected(io_error(err));
  VZ_INFO(kTargetStore, "Marked {} DAVA files as built in build {}", files.size(), build_id);
  return {};
}

// Counts what pull_unbuilt would copy, by the same rule. Manifest and directory are read anew at
// each call, so the number is true only of that moment.
tl::expected<uint64_t, WorkspaceError> LocalDavaStore::count_unbuilt() {
  auto manifest = load_build_manifest(manifest_);
  if (!manifest) return tl::unexpected(manifest.error());
  if (!metadata_readable(staging_dir_)) return 0;
  auto files = unbuilt_files(staging_dir_, *manifest);
  if (!files) return tl::unexpected(files.error());
  return files->size();
}

// ---------------------------------------------------------------------------------------------
// Workspace

namespace {

// The first source that gives a data directory wins: VYR_LOCAL_DATA_DIR, then a non-empty
// configured_dir, then /var/mvp/data if it exists, then .voroved/data under HOME. Only paths are
// worked out here; no directory is made.
WorkspaceConfig config_from_env(const std::optional<std::string>& configured_dir, DeferredLog& log) {
  fs::path data_dir;
  if (auto env = vz::env_text("VYR_LOCAL_DATA_DIR")) {
    data_dir = *env;
  } else if (configured_dir && !configured_dir->empty()) {
    data_dir = *configured_dir;
  } else if (std::error_code ec; fs::exists("/var/mvp/data", ec)) {
    data_dir = "/var/mvp/data";
  } else {
    // Without HOME the path is relative to the current directory. The staging directory is then
    // relative too, and push_deferred keeps no descriptor for it.
    data_dir = fs::path(vz::env_text("HOME").value_or(".")) / ".voroved" / "data";
  }
  WorkspaceConfig c;
  // Everything hangs below "intersector": with the data directory /d, staging becomes
  // /d/intersector/staging.
  c.base_dir = data_dir / "intersector";
  c.builds_dir = c.base_dir / "builds";
  c.current_link = c.base_dir / "current";
  c.workspace_dir = c.base_dir / "workspace";
  VZ_DEFER(log, Debug, kTargetDirs, "Configuration created: base_dir={}, builds_dir={}, current_link={}, workspace_dir={}",
           lossy(c.base_dir), lossy(c.builds_dir), lossy(c.current_link), lossy(c.workspace_dir));
  c.staging_dir = c.base_dir / "staging";
  const auto mode = vz::env_text("VYR_DEPLOYMENT_MODE");
  // Only "distributed", in any letter case, switches standalone off. An unset variable or any
  // other word leaves it on.
  c.standalone = !(mode && vz::ascii_lower(*mode) == "distributed");
  VZ_DEFER(log, Debug, kTargetWorkspace, "Workspace config from env: base_dir={}, staging_dir={}, standalone={}",
           lossy(c.base_dir), lossy(c.staging_dir), c.standalone ? "true" : "false");
  return c;
}

// Makes the directories in order and stops at the first failure, leaving those already made in
// place. The current_link path is not touched. The store is created last, when its staging
// directory is there.
tl::expected<Workspace, WorkspaceError> init_directories_deferred(const WorkspaceConfig& config, DeferredLog& log) {
  VZ_DEFER(log, Debug, kTargetDirs, "Initializing directory structure");
  for (const auto& [dir, what] : {std::pair{&config.base_dir, "base"}, std::pair{&config.builds_dir, "builds"},
                                  std::pair{&config.workspace_dir, "workspace"}}) {
    if (auto made = ensure_dir(*dir, what, kTargetDirs, log); !made) return tl::unexpected(made.error());
  }
  // Looks at the disk again for the summary record. The macro evaluates its arguments only if the
  // target may want the record, so otherwise these checks cost nothing.
  auto is_dir = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec) ? "true" : "false";
  };
  VZ_DEFER(log, Debug, kTargetDirs, "Directory initialization complete: base_dir={}, builds_dir={}, workspace_dir={}",
           is_dir(config.base_dir), is_dir(config.builds_dir), is_dir(config.workspace_dir));

  VZ_DEFER(log, Debug, kTargetWorkspace, "Initializing workspace directories");
  if (auto made = ensure_dir(config.staging_dir, "staging", kTargetWorkspace, log); !made) {
    return tl::unexpected(made.error());
  }
  VZ_DEFER(log, Debug, kTargetWorkspace, "Workspace initialization complete");

  auto store = new_store(config.staging_dir, log);
  if (!store) return tl::unexpected(store.error());
  Workspace ws;
  ws.config = config;
  ws.mode = config.standalone ? WorkspaceMode::Standalone : WorkspaceMode::Distributed;
  ws.store = std::move(*store);
  VZ_DEFER(log, Info, kTargetRoot, "Workspace initialized: mode={}, store={}, base_dir={}", to_string(ws.mode),
           ws.store->backend_name(), lossy(config.base_dir));
  return ws;
}

// The process-wide workspace: filled once under g_init_mutex, then used under its own mutex.
struct WorkspaceSlot {
  Workspace workspace;
  // Held for the whole of a push, it guards the store and the fields below. ensure_workspace fills
  // the slot without it, before any other thread can reach the slot.
  std::mutex mutex;
  bool poisoned = false;  // set when a holder of `mutex` failed while holding it
  std::set<fs::path> swept;  // directories cleared of stale temporary files (see below)
  // The text up to the last "/" of the latest file pushed, whose directory is swept: the next
  // file of the same directory (every file of a run's output directory) skips the look-up.
  std::optional<std::string> latest_source_prefix;
  // The staging directory, opened at the first push (-1: not open); kept for the process.
  int staging_fd = -1;
};

// Clears a directory the module writes into of the temporary files of writers killed mid-write,
// once per process: later temporary files there are this process's own.
void sweep_once(WorkspaceSlot& slot, const fs::path& dir, DeferredLog& log) {
  // The directory is entered before it is cleared, so it counts as swept even if nothing was
  // removed. Entries are compared as paths: two spellings of one directory through a symbolic link
  // are swept separately.
  if (!slot.swept.insert(dir).second) return;
  if (const size_t removed = remove_stale_temp_files(dir); removed > 0) {
    VZ_DEFER(log, Debug, kTargetRoot, "Removed {} temporary files of writers no longer running from {}", removed,
             lossy(dir));
  }
}
std::mutex g_init_mutex;
// Null until an initialisation succeeds. The slot is then neither replaced nor freed, so a loaded
// pointer stays valid without a lock. The release store pairs with the acquire loads: whoever sees
// the pointer also sees the finished slot.
std::atomic<WorkspaceSlot*> g_slot{nullptr};

// Installs the workspace unless one is installed; `lazy` adds the warning of an uninitialised use.
void ensure_workspace(const std::optional<std::string>& configured_dir, bool lazy) {
  if (g_slot.load(std::memory_order_acquire) != nullptr) return;
  DeferredLog log;
  std::optional<std::string> failure;
  {
    std::lock_guard lock(g_init_mutex);
    // Another thread may have installed the workspace while this one waited for the mutex. The
    // mutex already orders the two, so a relaxed load is enough.
    if (g_slot.load(std::memory_order_relaxed) != nullptr) return;
    if (lazy) {
      VZ_DEFER(log, Warn, kTargetRoot,
               "Workspace accessed before init_workspace() was called. Using env-var-only config resolution "
               "(config JSON paths unavailable). Ensure vevorav_eduzid.configure() is called first.");
    }
    const WorkspaceConfig config = config_from_env(lazy ? std::nullopt : configured_dir, log);
    if (!lazy) VZ_DEFER(log, Info, kTargetRoot, "Initializing workspace with base_dir={}", lossy(config.base_dir));
    auto ws = init_directories_deferred(config, log);
    if (ws) {
      // Built in place, since a mutex can be neither copied nor moved. The values follow the order
      // of the fields, ending with -1 for a staging descriptor not opened yet.
      auto* slot = new WorkspaceSlot{std::move(*ws), {}, false, {}, {}, -1};
      // Done before the slot is published, so no push of this process can have a temporary file in
      // the staging directory yet.
      sweep_once(*slot, slot->workspace.config.staging_dir, log);
      g_slot.store(slot, std::memory_order_release);
    } else {
      failure = ws.error().display();
    }
  }
  // Comes after the mutex is released and before the throw, so the records of a failed attempt are
  // written too. After a failure g_slot is still null, and the next call tries again.
  log.flush();
  if (failure) throw WorkspaceInitFault("Failed to initialize DAVA workspace: " + *failure);
}

}  // namespace

// Reads the environment afresh at each call and leaves the installed workspace alone, so its
// answer can differ from the configuration in use.
WorkspaceConfig workspace_config_from_env(const std::optional<std::string>& configured_dir) {
  DeferredLog log;
  return config_from_env(configured_dir, log);
}

// Gives the caller a workspace of its own; it is not installed as the process-wide one.
tl::expected<Workspace, WorkspaceError> init_directories(const WorkspaceConfig& config) {
  DeferredLog log;
  return init_directories_deferred(config, log);
}

// Has an effect only until a workspace is installed: a later call with another directory returns
// without using it.
void init_workspace(std::optional<std::string> configured_dir) { ensure_workspace(configured_dir, false); }

void ensure_workspace() { ensure_workspace(std::nullopt, true); }

// Pushes a finished file into the process-wide workspace, installing one from the environment if
// there is none. Failed pushes come back as errors, but a failed installation throws
// WorkspaceInitFault.
tl::expected<void, WorkspaceError> register_and_push_dava(const std::string& path, MadeFiles* made) {
  ensure_workspace(std::nullopt, true);
  // Not null here: ensure_workspace has either found or installed a slot, or it has thrown.
  WorkspaceSlot& slot = *g_slot.load(std::memory_order_acquire);
  DeferredLog log;  // declared before the lock: flushed after it is released
  std::unique_lock lock(slot.mutex);
  // Read under the lock. The flag is not cleared again, so after one exception inside a push every
  // later call gets this error.
  if (slot.poisoned) {
    return tl::unexpected(WorkspaceError{WorkspaceError::Kind::Concurrency,
                                         "Failed to lock workspace: poisoned lock: another task failed inside",
                                         "register_and_push_dava", true});
  }
  // Marks the slot when an exception leaves this function. Comparing counts keeps a call made
  // during another unwinding right: it starts at 1 and normally ends at 1, so nothing is marked.
  // Being declared after the lock, it is destroyed first and sets the flag while the mutex is
  // still held.
  struct PoisonOnUnwind {
    bool& flag;
    int pending = std::uncaught_exceptions();
    ~PoisonOnUnwind() {
      if (std::uncaught_exceptions() > pending) flag = true;
    }
  } poison{slot.poisoned};
  const size_t slash = path.rfind('/');
  // Keeps the slash: "/out/a.rbixb" gives "/out/", and a bare name gives "". The optional tells
  // that empty prefix from no push so far.
  const std::string_view prefix = std::string_view(path).substr(0, slash == std::string::npos ? 0 : slash + 1);
  if (!slot.latest_source_prefix || *slot.latest_source_prefix != prefix) {
    fs::path source_dir = fs::path(path).parent_path();
    // A bare file name has an empty parent path, which stands for the current directory.
    sweep_once(slot, source_dir.empty() ? fs::path(".") : source_dir, log);
    slot.latest_source_prefix = std::string(prefix);
  }
  auto pushed = slot.workspace.store->push_deferred(path, log, /*linkable=*/true, &slot.staging_fd, made);
  // A push that returns an error does not poison the slot, so the next file can still be pushed.
  if (!pushed) return tl::unexpected(pushed.error());
  VZ_DEFER(log, Debug, kTargetRoot, "Registered and pushed DAVA file: {}", path);
  return {};
}

}  // namespace vz::dava
