/*
 * Runs the Docling script on one document and, if configured, sends its JSON through two more
 * Python scripts before turning it into a ParsedDocument. The NLP step comes before image hashing
 * because it replaces the whole JSON value, and hashes written earlier could be lost. A failure in
 * either step is logged and parsing goes on with the value as it stood. Both steps hand their
 * input over in a temporary file, which must outlive the script call that reads it.
 */
#include "common/debug_form.h"
#include "common/log.h"
#include "documents/parsers/adapters.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vz::documents {

namespace {

constexpr const char* kDebug = "voroved::docling";
constexpr const char* kModule = "document_orchestrator::parsers::docling";

// Gives the system's message with its number; on Linux, 2 becomes "No such file or directory (os
// error 2)".
std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::generic_category().message(err), err);
}

// A temporary file in the system's temporary directory, created exclusively with mode 0o600
// under a random name, removed when the step ends.
class TempJsonFile {
 public:
  static ParseResult<TempJsonFile> create(const std::string& content) {
    std::error_code ec;
    // The error_code overload reports failure instead of throwing, so a bad temporary directory
    // setting leads to the fallback and not to an exception out of the parser.
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string templ = (dir / ".tmpXXXXXX").string();
    // mkstemp creates the file with O_EXCL and mode 0o600.
    int fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) return tl::unexpected(ParserError::python_execution(os_error_text(errno)));
    // The object takes over the path before anything is written, so each error return below also
    // removes the half-written file.
    TempJsonFile file(templ);
    std::string_view rest = content;
    int err = 0;
    // write() may accept just part of the data, so the loop goes on with the remainder. An
    // interrupted call is repeated; a result of zero is reported as EIO, since errno says nothing
    // then and the loop would never end. Leaving by break and not by return makes sure the
    // descriptor is closed.
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? errno : EIO;
        break;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // A delayed write error may first show up at close, so its result counts too, but an earlier
    // error is kept because it is nearer to the cause.
    if (::close(fd) != 0 && !err) err = errno;
    if (err) return tl::unexpected(ParserError::python_execution(os_error_text(err)));
    return file;
  }
  // The source path is cleared explicitly because a moved-from string has no guaranteed content;
  // if it kept the path, the source's destructor would delete the file that the new owner still
  // needs.
  TempJsonFile(TempJsonFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempJsonFile(const TempJsonFile&) = delete;
  TempJsonFile& operator=(const TempJsonFile&) = delete;
  ~TempJsonFile() {
    // An empty path marks an object that has given its file away. A failing unlink is ignored, as
    // a destructor has no way to report it.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempJsonFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace

const AdapterTraits& DoclingParser::traits() const {
  // A function-local static is built once on first use and shared by all instances, so the
  // returned reference stays valid after a parser is destroyed.
  static const AdapterTraits t{ParserType::Docling, "docling_runner.py", "check_docling.py", "get_docling_version.py",
                               {DocumentFormat::Pdf, DocumentFormat::Docx, DocumentFormat::Html,
                                DocumentFormat::Markdown, DocumentFormat::Pptx},
                               2.0, 10};
  return t;
}

std::vector<ConfigField> DoclingParser::config_schema() const {
  return {
      {"language", "Language for OCR processing", "en", std::vector<std::string>{"en", "es", "fr"},
       {ConfigValueKind::String, {}}, false},
      {"device", "Device for GPU acceleration", std::nullopt, std::vector<std::string>{"cpu", "cuda", "mps"},
       {ConfigValueKind::Choice, {"cpu", "cuda", "mps"}}, false},
  };
}

// The empty optional keeps the parser usable after a failed check. The error passed in is dropped,
// so this warning is the one trace left here.
std::optional<std::string> DoclingParser::after_failed_check(const ParserError&) const {
  VZ_WARN(kModule, "Docling not detected; enabling markdown fallback mode");
  return std::nullopt;
}

// The document path comes first, followed by options whose values are separate list entries. With
// the default config the list is: path, --language, en, --ocr-engine, easyocr, --gpu,
// --extract-tables, --extract-images.
std::vector<std::string> DoclingParser::arguments(const std::string& file_path) const {
  VZ_DEBUG(kDebug, "Building command-line arguments");
  std::vector<std::string> args{path_text(file_path), "--language", config_.language, "--ocr-engine",
                                config_.ocr_engine};
  VZ_DEBUG(kDebug, "  Base args: {}", debug_form(args));
  if (config_.gpu_acceleration) {
    VZ_DEBUG(kDebug, "  GPU acceleration enabled");
    args.push_back("--gpu");
    // The device is looked at only inside the GPU branch: with gpu_acceleration off, a configured
    // "cuda" is not passed on.
    if (config_.device) {
      VZ_DEBUG(kDebug, "    Device: {}", *config_.device);
      args.push_back("--device");
      args.push_back(*config_.device);
    }
  }
  if (config_.table_extraction) {
    VZ_DEBUG(kDebug, "  Table extraction enabled");
    args.push_back("--extract-tables");
  }
  if (config_.image_extraction) {
    VZ_DEBUG(kDebug, "  Image extraction enabled");
    args.push_back("--extract-images");
  }
  return args;
}

ParseResult<ParsedDocument> DoclingParser::parse_document(const std::string& file_path,
                                                          const ParserConfig& config) const {
  VZ_DEBUG(kDebug, ">>> ENTRY: DoclingParser::parse_document()");
  VZ_DEBUG(kDebug, "  file_path: {}", vz::quoted(file_path));
  VZ_DEBUG(kDebug, "  config.timeout_seconds: {}", config.timeout_seconds);
  VZ_DEBUG(kDebug, "  config.environment_variables: {}", map_debug_form(config.environment_variables));
  VZ_DEBUG(kDebug, "  self.config.enabled: {}", debug_form(config_.enabled));
  VZ_DEBUG(kDebug, "  self.config.language: {}", config_.language);
  VZ_DEBUG(kDebug, "  self.config.ocr_engine: {}", config_.ocr_engine);
  VZ_DEBUG(kDebug, "  self.config.gpu_acceleration: {}", config_.gpu_acceleration);
  VZ_DEBUG(kDebug, "  self.config.table_extraction: {}", config_.table_extraction);
  VZ_DEBUG(kDebug, "  self.config.image_extraction: {}", config_.image_extraction);
  VZ_DEBUG(kDebug, "  self.nlp_config.enabled: {}", nlp_config_.enabled);
  VZ_DEBUG(kDebug, "  self.image_hash_config.enabled: {}", image_hash_config_.enabled);
  VZ_INFO(kModule, "Docling parser processing document");
  // Comparing the optional with false is true only for an explicit false; an unset value counts as
  // enabled.
  if (config_.enabled == false) {
    VZ_WARN(kModule, "Docling parser is disabled in configuration");
    VZ_DEBUG(kDebug, "  Parser disabled, returning error");
    return tl::unexpected(disabled_error("Docling"));
  }
  auto args = arguments(file_path);
  // Debug logging for this target is by itself enough to choose the longer route below. The two
  // converters must therefore be kept in step, or the log level would change the resulting
  // document.
  if (!nlp_config_.enabled && !image_hash_config_.enabled && !log::enabled(log::Level::Debug, kDebug)) {
    // Nothing needs the output as one value (the NLP step and the image hashes rewrite it, the
    // trace tells its sizes): it is read straight into the document.
    auto out = run_runner(args, config);
    if (!out) return tl::unexpected(std::move(out.error()));
    auto doc = convert_docling_text(out->stdout_text, file_path);
    if (!doc) {
      VZ_ERROR(kModule, "Failed to parse {} JSON output: {}", "Docling", doc.error());
      return tl::unexpected(
          ParserError::output_parsing(std::string(name()), fmt::format("Failed to parse JSON output: {}", doc.error())));
    }
    return std::move(*doc);
  }
  auto parsed = run_runner_traced(args, config, {kDebug, kModule, "Docling"});
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  Json value = std::move(*parsed);
  if (nlp_config_.enabled) {
    // On failure the value is still the runner's own output, because the step assigns to it only
    // after its script has succeeded.
    if (auto r = enhance_with_nlp_pipeline(value); !r) {
      VZ_WARN(kModule, "NLP pipeline enhancement failed: {} (continuing without NLP)", r.error().to_string());
    }
  }
  if (image_hash_config_.enabled) {
    // This step too edits the value only after its last error check, so a failure never leaves
    // some images hashed and others not.
    if (auto r = annotate_images_with_hashes(value); !r) {
      VZ_WARN(kModule, "Image hashing failed: {} (continuing without perceptual hashes)", r.error().to_string());
    }
  }
  return convert_docling_output_to_document(value, file_path);
}

// The threshold is sent in its shortest form, so 0.7f arrives as "0.7" and not as a long widened
// decimal. When called through parse_document, --enable-spacy is present in each case, since the
// step is skipped if the same flag is off.
std::vector<std::string> DoclingParser::nlp_arguments(const std::string& input_path) const {
  std::vector<std::string> args{"--input", input_path, "--spacy-model", nlp_config_.spacy_model,
                                "--presidio-threshold", shortest_float_text(nlp_config_.presidio_threshold)};
  if (nlp_config_.enabled) args.push_back("--enable-spacy");
  if (nlp_config_.enable_presidio) args.push_back("--enable-presidio");
  if (nlp_config_.entity_fusion) args.push_back("--entity-fusion");
  return args;
}

ParseResult<void> DoclingParser::enhance_with_nlp_pipeline(Json& value) const {
  VZ_DEBUG(kDebug, ">>> ENTRY: enhance_with_nlp_pipeline()");
  // The level is tested first because serialising the whole document just to log its size would be
  // costly.
  if (log::enabled(log::Level::Debug, kDebug)) VZ_DEBUG(kDebug, "  json_output size: {} bytes", compact_json(value).size());
  VZ_DEBUG(kDebug, "Starting comprehensive NLP pipeline enhancement");
  auto file = TempJsonFile::create(compact_json(value));
  if (!file) return tl::unexpected(std::move(file.error()));
  auto args = nlp_arguments(path_text(file->path()));
  VZ_DEBUG(kDebug, ">>> CALLING python_executor.execute_script_json(nlp_pipeline_runner.py)");
  VZ_DEBUG(kDebug, "  Args: {}", debug_form(args));
  // ParserConfig is not handed to this step, so the caller's timeout and environment variables
  // have no effect on it; the values used are fixed here.
  auto result = python_executor().execute_script_json("nlp_pipeline_runner.py", args, 300, {});
  if (!result) return tl::unexpected(std::move(result.error()));
  VZ_DEBUG(kDebug, "<<< RETURN from python_executor.execute_script_json()");
  if (log::enabled(log::Level::Debug, kDebug)) VZ_DEBUG(kDebug, "  Result size: {} bytes", compact_json(*result).size());
  VZ_DEBUG(kDebug, "NLP pipeline execution completed successfully");
  // A non-object result counts as success and leaves the value untouched, so the document is
  // converted without the enhancement.
  if (!result->is_object()) {
    VZ_WARN(kModule, "NLP pipeline returned non-object result, skipping enhancement");
    return {};
  }
  // The result replaces the document and is not merged into it: the script has to return the
  // complete JSON, as elements or metadata it leaves out are gone for the conversion. What follows
  // only logs counts.
  value = std::move(*result);
  if (const Json* nlp = json_member(value, "nlp_processing"); nlp && nlp->is_object()) {
    if (const Json* c = json_member(*nlp, "entity_count")) {
      if (auto n = json_i64(*c)) VZ_INFO(kModule, "NLP pipeline extracted {} entities", *n);
    }
    if (const Json* s = json_member(*nlp, "spacy_entities"); s && s->is_array()) {
      VZ_DEBUG(kModule, "spaCy NER found {} entities", s->size());
    }
    if (const Json* p = json_member(*nlp, "presidio_entities"); p && p->is_array()) {
      VZ_DEBUG(kModule, "Presidio PII found {} entities", p->size());
    }
  }
  return {};
}

ParseResult<void> DoclingParser::annotate_images_with_hashes(Json& value) const {
  VZ_DEBUG(kDebug, ">>> ENTRY: annotate_images_with_hashes()");
  Json images = Json::array();
  // Links each image in the request to its place in the elements list. For elements text, image,
  // figure, the positions are 1 and 2, so hash 0 belongs to element 1 and hash 1 to element 2.
  std::vector<size_t> positions;
  if (const Json* elements = json_member(value, "elements"); elements && elements->is_array()) {
    for (size_t p = 0; p < elements->size(); ++p) {
      const Json& e = (*elements)[p];
      const Json* type = json_member(e, "type");
      const Json* data = json_member(e, "data");
      // Images without inline data are passed over, because the script receives the data strings
      // and nothing else about the element.
      if (type && type->is_string() && (*type == "image" || *type == "figure") && data && data->is_string() &&
          !data->get_ref<const std::string&>().empty()) {
        images.push_back(*data);
        positions.push_back(p);
      }
    }
  }
  VZ_DEBUG(kDebug, "  Found {} image(s) to hash", positions.size());
  // Without images neither the temporary file nor the Python process is started.
  if (positions.empty()) {
    VZ_DEBUG(kDebug, "<<< RETURN from annotate_images_with_hashes() - no images");
    return {};
  }
  Json request = {{"images", std::move(images)}, {"algorithm", image_hash_config_.algorithm}};
  auto file = TempJsonFile::create(compact_json(request));
  if (!file) return tl::unexpected(std::move(file.error()));
  auto result = python_executor().execute_script_json("image_hash_batch.py", {"--input", path_text(file->path())}, 120, {});
  if (!result) return tl::unexpected(std::move(result.error()));
  const Json* hashes = json_member(*result, "hashes");
  if (!hashes || !hashes->is_array()) {
    return tl::unexpected(ParserError::output_parsing("image_hash_batch", "Missing 'hashes'"));
  }
  // A second lookup is needed because the earlier one gave a const pointer, and the hashes must be
  // written into the elements.
  auto elements = value.is_object() ? value.find("elements") : value.end();
  if (value.is_object() && elements != value.end() && elements->is_array()) {
    for (size_t j = 0; j < positions.size(); ++j) {
      size_t p = positions[j];
      // Each pair is checked on its own: a hash list that is too short, or a null in it, leaves
      // just those elements without a hash while the others still get theirs.
      if (p < elements->size() && j < hashes->size() && (*hashes)[j].is_string() && (*elements)[p].is_object()) {
        (*elements)[p]["perceptual_hash"] = (*hashes)[j];
      }
    }
  }
  return {};
}

}  // namespace vz::documents
