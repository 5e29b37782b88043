// The batch of unified ingest: documents run concurrently under the call's limit, the outcomes
// come back in input order, and the call returns only when every document is done.
#include <cxxabi.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "common/log.h"
#include "common/runtime.h"
#include "content_typer/decoders.h"
#include "ingest/ingest.h"
#include "pipeline/pipeline_core.h"

namespace vz::ingest {
namespace {

// The error outcome of a document whose processing ended by an internal fault: what is known of
// the document is still reported.
DocumentOutcome fault_outcome(const IngestDocument& document, const std::string& description) {
  std::string message = "ingest task join error: " + description;
  VZ_ERROR(kLogTarget, "orchestrate_documents: task join error encountered: {}", description);
  DocumentOutcome out;
  out.index = document.index;
  out.document_id = document.id;
  out.content = document.content;
  try {
    out.document_sha256 = content_typer::sha256_hex(document.content ? document.content->data() : std::string_view());
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended: never swallowed
  } catch (...) {
    // The digest stays empty: the fault is what the outcome reports.
  }
  out.errors.push_back(message);
  out.has_errors = true;
  out.doc_parser = DocParserOutcome::error(std::move(message));
  return out;
}

DocumentOutcome run_guarded(const ProcessFn& process, const IngestDocument& document, const IngestOptions& options) {
  try {
    return process(document, options);
  } catch (const runtime::Stopped&) {
    // A long pass of the document's work stopped with its call, which reports no documents.
    DocumentOutcome out;
    out.index = document.index;
    out.document_id = document.id;
    out.errors.push_back("operation cancelled");
    out.has_errors = true;
    return out;
  } catch (const std::exception& e) {
    return fault_outcome(document,
                         fmt::format("task for document index {} ended by an internal fault: {}", document.index, e.what()));
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended: never swallowed
  } catch (...) {
    return fault_outcome(document, fmt::format("task for document index {} ended by an internal fault", document.index));
  }
}

// Shared by the calling thread and the helper runners of one batch.
struct BatchState {
  const std::vector<IngestDocument>* documents;
  const IngestOptions* options;
  const ProcessFn* process;
  std::vector<DocumentOutcome> outcomes;
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::condition_variable done_cv;
  size_t helpers_running = 0;

  // Takes waiting documents until none is left. Each slot of `outcomes` is written by exactly one
  // runner, so the outcomes end up in input order without sorting.
  void run() {
    const size_t n = documents->size();
    // A stopped call leaves the documents not begun (its caller raises instead of reporting them).
    for (size_t i = next.fetch_add(1); i < n && !runtime::stop_requested(); i = next.fetch_add(1)) {
      outcomes[i] = run_guarded(*process, (*documents)[i], *options);
      // The result never shows the content: an owned copy is freed here, off the interpreter lock.
      outcomes[i].content.reset();
    }
  }
  void helper_done() {
    std::lock_guard lock(mu);
    if (--helpers_running == 0) done_cv.notify_all();
  }
};

}  // namespace

std::vector<DocumentOutcome> orchestrate_documents(const std::vector<IngestDocument>& documents,
                                                   const IngestOptions& options, const ProcessFn& process) {
  if (documents.empty()) {
    VZ_INFO(kLogTarget, "orchestrate_documents: no documents to process");
    return {};
  }
  VZ_INFO(kLogTarget, "orchestrate_documents: scheduling {} document(s) with max_concurrency={}", documents.size(),
          options.max_concurrency);
  for (const IngestDocument& d : documents) {
    VZ_DEBUG(kLogTarget, "orchestrate_documents: spawning worker for document index {}", d.index);
  }

  auto state = std::make_shared<BatchState>();
  state->documents = &documents;
  state->options = &options;
  state->process = &process;
  state->outcomes.resize(documents.size());

  // The calling thread is one runner; the others come from the blocking pool, whose threads may
  // wait on child processes without holding up the worker pool, and work for the call (its stop
  // flags, its frame). Once the calling thread finds no document left, it claims back every helper
  // that has not started yet (a busy pool may not have reached it, or its spawn failed), so such a
  // helper never runs and is never waited for. Its waits are interruption points: the caller
  // notices a signal there, and stopping the call ends what every runner does.
  const uint64_t runners = std::min<uint64_t>(options.max_concurrency, documents.size());
  const runtime::Inherited inherited = runtime::inherit();
  std::vector<std::shared_ptr<std::atomic<bool>>> claims;
  claims.reserve(static_cast<size_t>(runners));
  for (uint64_t r = 1; r < runners; ++r) {
    auto claimed = std::make_shared<std::atomic<bool>>(false);
    claims.push_back(claimed);
    {
      std::lock_guard lock(state->mu);
      ++state->helpers_running;
    }
    try {
      runtime::blocking_pool().spawn([state, claimed, inherited] {
        if (claimed->exchange(true)) return;
        try {
          runtime::Scope scope(inherited);
          state->run();
        } catch (abi::__forced_unwind&) {
          throw;  // the thread is being ended: never swallowed
        } catch (...) {
        }
        state->helper_done();
      });
    } catch (...) {
      break;  // the calling thread claims it back below
    }
  }
  {
    runtime::Scope scope;
    state->run();
  }
  for (const auto& claimed : claims) {
    if (!claimed->exchange(true)) state->helper_done();
  }
  // Nothing the batch started outlives it.
  std::unique_lock lock(state->mu);
  while (!state->done_cv.wait_for(lock, std::chrono::milliseconds(40), [&] { return state->helpers_running == 0; })) {
    lock.unlock();
    (void)runtime::interruption_point();
    lock.lock();
  }
  return std::move(state->outcomes);
}

std::vector<DocumentOutcome> orchestrate_documents(const std::vector<IngestDocument>& documents,
                                                   const IngestOptions& options) {
  return orchestrate_documents(documents, options, [](const IngestDocument& d, const IngestOptions& o) {
    return process_single_document(d, o);
  });
}

BatchRun run_ingest_batch(const std::vector<IngestDocument>& documents, const IngestOptions& options,
                          const ProcessFn& process) {
  const auto start = std::chrono::steady_clock::now();
  VZ_INFO(kLogTarget, "ingest_and_parse_documents: starting orchestration for {} document(s)", documents.size());
  VZ_DEBUG(kTraceTarget, ">>> CALLING orchestrate_documents() with {} document(s), max_concurrency={}",
           documents.size(), options.max_concurrency);
  BatchRun run;
  run.outcomes = orchestrate_documents(documents, options, process);
  run.elapsed = std::chrono::steady_clock::now() - start;
  const std::string elapsed = pipeline::duration_debug_form(static_cast<uint64_t>(run.elapsed.count()));
  VZ_INFO(kLogTarget, "ingest_and_parse_documents: orchestration complete in {}", elapsed);
  VZ_DEBUG(kTraceTarget, "<<< RETURN from orchestrate_documents(): {} results in {}", run.outcomes.size(), elapsed);
  for (const DocumentOutcome& o : run.outcomes) run.graph_builder_total += o.graph_builder_cypher_count;
  VZ_DEBUG(kTraceTarget, "Assembling Python results: {} documents, {} total cypher statements, {} intersector enqueued",
           run.outcomes.size(), run.graph_builder_total, 0);
  return run;
}

BatchRun run_ingest_batch(const std::vector<IngestDocument>& documents, const IngestOptions& options) {
  return run_ingest_batch(documents, options, [](const IngestDocument& d, const IngestOptions& o) {
    return process_single_document(d, o);
  });
}

}  // namespace vz::ingest
