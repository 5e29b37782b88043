// The document-parser branch: profile, orchestrator configuration, a fresh orchestrator, the work
// file in a private directory, the time-limited parse, the tree's JSON and dump, the result.
#include "ingest/doc_parser.h"

#include "common/debug_form.h"
#include "common/log.h"
#include "common/runtime.h"
#include "common/text.h"
#include "common/utf8.h"
#include "config/global_state.h"
#include "documents/orchestrator.h"
#include "documents/text_utils.h"
#include "ingest/region_phase.h"
#include "pipeline/pipeline_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace vz::ingest {
namespace {

namespace fs = std::filesystem;
using documents::ParserType;

// An atomic function pointer, so installing the builder and loading it on parse threads needs no
// lock. While it is null, a successful parse still returns a payload, with its result left unset.
std::atomic<DocParserResultBuilder> g_result_builder{nullptr};

// The thread limits of numerical libraries: every parser child gets them (this process's own
// environment is never written).
constexpr const char* kThreadLimitVars[] = {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "NUMEXPR_NUM_THREADS",
                                            "MKL_NUM_THREADS", "VECLIB_MAXIMUM_THREADS"};

// Writes one trace line per process and sets nothing itself; the limits reach the parser children
// through oc.python.env_vars in run_doc_parser.
void set_blas_thread_limits() {
  static std::once_flag once;
  std::call_once(once, [] { VZ_DEBUG(kTraceTarget, "  NUMPY_THREAD_GUARD: Set threading limits for BLAS libraries"); });
}

// On Linux, errno 2 gives "No such file or directory (os error 2)".
std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::generic_category().message(err), err); }

// ChainError::text() later joins the two with ": ", so the cause should read well after the
// message.
ChainError chain(std::string message, std::string cause) { return ChainError{std::move(message), {std::move(cause)}}; }

// What the branch reads of the stored configuration; every field unset when none can be read.
struct ConfigValues {
  std::optional<std::string> parser_profile;
  std::optional<std::string> hf_home;
  std::optional<std::string> local_file_path;
  bool full_text_with_titles = true;
  bool full_text_without_titles = true;
};

// The wanted values are copied out inside the callback, so the parse works from one snapshot,
// whatever happens to the stored configuration meanwhile. Without a doc_parser section both
// full-text flags stay true and local_file_path is still filled.
ConfigValues read_config_values() {
  auto v = config::read_global_config([](const config::ProcessorConfig& c) {
    ConfigValues out;
    if (c.doc_parser) {
      out.parser_profile = c.doc_parser->parser_profile;
      out.hf_home = c.doc_parser->hf_home;
      out.full_text_with_titles = c.doc_parser->generate_full_text_with_titles.value_or(true);
      out.full_text_without_titles = c.doc_parser->generate_full_text_without_titles.value_or(true);
    }
    out.local_file_path = c.cqf.file_path;
    return out;
  });
  // An unreadable configuration is no error here: the branch carries on with the defaults of
  // ConfigValues.
  return v ? std::move(*v) : ConfigValues{};
}

// Creates `dir` (its missing parents with default permissions) as a directory only this user can
// enter, or checks that an existing one is such a directory.
tl::expected<void, std::string> ensure_private_directory(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return tl::unexpected(os_error_text(ec.value()));
  }
  // The mode is given at creation, so a new directory is never open to others, even briefly.
  // EEXIST is let through because the checks below judge an existing directory.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(os_error_text(errno));
  // Opening first and checking the descriptor ties the checks to one directory, even if the name
  // is changed meanwhile. O_NOFOLLOW refuses a link as the last path component, O_DIRECTORY
  // refuses other file types.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved before lstat can overwrite it. The lstat serves only to give a link a clearer
    // message.
    const int err = errno;
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return tl::unexpected(std::string("is a symbolic link"));
    return tl::unexpected(os_error_text(err));
  }
  struct stat st;
  const int rc = ::fstat(fd, &st);
  // Saved before close, which may change errno; it has meaning only when rc is not 0.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return tl::unexpected(os_error_text(err));
  if (st.st_uid != ::geteuid()) {
    return tl::unexpected(fmt::format("owned by another user (uid {})", static_cast<unsigned>(st.st_uid)));
  }
  // 022 selects the write bits of group and others: mode 0775 leaves 020 and is refused, mode 0755
  // leaves 0 and passes.
  if (st.st_mode & 022) {
    return tl::unexpected(
        fmt::format("writable by group or others (mode 0o{:o})", static_cast<unsigned>(st.st_mode & 07777)));
  }
  return {};
}

// Writes all of `data`; the error number, or -1 for a write that accepted nothing.
int write_all(int fd, std::string_view data) {
  // A write may accept fewer bytes than offered, so the view shrinks by n and the loop goes on
  // with the rest; an interrupted write is repeated. Empty data returns 0 without a write.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // errno values are positive, so -1 cannot be mistaken for one; write_error_text gives it its
    // own text.
    if (n == 0) return -1;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::string write_error_text(int err) { return err == -1 ? std::string("failed to write whole buffer") : os_error_text(err); }

// A private directory for one parse, removed with everything in it when the parse is over.
class ParseDirectory {
 public:
  static tl::expected<ParseDirectory, std::string> create(const fs::path& work_dir) {
    // mkdtemp replaces the six X characters in this buffer with a unique suffix and creates the
    // directory with mode 0700, so the string must be writable and is read again afterwards.
    std::string tmpl = (work_dir / "parse-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return tl::unexpected(os_error_text(errno));
    return ParseDirectory(fs::path(tmpl));
  }
  // A moved-from path has an unspecified value, so it is cleared explicitly; otherwise the
  // destructor of the old object could delete the directory the new one owns.
  ParseDirectory(ParseDirectory&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ParseDirectory(const ParseDirectory&) = delete;
  // Cleans up on the early returns of run_doc_parser and during an exception; after an explicit
  // remove() it does nothing.
  ~ParseDirectory() { remove(); }
  const fs::path& path() const { return path_; }
  // Removes the directory and the work file in it; the error's text when that failed.
  std::optional<std::string> remove() {
    if (path_.empty()) return std::nullopt;
    std::error_code ec;
    fs::remove_all(path_, ec);
    // Cleared even when the removal failed, so it is tried once and the destructor does not repeat
    // it.
    path_.clear();
    if (ec) return os_error_text(ec.value());
    return std::nullopt;
  }

 private:
  // Private, so that path_ comes from create() and names a directory this class made; remove()
  // deletes whatever path_ names.
  explicit ParseDirectory(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// Runs `op` on this thread with a stop flag that a watchdog sets when `limit` has passed (the
// parser's child processes end on it). Returns nothing when the limit passed before `op` produced
// a result.
template <class Op>
auto run_with_time_limit(std::chrono::nanoseconds limit, Op&& op) -> std::optional<decltype(op())> {
  using Clock = std::chrono::steady_clock;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are written under mu. fired is read without the lock at the end, which is sound
  // because the watchdog has been joined by then.
  bool done = false, fired = false;
  const auto now = Clock::now();
  // now + limit would overflow for a huge limit such as nanoseconds::max(), so such a limit counts
  // as none and the watchdog just waits for done.
  const bool bounded = limit < Clock::time_point::max() - now;
  // The thread uses this function's locals by reference, so both ways out must join it before they
  // go out of scope.
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (bounded) {
      // The predicate form ignores spurious wakeups and also sees a done that was set before the
      // wait began. It returns false only if the deadline passed with done still false.
      if (!cv.wait_until(lock, now + limit, [&] { return done; })) {
        fired = true;
        stop->store(true);
      }
    } else {
      cv.wait(lock, [&] { return done; });
    }
  });
  std::optional<decltype(op())> result;
  try {
    // The scope ties the stop flag to this thread while op runs and ends with the try block,
    // before the watchdog is told to finish.
    runtime::Scope scope(stop);
    result.emplace(op());
  } catch (...) {
    {
      // The watchdog must be ended before the rethrow: destroying a std::thread that is still
      // joinable terminates the process.
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_one();
    watchdog.join();
    throw;
  }
  {
    // Setting done under the mutex keeps the change from falling between the watchdog's test of
    // the predicate and its sleep, where the notification would be lost.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
  // A failure after the limit is taken as the effect of the stop and reported as a timeout, but a
  // good result that arrives late is kept: with a limit of 5 s, a value produced at 5.1 s is still
  // returned. op is not abandoned, so a timeout is reported only once op has returned.
  if (fired && !*result) return std::nullopt;
  return result;
}

// The dump of the tree beside the work directory's parses: written under a temporary name and
// renamed into place, so a reader never sees half a dump. Never fails the branch.
void write_dump(const fs::path& work_dir, const std::string& sha256, const nlohmann::json& tree) {
  // The name depends only on the digest, so a later parse of the same bytes replaces the earlier
  // dump.
  const fs::path path = work_dir / (sha256 + ".json");
  const std::string quoted = debug_form(path.string());
  VZ_DEBUG(kTraceTarget, ">>> DUMPING JSON to file: {}", quoted);
  static std::atomic<unsigned> counter{0};
  // The process id and the counter keep the temporary names of parallel processes and threads
  // apart. The file lies in the target's own directory because rename cannot cross file systems.
  const fs::path tmp = work_dir / fmt::format(".{}.json.{}.{}.tmp", sha256, ::getpid(), counter.fetch_add(1));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    VZ_DEBUG(kTraceTarget, "  JSON dump file creation FAILED: {}", os_error_text(errno));
    return;
  }
  auto pretty = documents::encode_json_pretty(tree);
  if (!pretty) {
    VZ_DEBUG(kTraceTarget, "  JSON pretty-print FAILED: {}", pretty.error());
    ::close(fd);
    ::unlink(tmp.c_str());
    return;
  }
  int err = write_all(fd, *pretty);
  // close can report a delayed write error, so its result counts, but it must not hide an earlier
  // one. The rename below runs only when both succeeded.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    VZ_DEBUG(kTraceTarget, "  JSON dump write FAILED: {}", write_error_text(err));
    return;
  }
  VZ_DEBUG(kTraceTarget, "  JSON dump SUCCESS: {} bytes written to {}", pretty->size(), quoted);
}

}  // namespace

// Takes effect for parses that load the pointer afterwards; one that has already loaded it
// finishes with the old builder.
void set_doc_parser_result_builder(DocParserResultBuilder builder) { g_result_builder.store(builder); }

// The whole text must match one of the listed spellings: "gliner-v2" is accepted, "spacy-core" is
// not. run_doc_parser turns an empty result into an error and does not fall back to the default
// parser.
std::optional<ParserType> parser_type_from_profile(std::string_view profile) {
  const std::string p = documents::unicode_lower(profile);
  if (p == "spacy_layout" || p == "spacylayout") return ParserType::SpacyLayout;
  if (p == "docling") return ParserType::Docling;
  if (p == "mineru") return ParserType::MinerU;
  if (p == "spacy_core" || p == "spacycore") return ParserType::SpacyCore;
  if (p == "lang_extract" || p == "langextract") return ParserType::LangExtract;
  if (p == "pymupdf") return ParserType::PyMuPdf;
  if (p == "pdfplumber") return ParserType::PdfPlumber;
  if (p == "gliner" || p == "gliner-v2" || p == "gliner_v2") return ParserType::Gliner;
  return std::nullopt;
}

tl::expected<std::string, std::string> doc_parser_extension(const std::optional<std::string>& mime_type,
                                                            std::string_view content) {
  // A specific MIME type is tried first; a missing one or application/octet-stream says nothing
  // about the format, so the leading bytes decide.
  const bool pdf_magic = content.size() >= 4 && content.substr(0, 4) == "%PDF";
  if (mime_type && *mime_type != "application/octet-stream") {
    static const std::pair<std::string_view, std::string_view> kByMime[] = {
        {"application/pdf", ".pdf"},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
        {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
        {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
        {"text/html", ".html"},
        {"text/markdown", ".md"},
        {"text/plain", ".txt"},
        {"application/json", ".json"},
        {"application/epub+zip", ".epub"},
    };
    const std::string& m = *mime_type;
    // The comparison is exact, parameters included: "text/html; charset=utf-8" matches no entry
    // and is refused below unless the content starts with "%PDF".
    for (const auto& [mime, ext] : kByMime) {
      if (m == mime) return std::string(ext);
    }
    // Tested before the PDF signature, so content labelled "image/png" is refused even if it
    // starts with "%PDF".
    if (m.starts_with("image/") || m.starts_with("audio/") || m.starts_with("video/")) {
      return tl::unexpected(fmt::format("doc_parser: non-document MIME type '{}', skipping", m));
    }
    if (pdf_magic) return std::string(".pdf");
    return tl::unexpected(fmt::format("doc_parser: unrecognized MIME type '{}'", m));
  }
  // The ZIP signature. Office documents are ZIP archives, so the entry names near the start tell
  // them apart.
  if (content.size() >= 4 && content.substr(0, 4) == std::string_view("PK\x03\x04", 4)) {
    if (content.size() <= 29) return std::string(".docx");
    // ASCII names are found the same in the raw bytes as in their lossy decoding.
    const std::string_view head = content.substr(0, 2000);
    // The first match in this order wins, and only the first 2000 bytes are searched. An archive
    // without any of the three names counts as .docx, as does one of 29 bytes or fewer.
    if (head.find("word/") != std::string_view::npos) return std::string(".docx");
    if (head.find("ppt/") != std::string_view::npos) return std::string(".pptx");
    if (head.find("xl/") != std::string_view::npos) return std::string(".xlsx");
    return std::string(".docx");
  }
  if (pdf_magic) return std::string(".pdf");
  std::string magic;
  if (content.size() >= 8) {
    for (size_t i = 0; i < 8; ++i) {
      if (i) magic += ' ';
      // The cast matters where char is signed: byte 0x89 would otherwise be formatted as a
      // negative number. Content shorter than 8 bytes is described by its length, such as "5
      // bytes".
      magic += fmt::format("{:02x}", static_cast<unsigned char>(content[i]));
    }
  } else {
    magic = fmt::format("{} bytes", content.size());
  }
  return tl::unexpected(
      fmt::format("doc_parser: unsupported content (mime={}, magic={}), skipping", debug_form(mime_type), magic));
}

// The cast drops fractions: 2.9 s gives 2, while 300 ms gives 0 and is raised to 1.
std::uint64_t parse_timeout_seconds(std::chrono::nanoseconds timeout) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  return secs < 1 ? 1 : static_cast<std::uint64_t>(secs);
}

namespace {

fs::path work_directory_of(const ConfigValues& cfg) {
  fs::path base;
  if (cfg.local_file_path) {
    base = *cfg.local_file_path;
  } else if (auto env = env_text("VYR_LOCAL_DATA_DIR")) {
    base = *env;
  } else {
    base = "/var/tmp";
  }
  return base / "doc_parser_work";
}

}  // namespace

// Reads the configuration anew, so after a change it may differ from the directory a running parse
// is using.
std::filesystem::path doc_parser_work_directory() { return work_directory_of(read_config_values()); }

// Failures leave in two ways. A bad profile, a missing parser, refused content, a timeout or a
// parse error is an error outcome; trouble with the work files, the JSON encoding, the second
// phase or the result builder is a ChainError. map_branch_result gives the two different prefixes
// in the error list.
tl::expected<DocParserOutcome, ChainError> run_doc_parser(const DocParserRequest& request) {
  const IngestOptions& options = request.options;
  const std::string& sha = request.sha256_hex;
  const std::string_view content = request.content ? request.content->data() : std::string_view();
  VZ_DEBUG(kTraceTarget, ">>> ENTRY: run_doc_parser() - doc_sha256={}", sha);
  VZ_DEBUG(kTraceTarget, "  Input: {} bytes, mime_type={}", content.size(), debug_form(request.mime_type));
  VZ_DEBUG(kTraceTarget, "  Options: profile={}, timeout={}", debug_form(options.doc_parser_profile),
           pipeline::duration_debug_form(static_cast<std::uint64_t>(options.timeout.count())));

  set_blas_thread_limits();
  const ConfigValues cfg = read_config_values();

  VZ_DEBUG(kTraceTarget, "Parsing doc_parser_profile");
  std::optional<ParserType> requested;
  // The caller's profile wins over the configured one. An unknown name ends the branch here,
  // before an orchestrator is created.
  const std::optional<std::string>& profile = options.doc_parser_profile ? options.doc_parser_profile : cfg.parser_profile;
  if (!profile) {
    VZ_DEBUG(kTraceTarget, "  No parser profile specified, using default");
  } else {
    VZ_DEBUG(kTraceTarget, "  Parser profile specified: {}", *profile);
    requested = parser_type_from_profile(*profile);
    if (!requested) {
      const std::string err = documents::ConfigError::invalid_value("parser_type", *profile, "Unknown parser type").to_string();
      VZ_DEBUG(kTraceTarget, "  Parser profile INVALID: {}", err);
      return DocParserOutcome::error(fmt::format("invalid doc_parser_profile '{}': {}", *profile, err));
    }
    VZ_DEBUG(kTraceTarget, "  Parser profile valid: {}", documents::parser_type_debug(*requested));
  }

  documents::OrchestratorConfig oc = documents::OrchestratorConfig::make_default();
  if (requested) oc.default_parser = *requested;
  // The orchestrator gets whole seconds, the watchdog below the exact limit: for 300 ms the
  // orchestrator is told 1 s and the watchdog acts at 300 ms.
  oc.parse_timeout_seconds = parse_timeout_seconds(options.timeout);
  if (options.ontology_enabled) {
    oc.ontology_enabled = true;
    if (options.ontology_paths) oc.ontology_paths = *options.ontology_paths;
    if (options.ontology_validation_mode) {
      const std::string& m = *options.ontology_validation_mode;
      // The match is case-sensitive and any other text, "Strict" included, selects Lenient. Paths
      // and mode are ignored unless the ontology is enabled.
      oc.ontology_validation_mode = m == "strict" ? documents::OntologyValidationMode::Strict
                                    : m == "none" ? documents::OntologyValidationMode::Off
                                                  : documents::OntologyValidationMode::Lenient;
    }
  }
  if (options.python_scripts_dir) {
    oc.python.script_directory = *options.python_scripts_dir;
    VZ_INFO(kLogTarget, "doc_parser: using script_directory = {}", *options.python_scripts_dir);
  }
  // A value already in the environment wins over the configured one, which is handed over in
  // env_vars and not set in this process.
  if (!env_text("HF_HOME") && cfg.hf_home) {
    VZ_DEBUG(kTraceTarget, "  Setting HF_HOME={} (from config)", *cfg.hf_home);
    oc.python.env_vars["HF_HOME"] = *cfg.hf_home;
  }
  for (const char* var : kThreadLimitVars) oc.python.env_vars[var] = "1";

  VZ_DEBUG(kTraceTarget, "Creating DocumentOrchestrator");
  auto orchestrator = documents::create_document_orchestrator(std::move(oc));
  if (!orchestrator) {
    const std::string err = orchestrator.error().to_string();
    const std::string message = fmt::format("doc_parser init failed (no parsers available?): {}", err);
    VZ_DEBUG(kTraceTarget, "  DocumentOrchestrator creation FAILED: {}", err);
    // A call that is stopping (Ctrl-C) stopped the parsers' checks: nothing failed to warn of.
    if (runtime::stop_requested()) {
      VZ_DEBUG(kLogTarget, "{}", message);
    } else {
      VZ_WARN(kLogTarget, "{}", message);
    }
    return DocParserOutcome::error(message);
  }
  VZ_DEBUG(kTraceTarget, "  DocumentOrchestrator created successfully");

  // Settled before any directory or file is made, so a refused document leaves nothing on disk.
  auto extension = doc_parser_extension(request.mime_type, content);
  if (!extension) {
    VZ_DEBUG(kTraceTarget, "{}", extension.error());
    VZ_INFO(kLogTarget, "{}", extension.error());
    return DocParserOutcome::error(extension.error());
  }

  // The work directory is private to this user; each parse gets a private directory of its own,
  // so documents with the same bytes never share a work file.
  const fs::path work_dir = work_directory_of(cfg);
  if (auto ok = ensure_private_directory(work_dir); !ok) {
    VZ_DEBUG(kTraceTarget, "  Failed to create doc_parser_work dir: {}", ok.error());
    return tl::unexpected(chain("doc_parser work dir error", ok.error()));
  }
  // From here on parse_dir owns the directory, so the error returns below need no cleanup of their
  // own.
  auto parse_dir = ParseDirectory::create(work_dir);
  if (!parse_dir) {
    VZ_DEBUG(kTraceTarget, "  Failed to create doc_parser_work dir: {}", parse_dir.error());
    return tl::unexpected(chain("doc_parser work dir error", parse_dir.error()));
  }
  const fs::path work_file = parse_dir->path() / (sha + *extension);
  VZ_DEBUG(kTraceTarget, "Writing {} bytes to {}", content.size(), work_file.string());
  const int fd = ::open(work_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const std::string err = os_error_text(errno);
    VZ_DEBUG(kTraceTarget, "  File creation FAILED: {}", err);
    return tl::unexpected(chain("doc_parser file create error", err));
  }
  int werr = write_all(fd, content);
  if (::close(fd) != 0 && werr == 0) werr = errno;
  if (werr != 0) {
    const std::string err = write_error_text(werr);
    VZ_DEBUG(kTraceTarget, "  Write FAILED: {}", err);
    return tl::unexpected(chain("doc_parser write failed", err));
  }
  VZ_DEBUG(kTraceTarget, "  Write and flush complete: {}", work_file.string());

  VZ_DEBUG(kTraceTarget, ">>> CALLING orchestrator.process_document_tree({})", debug_form(work_file.string()));
  // Capturing by reference is sound because the lambda runs on this thread and has ended when the
  // call returns.
  auto parsed = run_with_time_limit(options.timeout, [&] {
    return documents::process_document_tree(*orchestrator, work_file.string(), sha, requested,
                                            cfg.full_text_with_titles, cfg.full_text_without_titles);
  });
  // Removed before the result is examined, so timeouts and parse errors clean up too. A failed
  // removal is only traced, and only after a successful parse.
  const std::optional<std::string> remove_error = parse_dir->remove();
  if (!parsed) {
    const double secs = std::chrono::duration<double>(options.timeout).count();
    VZ_DEBUG(kTraceTarget, "<<< RETURN from orchestrator.process_document_tree() - TIMEOUT after {:.2f}s", secs);
    return DocParserOutcome::error(fmt::format("doc_parser timed out after {:.2f}s", secs));
  }
  if (!*parsed) {
    const std::string err = parsed->error().to_string();
    VZ_DEBUG(kTraceTarget, "<<< RETURN from orchestrator.process_document_tree() - ERROR: {}", err);
    return DocParserOutcome::error(fmt::format("doc_parser processing error: {}", err));
  }
  // parsed has two layers: the outer is empty on a timeout, the inner holds the error or the tree.
  // The reference points into parsed, which must stay alive while tree is used.
  const documents::DocumentTree& tree = **parsed;
  VZ_DEBUG(kTraceTarget, "<<< RETURN from orchestrator.process_document_tree() - SUCCESS");
  VZ_DEBUG(kTraceTarget, "  DocumentTree: {} children, {} named_entities, schema={}", tree.children.size(),
           tree.named_entities.size(), tree.schema_version);
  if (remove_error) VZ_DEBUG(kTraceTarget, "  Warning: failed to remove work file: {}", *remove_error);

  VZ_DEBUG(kTraceTarget, "Serializing DocumentTree to JSON");
  DocParserResultParts parts;
  parts.document_tree = documents::serialize_document_tree(tree);
  VZ_DEBUG(kTraceTarget, "  Serialization complete");
  parts.document_metadata = documents::serialize_document_metadata(tree.metadata);
  parts.statistics = documents::build_statistics(tree.statistics);
  // Failing to encode this text ends the branch, since the second phase needs it; a failed dump
  // below does not.
  auto compact = documents::encode_json_compact(parts.document_tree);
  if (!compact) {
    VZ_DEBUG(kTraceTarget, "  JSON encoding FAILED: {}", compact.error());
    return tl::unexpected(chain("doc_parser JSON encoding failed", compact.error()));
  }
  VZ_DEBUG(kTraceTarget, "  JSON encoded: {} bytes", compact->size());
  write_dump(work_dir, sha, parts.document_tree);

  // The compact text is moved away here, so its size is traced earlier.
  auto regions = run_second_phase(std::move(*compact), request.digest, parts.document_tree);
  if (!regions) return tl::unexpected(ChainError{std::move(regions.error()), {}});
  const std::size_t chunk_count = regions->chunk_hashes.size();
  parts.regions = std::move(regions->regions);

  parts.document_sha256 = sha;
  parts.mime_type = request.mime_type;
  auto payload = std::make_shared<DocParserPayload>();
  // Loaded once into a local, so the test and the call use the same pointer even if another
  // builder is installed meanwhile.
  if (DocParserResultBuilder build = g_result_builder.load()) {
    auto result = build(parts);
    // A builder error fails the whole branch although the parse succeeded. With no causes listed,
    // the error's text is the builder's message alone.
    if (!result) return tl::unexpected(ChainError{result.error(), {}});
    payload->result = std::move(*result);
  }
  payload->cypher_count = 0;
  VZ_DEBUG(kTraceTarget, "<<< RETURN from run_doc_parser() - SUCCESS");
  VZ_DEBUG(kTraceTarget, "  cypher_count={}, chunk_ids={}, regions={}", 0, chunk_count, parts.regions.size());
  return DocParserOutcome::success(std::move(payload));
}

}  // namespace vz::ingest
