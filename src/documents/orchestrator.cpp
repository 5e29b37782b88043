/*
 * Builds an orchestrator from a configuration and turns one document at a time into a validated
 * tree. Building checks the parser types side by side, keeps the adapters that are available and
 * the reasons of those that are not, then loads the ontologies if they are enabled. Processing
 * only reads that result: it chooses a parser, parses, adds the ontology entities to the elements'
 * metadata, then formats and validates the tree. The queue that limits running checks and the set
 * of warnings already given are shared by the whole process.
 */
#include "documents/orchestrator.h"

#include "common/debug_form.h"
#include "common/log.h"
#include "common/runtime.h"
#include "documents/parsers/factory.h"
#include "documents/python_runner.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace vz::documents {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "document_orchestrator::orchestrator";
constexpr std::string_view kOntologyTarget = "document_orchestrator::ontology";

// How many adapters the process builds and checks at once, over all documents: each check starts
// a child interpreter. One document's checks still run side by side; further documents' checks
// wait their turn, first come first served.
constexpr int kChecksAtOnce = static_cast<int>(std::size(kAllParserTypes));

// Holds one of the kChecksAtOnce places for as long as it lives. The constructor blocks until its
// turn comes, and the destructor gives the place back, also when a check throws.
class CheckPermit {
 public:
  CheckPermit() {
    Queue& q = queue();
    std::unique_lock lock(q.mu);
    const std::uint64_t ticket = q.next_ticket++;
    // Both conditions are needed: the first keeps the order, the second the limit. If the limit
    // were 2, tickets 0 and 1 would enter and serving would stand at 2; ticket 2 would then have
    // its turn but wait for in_use to drop, and ticket 3 could not overtake it.
    q.cv.wait(lock, [&] { return ticket == q.serving && q.in_use < kChecksAtOnce; });
    // Advanced on entry, not on release, so that several holders can be inside at the same time.
    ++q.serving;
    ++q.in_use;
    q.cv.notify_all();  // the next ticket may go too
  }
  ~CheckPermit() {
    Queue& q = queue();
    {
      std::lock_guard lock(q.mu);
      --q.in_use;
    }
    // Wakes all waiters, since each waits for its own ticket: waking a single one could hit a
    // thread whose turn it is not, and the free place would stay unused.
    q.cv.notify_all();
  }
  CheckPermit(const CheckPermit&) = delete;
  CheckPermit& operator=(const CheckPermit&) = delete;

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t next_ticket = 0;
    std::uint64_t serving = 0;
    int in_use = 0;
  };
  // A function-local static, so the queue is set up once, on first use, even if several threads
  // arrive together.
  static Queue& queue() {
    static Queue q;
    return q;
  }
};

// A parser left out because its scripts could not be written says so: the checks only saw that
// the parser did not answer.
std::string with_scripts_problem(std::string text) {
  if (auto problem = scripts_directory_problem()) {
    text += fmt::format(" (the parser scripts could not be written: {})", *problem);
  }
  return text;
}

// Logs `text` as a warning the first time the process meets it.
void warn_once(std::string text) {
  // The set keeps each text for the life of the process, so only texts that repeat exactly are
  // held back.
  static std::mutex mu;
  static std::set<std::string> warned;
  bool first = false;
  {
    std::lock_guard lock(mu);
    // The second value of insert is true only for a new text, so of several threads with the same
    // text exactly one logs it. The logging itself happens after the lock is released.
    first = warned.insert(text).second;
  }
  if (first) VZ_WARN(kTarget, "{}", text);
}

OrchestratorError configuration(std::string text) {
  return OrchestratorError::make(OrchestratorError::Kind::Configuration, std::move(text));
}

// Compares the part after the last dot exactly: "a.jsonld" passes, while "a.JSONLD",
// "a.jsonld.bak" and a bare ".jsonld" do not.
bool has_jsonld_extension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, "jsonld") == 0;
}

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Loads the ontologies of the configured paths into the manager; fails by the rules of the mode.
OrchestratorResult<void> load_ontologies(OntologyManager& manager, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (!ec && fs::is_directory(st)) {
      auto dir_error = [&](const std::error_code& e) {
        return configuration(fmt::format("ontology load dir {}: {}", escape_controls(path),
                                         OntologyError::make(OntologyError::Kind::IoError, os_error_text(e)).to_string()));
      };
      fs::directory_iterator it(path, ec);
      if (ec) return tl::unexpected(dir_error(ec));
      // Directory entries come in no set order, and subdirectories are not descended into. If two
      // files define the same entity name, the one read later wins in the manager's tables.
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return tl::unexpected(dir_error(ec));
        const fs::path entry = it->path();
        if (!has_jsonld_extension(entry.filename().string())) continue;
        auto loaded = manager.validate_ontology(entry.string());
        if (loaded) {
          VZ_INFO(kOntologyTarget, "Loaded ontology {} from {}", escape_controls(*loaded), escape_controls(entry.string()));
          continue;
        }
        const std::string err = loaded.error().to_string();
        VZ_ERROR(kOntologyTarget, "Failed to load ontology from {}: {}", escape_controls(entry.string()), err);
        // Within a directory a bad file ends the loading only in Strict mode; otherwise it is
        // logged and the next entry is tried.
        if (manager.validation_mode() == OntologyValidationMode::Strict) {
          return tl::unexpected(configuration(fmt::format("ontology load dir {}: {}", escape_controls(path), err)));
        }
      }
      // A failed increment turns the iterator into the end iterator, so the loop simply ends, and
      // the error has to be looked at here.
      if (ec) return tl::unexpected(dir_error(ec));
      continue;
    }
    struct stat meta;
    if (::stat(path.c_str(), &meta) != 0) continue;  // a missing path is skipped
    // A file named directly in the configuration is treated more strictly than one found in a
    // directory: if it does not load, the call fails in every mode.
    auto loaded = manager.validate_ontology(path);
    if (!loaded) {
      return tl::unexpected(
          configuration(fmt::format("ontology load {}: {}", escape_controls(path), loaded.error().to_string())));
    }
  }
  // Counts the manager's table, which is keyed by ontology id, so two files with the same id count
  // once.
  VZ_INFO(kTarget, "Loaded {} ontologies", manager.ontologies().size());
  return {};
}

}  // namespace

// The kind decides which fields carry meaning: CapacityExceeded reads current and limit, the job
// kinds read job, and others use text. The empty return is reached only by a value outside the
// enum.
std::string QueueError::to_string() const {
  switch (kind) {
    case Kind::WorkerPanic: return fmt::format("Worker thread panic: {}", text);
    case Kind::CapacityExceeded: return fmt::format("Queue capacity exceeded: {}/{}", current, limit);
    case Kind::JobNotFound: return fmt::format("Job not found: {}", job.to_string());
    case Kind::PoolShutdown: return "Worker pool shutdown";
    case Kind::ResourceAllocation: return fmt::format("Resource allocation failed: {} - {}", text, detail);
    case Kind::InvalidPriority: return fmt::format("Invalid priority level: {}", priority);
    case Kind::Deadlock: return "Deadlock detected in queue processing";
    case Kind::TaskCancelled: return fmt::format("Task cancellation: {}", job.to_string());
  }
  return {};
}

// The fields a, b and c are positional, and their meaning changes with the kind: for InvalidValue
// they are the field, its value and the reason, while MissingField reads a alone.
std::string ConfigError::to_string() const {
  switch (kind) {
    case Kind::InvalidFile: return fmt::format("Invalid configuration file: {} - {}", a, b);
    case Kind::MissingField: return fmt::format("Missing required configuration field: {}", a);
    case Kind::InvalidValue: return fmt::format("Invalid configuration value: {} = {} - {}", a, b, c);
    case Kind::ValidationFailed: return fmt::format("Configuration validation failed: {}", a);
    case Kind::Environment: return fmt::format("Environment variable error: {} - {}", a, b);
  }
  return {};
}

std::string OrchestratorError::to_string() const {
  switch (kind) {
    // A wrapped parser error speaks for itself; text is used when there is none. Queue errors
    // below work the same way.
    case Kind::Parser: return fmt::format("Parser error: {}", parser ? parser->to_string() : text);
    case Kind::PythonExecution: return fmt::format("Python execution error: {}", text);
    case Kind::Queue: return fmt::format("Queue processing error: {}", queue ? queue->to_string() : text);
    case Kind::Neo4jFormatting: return fmt::format("Neo4J formatting error: {}", text);
    case Kind::Io: return fmt::format("IO error: {}", text);
    case Kind::Configuration: return fmt::format("Configuration error: {}", text);
    case Kind::Serialization: return fmt::format("Serialization error: {}", text);
    case Kind::Uuid: return fmt::format("UUID error: {}", text);
    case Kind::Validation: return fmt::format("Validation error: {}", text);
    case Kind::ResourceExhaustion: return fmt::format("Resource exhaustion: {}", text);
    case Kind::Timeout: return fmt::format("Timeout error: operation timed out after {} seconds", seconds);
    case Kind::UnsupportedFormat: return fmt::format("Unsupported format: {}", text);
    case Kind::DocumentProcessing: return fmt::format("Document processing failed: {}", text);
  }
  return text;
}

OrchestratorResult<DocumentOrchestrator> create_document_orchestrator(OrchestratorConfig config) {
  return create_document_orchestrator_with(std::move(config), create_parser);
}

// Calls make from several threads at once with the same config, so make has to bear concurrent
// calls. An exception in make or in a check is carried back and thrown to the caller. A parser
// type that fails to build or is not available is left out, and only having none at all is an
// error.
OrchestratorResult<DocumentOrchestrator> create_document_orchestrator_with(OrchestratorConfig config,
                                                                           const ParserMaker& make) {
  DocumentOrchestrator o;
  // Every adapter is built and asked for availability on a thread of its own: each check is a
  // child interpreter importing its library, and waiting for them one after another would make
  // their sum the fixed cost of every document. The outcomes, and the records the building and
  // checking write, are taken in the fixed order, as one-after-the-other checks would give them.
  constexpr size_t kTypes = std::size(kAllParserTypes);
  struct Built {
    std::optional<ParseResult<std::unique_ptr<DocumentParser>>> parser;
    bool available = false;
    std::optional<std::string> problem;  // why it is not
    std::exception_ptr fault;
    std::vector<log::HeldRecord> records;
  };
  // Each thread writes only the slot of its own index, and the slots are read after the threads
  // are joined, so they need no lock.
  std::array<Built, kTypes> built;
  {
    // The checks work for the call that builds the orchestrator: stopping it ends their children.
    const runtime::Inherited inherited = runtime::inherit();
    std::mutex mu;
    std::condition_variable cv;
    size_t finished = 0;
    std::vector<std::thread> threads;
    threads.reserve(kTypes);
    for (size_t i = 0; i < kTypes; ++i) {
      threads.emplace_back([&, i] {
        // Counts the thread as finished on every way out, an exception or a forced end included;
        // otherwise the wait below would never see its full number. Being declared first, it is
        // destroyed last, after the records have been stored.
        struct Finish {
          std::mutex& mu;
          std::condition_variable& cv;
          size_t& finished;
          ~Finish() {
            std::lock_guard lock(mu);
            ++finished;
            cv.notify_all();
          }
        } finish{mu, cv, finished};
        runtime::mark_module_thread();
        // Holds back what this thread logs. The records of checks running side by side would
        // otherwise mix; they are written type by type further down.
        log::Capture capture;
        try {
          runtime::Scope scope(inherited);
          // Taken before the adapter is built and released at the end of the try block, so one
          // place covers both building and checking.
          const CheckPermit permit;
          built[i].parser.emplace(make(kAllParserTypes[i], config));
          if (*built[i].parser) {
            // Asked only of an adapter that was built. An empty answer means it is available.
            built[i].problem = (**built[i].parser)->availability_problem();
            built[i].available = !built[i].problem;
          }
        } catch (abi::__forced_unwind&) {
          throw;  // the thread is being ended: never swallowed
        } catch (...) {
          built[i].fault = std::current_exception();
        }
        built[i].records = capture.take();
      });
    }
    // Waited for at an interruption point every few tens of milliseconds.
    std::unique_lock lock(mu);
    // The wait returns false when its 40 ms run out before all threads are done, and the loop goes
    // round again. The lock is let go around the interruption point, so that finishing threads can
    // still count themselves.
    while (!cv.wait_for(lock, std::chrono::milliseconds(40), [&] { return finished == threads.size(); })) {
      lock.unlock();
      (void)runtime::interruption_point();
      lock.lock();
    }
    lock.unlock();
    // The count rises while a thread is still leaving its function, so the join is still needed:
    // destroying a thread object that was not joined ends the program.
    for (std::thread& t : threads) t.join();
  }
  // A stopped call's checks were cut short: what they found tells nothing of the parsers.
  if (runtime::stop_requested()) return tl::unexpected(configuration("operation cancelled"));
  for (size_t i = 0; i < kTypes; ++i) {
    // Written before the fault is rethrown, so the records of the types up to and including the
    // failed one are not lost.
    log::write_held(built[i].records);
    if (built[i].fault) std::rethrow_exception(built[i].fault);
    // There is a value here: a thread that ended without a fault has passed the emplace.
    auto& parser = *built[i].parser;
    if (!parser) {
      VZ_WARN(kTarget, "Failed to initialize parser {}: {}", parser_type_debug(kAllParserTypes[i]),
              parser.error().to_string());
      continue;
    }
    if (built[i].available) {
      o.parsers_.emplace(kAllParserTypes[i], std::move(*parser));
    } else if (built[i].problem) {
      o.unavailable_.emplace(kAllParserTypes[i], std::move(*built[i].problem));
    }
  }
  // Missing parsers are tolerated as long as one is left; their reasons wait in unavailable_ until
  // such a parser is requested.
  if (o.parsers_.empty()) {
    return tl::unexpected(
        configuration(with_scripts_problem("No parsers are available. Check your configuration and dependencies.")));
  }
  if (config.ontology_enabled) {
    if (!is_valid_iri(kOntologyBaseIri)) {
      OntologyError e = OntologyError::make(OntologyError::Kind::ParseFailed,
                                            fmt::format("Invalid base IRI: Invalid IRI `{}`", kOntologyBaseIri));
      return tl::unexpected(configuration(fmt::format("ontology init: {}", e.to_string())));
    }
    o.ontology_manager_ = std::make_unique<OntologyManager>(
        std::make_unique<JsonLdOntologyLoader>(std::string(kOntologyBaseIri)), config.ontology_validation_mode);
    // Needs the manager set above, and the paths have to be read before config is moved into the
    // orchestrator at the end.
    if (auto r = load_ontologies(*o.ontology_manager_, config.ontology_paths); !r) return tl::unexpected(r.error());
  }
  o.config_ = std::move(config);
  return o;
}

Json ontology_entities_json(const std::vector<ExtractedEntity>& entities) {
  Json arr = Json::array();
  for (const ExtractedEntity& e : entities) {
    Json j = Json::object();
    j["id"] = e.id;
    j["entity_type"] = e.entity_type.debug();
    j["text"] = e.text;
    j["start"] = e.start;
    j["end"] = e.end;
    // JSON has no NaN or infinity, so these become null. A finite float is widened to double,
    // which shows its exact value: 0.8f becomes about 0.800000012.
    j["confidence"] = std::isfinite(e.confidence) ? Json(static_cast<double>(e.confidence)) : Json(nullptr);
    j["source"] = e.source;
    arr.push_back(std::move(j));
  }
  return arr;
}

// Works through four steps, and the first that fails ends the call: choose a parser, parse, add
// ontology entities, format and validate. The orchestrator is only read.
OrchestratorResult<DocumentTree> process_document_tree(const DocumentOrchestrator& orchestrator,
                                                       const std::string& file_path, const std::string& document_id,
                                                       std::optional<ParserType> requested_parser,
                                                       bool generate_full_text_with_titles,
                                                       bool generate_full_text_without_titles) {
  const auto& parsers = orchestrator.parsers();
  const DocumentParser* chosen = nullptr;
  // A parser asked for by name is used without asking whether it supports the format, and no other
  // takes its place when it is missing.
  if (requested_parser) {
    auto it = parsers.find(*requested_parser);
    if (it == parsers.end()) {
      const std::string missing = fmt::format("Parser {} is not available", parser_type_debug(*requested_parser));
      // Why, once: the interpreter tried and what the parser's check reported (the scripts' own
      // problem is told where it arises).
      auto why = orchestrator.unavailable().find(*requested_parser);
      if (why != orchestrator.unavailable().end() && !scripts_directory_problem()) {
        warn_once(fmt::format("{}: {}", missing, why->second));
      }
      return tl::unexpected(configuration(with_scripts_problem(missing)));
    }
    chosen = it->second.get();
  } else {
    const OrchestratorConfig& config = orchestrator.config();
    // Sets chosen only if the type is available and supports the file, and otherwise leaves it
    // alone, so the calls below can be tried one after another.
    auto try_type = [&](ParserType t) {
      auto it = parsers.find(t);
      if (it != parsers.end() && it->second->supports_format(file_path)) chosen = it->second.get();
    };
    // The order is the default parser, then the preferences, then whatever else is in the table.
    // If the default does not support the file but the second preference does, the loop stops
    // there and the table is not searched.
    try_type(config.default_parser);
    for (size_t i = 0; !chosen && i < config.parser_preference.size(); ++i) try_type(config.parser_preference[i]);
    for (auto it = parsers.begin(); !chosen && it != parsers.end(); ++it) {
      if (it->second->supports_format(file_path)) chosen = it->second.get();
    }
    if (!chosen) {
      auto ext = raw_file_extension(file_path);
      return tl::unexpected(OrchestratorError::make(OrchestratorError::Kind::UnsupportedFormat,
                                                    ext ? std::string(*ext) : std::string("unknown")));
    }
  }

  ParserConfig parser_config;
  // The timeout is the only setting handed on; the other fields keep the defaults of ParserConfig.
  parser_config.timeout_seconds = orchestrator.config().parse_timeout_seconds;
  auto parsed = chosen->parse_document(file_path, parser_config);
  if (!parsed) return tl::unexpected(OrchestratorError::from_parser(std::move(parsed.error())));

  if (const OntologyManager* manager = orchestrator.ontology_manager()) {
    std::vector<const LoadedOntology*> ontologies;
    // Pointers into the manager's table, not copies, so they hold only while that table stays
    // unchanged, as it does during this call.
    for (const auto& [id, o] : manager->ontologies()) ontologies.push_back(&o);
    const OntologyEntityProcessor processor(ontologies);
    size_t found = 0;
    for (DocumentElement& el : parsed->elements) {
      auto entities = processor.extract_entities(el.content);
      // An element without matches gets no "ontology_entities" entry, not an empty list.
      if (entities.empty()) continue;
      found += entities.size();
      el.metadata["ontology_entities"] = ontology_entities_json(entities);
    }
    VZ_INFO(kTarget, "Ontology extraction: processed {} elements, found {} entities", parsed->elements.size(), found);
  }

  // Comes after the extraction, since the tree is made from the parsed elements and their metadata
  // as they stand now.
  DocumentTree tree =
      format_document_tree(*parsed, document_id, generate_full_text_with_titles, generate_full_text_without_titles);
  // All failures are gathered into one message, one per line, and a tree that has any is not
  // returned.
  auto failures = validate_document_tree(tree);
  if (!failures.empty()) {
    return tl::unexpected(OrchestratorError::make(
        OrchestratorError::Kind::Validation,
        fmt::format("DocumentTree validation failed:\n  - {}", fmt::join(failures, "\n  - "))));
  }
  return tree;
}

}  // namespace vz::documents
