// Unified ingest without Python: the per-document gate and the mapping of the doc-parser branch,
// the storage identifier, and the batch (its limit, its order, a document's internal fault).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "config/config.h"
#include "config/global_state.h"
#include "config_log_capture.h"
#include "ingest/ingest.h"

namespace vz::ingest {
namespace {

using Kind = DocParserOutcome::Kind;
using vz::config::testing::LogCapture;

// The expected digests of the content "abc" and of empty content, as lower-case hex. Most
// single-document tests use "abc" so that they can compare with the first.
const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

IngestDocument doc(size_t index, std::string content, std::optional<std::string> mime = std::nullopt) {
  IngestDocument d;
  d.index = index;
  d.mime_type = std::move(mime);
  d.content = Content::owned(std::move(content));
  return d;
}

// The configuration is global to the process, so what one test stores is seen by the tests after
// it. A failed ASSERT leaves only this helper, not the test that called it.
void store_config(std::optional<std::string> prefix, std::optional<std::string> shared_bucket) {
  config::ProcessorConfig cfg = config::build_default_processor_config();
  cfg.object_sources.default_prefix = std::move(prefix);
  // The global section is optional and must exist before the shared bucket can be set in it.
  if (!cfg.global) cfg.global = config::GlobalConfig{};
  cfg.global->shared_bucket = std::move(shared_bucket);
  ASSERT_TRUE(config::set_global_config(std::move(cfg)));
}

// Runs first in the process: no configuration is stored yet.
TEST(IngestVesk, AbsentWithoutConfigurationAndTheDocumentStillProcessed) {
  // This test relies on running before any call to store_config. The missing configuration is an
  // error from generate_vesk, but for a document it only leaves the vesk unset: hashing goes on
  // and no error is recorded.
  EXPECT_EQ(generate_vesk("document", "", "x").error(),
            "Failed to get global config: Global configuration not initialized. Call configure first.");
  DocumentOutcome out = process_single_document(doc(0, "abc"), IngestOptions{});
  EXPECT_FALSE(out.vesk.has_value());
  EXPECT_EQ(out.document_sha256, kAbcSha);
  EXPECT_FALSE(out.has_errors);
}

TEST(IngestVesk, HostAndPathFollowPrefixAndSharedBucket) {
  struct Case {
    std::optional<std::string> prefix, bucket;
    // With no prefix the host is "vod". For "acme", the shared bucket decides both halves: "b"
    // gives the host "vod" and a path without "document/", while an empty one gives the host
    // "acme" and the path with it. A slash at the end of the object is dropped, and an empty
    // object leaves "document" with no slash after it.
    std::string object, expected;
  } cases[] = {
      {std::nullopt, std::nullopt, kAbcSha, "vod\u22CA\u22C9document/" + kAbcSha},
      {"vod", "b", kAbcSha + "/", "vod\u22CA\u22C9document/" + kAbcSha},
      {"acme", "b", kAbcSha, "vod\u22CA\u22C9" + kAbcSha},  // the bucket is not the shared one
      {"acme", "", kAbcSha, "acme\u22CA\u22C9document/" + kAbcSha},
      {"acme", "", "", "acme\u22CA\u22C9document"},
  };
  for (const Case& c : cases) {
    store_config(c.prefix, c.bucket);
    EXPECT_EQ(generate_vesk("document", "", c.object).value(), c.expected) << c.prefix.value_or("-");
  }
  // Puts back the settings without prefix and bucket, so that the last case does not leak into
  // later tests.
  store_config(std::nullopt, std::nullopt);
}

TEST(IngestDocument, GateByTypeAndSwitch) {
  store_config(std::nullopt, std::nullopt);
  int branch_calls = 0;
  // Stands for the doc-parser branch and counts its calls, which shows that the gate decides
  // before the branch is entered. It also checks that the request carries the digest in both
  // forms: the first raw byte, 0xba, matches the leading "ba" of the hex.
  DocParserFn branch = [&](const DocParserRequest& r) -> tl::expected<DocParserOutcome, ChainError> {
    ++branch_calls;
    EXPECT_EQ(r.sha256_hex, kAbcSha);
    EXPECT_EQ(r.digest[0], 0xba);
    EXPECT_EQ(r.content->data(), "abc");
    EXPECT_EQ(r.mime_type, std::optional<std::string>("application/pdf"));
    auto payload = std::make_shared<DocParserPayload>();
    payload->cypher_count = 3;
    return DocParserOutcome::success(payload);
  };
  IngestOptions on;
  IngestOptions off;
  off.doc_parser_enabled = false;

  LogCapture logs;
  // A document without a MIME type counts as lightweight, so it is skipped and not treated as an
  // unknown type to be parsed.
  DocumentOutcome none_mime = process_single_document(doc(0, "abc"), on, branch);
  EXPECT_EQ(none_mime.doc_parser.kind, Kind::Skipped);
  EXPECT_EQ(none_mime.doc_parser.text,
            "content classified as lightweight (mime=None); doc_parser only runs on heavyweight content");
  DocumentOutcome text = process_single_document(doc(1, "abc", "text/plain"), on, branch);
  EXPECT_EQ(text.doc_parser.text,
            "content classified as lightweight (mime=Some(\"text/plain\")); doc_parser only runs on heavyweight content");

  // With the switch off, even a heavyweight document does not reach the branch, and the result is
  // Disabled, not Skipped. The digest and the vesk are still computed, since they do not depend on
  // the branch.
  DocumentOutcome disabled = process_single_document(doc(2, "abc", "application/pdf"), off, branch);
  EXPECT_EQ(disabled.doc_parser.kind, Kind::Disabled);
  EXPECT_EQ(disabled.document_sha256, kAbcSha);
  EXPECT_TRUE(disabled.vesk.has_value());
  EXPECT_EQ(branch_calls, 0);
  EXPECT_FALSE(logs.contains("use_parser_sdk=true"));

  IngestOptions sdk = on;
  sdk.use_parser_sdk = true;
  // The flag is looked at only once a document has passed the gate, so a skipped text document
  // logs no warning.
  process_single_document(doc(3, "abc", "text/plain"), sdk, branch);
  EXPECT_FALSE(logs.contains("use_parser_sdk=true"));
  // The flag does not stop the parse: one warning is logged, the branch runs as usual, and its
  // payload's count of 3 is copied to the outcome.
  DocumentOutcome parsed = process_single_document(doc(4, "abc", "application/pdf"), sdk, branch);
  EXPECT_EQ(branch_calls, 1);
  EXPECT_EQ(parsed.doc_parser.kind, Kind::Success);
  EXPECT_EQ(parsed.graph_builder_cypher_count, 3u);
  EXPECT_FALSE(parsed.has_errors);
  EXPECT_EQ(logs.messages_at(log::Level::Warn),
            std::vector<std::string>{"process_single_document: use_parser_sdk=true but parser-sdk feature not compiled; "
                                     "falling back to legacy path (index=4)"});

  // Empty content is still hashed and still gets a vesk.
  DocumentOutcome empty = process_single_document(doc(5, ""), on, branch);
  EXPECT_EQ(empty.document_sha256, kEmptySha);
  EXPECT_EQ(empty.vesk, "vod\u22CA\u22C9document/" + kEmptySha);
}

TEST(IngestDocument, BranchFailuresBecomeTheDocumentsErrors) {
  struct Case {
    const char* name;
    DocParserFn branch;
    std::string message;
    // The message goes into the branch result and the log, the entry into the document's error
    // list. A returned error outcome is prefixed "doc_parser failed", an error value "doc_parser
    // raised error" with its causes joined by colons. An exception is caught and names the
    // document's index; its message and entry are the same text.
    std::string entry;
  } cases[] = {
      {"error outcome", [](const DocParserRequest&) -> tl::expected<DocParserOutcome, ChainError> {
         return DocParserOutcome::error("parse timed out");
       },
       "parse timed out", "doc_parser failed: parse timed out"},
      {"error value", [](const DocParserRequest&) -> tl::expected<DocParserOutcome, ChainError> {
         return tl::unexpected(ChainError{"write failed", {"disk full", "errno 28"}});
       },
       "write failed: disk full: errno 28", "doc_parser raised error: write failed: disk full: errno 28"},
      {"fault", [](const DocParserRequest&) -> tl::expected<DocParserOutcome, ChainError> {
         throw std::runtime_error("boom");
       },
       "doc_parser join error: task for document index 7 ended by an internal fault: boom",
       "doc_parser join error: task for document index 7 ended by an internal fault: boom"},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    // None of the three failures escapes this call. The digest is still filled in, so a failed
    // parse does not lose the document's identity.
    DocumentOutcome out = process_single_document(doc(7, "abc", "application/pdf"), IngestOptions{}, c.branch);
    EXPECT_EQ(out.doc_parser.kind, Kind::Error) << c.name;
    EXPECT_EQ(out.doc_parser.text, c.message) << c.name;
    EXPECT_EQ(out.errors, std::vector<std::string>{c.entry}) << c.name;
    EXPECT_TRUE(out.has_errors) << c.name;
    EXPECT_EQ(out.graph_builder_cypher_count, 0u) << c.name;
    EXPECT_EQ(out.document_sha256, kAbcSha) << c.name;
    EXPECT_EQ(logs.messages_at(log::Level::Error), std::vector<std::string>{"ui.doc_parser: " + c.message}) << c.name;
  }
}

TEST(IngestDocument, ContentIsSharedNotCopied) {
  std::string caller = "abc";
  IngestDocument d;
  d.content = Content::borrowed(caller);
  DocumentOutcome out = process_single_document(d, IngestOptions{});
  ASSERT_TRUE(out.content);
  // Equal addresses show that the outcome points at the caller's own bytes. A string passed to
  // borrowed() must therefore outlive each outcome that refers to it; owned() keeps its own
  // string, so a temporary is fine there.
  EXPECT_EQ(out.content->data().data(), caller.data());
  EXPECT_EQ(out.document_sha256, kAbcSha);
  EXPECT_EQ(Content::owned("xyz")->data(), "xyz");
}

// Each index equals the document's position, which the order checks below depend on.
std::vector<IngestDocument> docs(size_t n) {
  std::vector<IngestDocument> out;
  for (size_t i = 0; i < n; ++i) out.push_back(doc(i, "doc " + std::to_string(i)));
  return out;
}

TEST(IngestBatch, LimitHoldsAndNothingRunsAfterReturn) {
  for (uint64_t limit : {1u, 4u, 64u}) {
    std::atomic<int> in_flight{0}, peak{0}, finished{0};
    ProcessFn process = [&](const IngestDocument& d, const IngestOptions& o) {
      int now = ++in_flight;
      int seen = peak.load();
      // Raises the peak without a lock. A failed exchange reloads the current peak into "seen", so
      // the loop ends either when this thread has stored its value or when another has stored one
      // at least as high.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      // Holds each document in progress long enough for others to overlap with it; otherwise a
      // broken limit could go unnoticed.
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      DocumentOutcome out = process_single_document(d, o);
      --in_flight;
      ++finished;
      return out;
    };
    IngestOptions options;
    options.max_concurrency = limit;
    auto outcomes = orchestrate_documents(docs(10), options, process);
    // Read straight after the call returns: ten finished and none in flight means the batch waits
    // for its last task. That matters because the process function refers to local variables of
    // this loop.
    EXPECT_EQ(finished.load(), 10) << limit;
    EXPECT_EQ(in_flight.load(), 0) << limit;
    // With a limit of 64 the ten documents are the real bound, hence the smaller of the two.
    EXPECT_LE(peak.load(), static_cast<int>(std::min<uint64_t>(limit, 10))) << limit;
    if (limit == 1) EXPECT_EQ(peak.load(), 1);
    ASSERT_EQ(outcomes.size(), 10u);
  }
}

TEST(IngestBatch, DocumentsRunTogetherUpToTheLimit) {
  // Each document waits until three are in progress at once: only a batch that really runs three
  // together gets through without the time-out.
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  std::atomic<int> timed_out{0};
  ProcessFn process = [&](const IngestDocument& d, const IngestOptions& o) {
    {
      std::unique_lock lock(mu);
      ++in_flight;
      cv.notify_all();
      // Waiting releases the mutex, so the other documents can get in and raise the count. The
      // count is not lowered again, so the condition stays true after the third arrival and a
      // thread that wakes late cannot miss it.
      if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return in_flight >= 3; })) ++timed_out;
    }
    DocumentOutcome out = process_single_document(d, o);
    return out;
  };
  IngestOptions options;
  options.max_concurrency = 3;
  auto outcomes = orchestrate_documents(docs(3), options, process);
  EXPECT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(timed_out.load(), 0);
}

TEST(IngestBatch, OutcomesInInputOrderWhenFinishingOutOfOrder) {
  ProcessFn process = [](const IngestDocument& d, const IngestOptions& o) {
    // The first document takes much longer than the rest, so when they run together it finishes
    // after later ones. Results stored in order of completion would then fail the index check.
    std::this_thread::sleep_for(std::chrono::milliseconds(d.index == 0 ? 30 : 1));
    return process_single_document(d, o);
  };
  IngestOptions options;
  auto outcomes = orchestrate_documents(docs(6), options, process);
  ASSERT_EQ(outcomes.size(), 6u);
  for (size_t i = 0; i < outcomes.size(); ++i) EXPECT_EQ(outcomes[i].index, i);
  // An empty batch returns at once with no outcomes; the process function may be left out.
  EXPECT_TRUE(orchestrate_documents({}, options).empty());
}

TEST(IngestBatch, InternalFaultIsThatDocumentsErrorOutcome) {
  std::atomic<int> finished{0};
  ProcessFn process = [&](const IngestDocument& d, const IngestOptions& o) {
    // Thrown by the process function itself, outside process_single_document, so it is the batch
    // that has to catch it and not the handling around the doc-parser branch.
    if (d.index == 2) throw std::runtime_error("injected fault");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ++finished;
    return process_single_document(d, o);
  };
  LogCapture logs;
  IngestOptions options;
  options.max_concurrency = 3;
  std::vector<IngestDocument> input = docs(8);
  // The faulty document's outcome must still carry this identifier, although the process function
  // returned nothing for it. The batch has to take it from the input.
  input[2].id = "third";
  BatchRun run = run_ingest_batch(input, options, process);
  // The fault ends only its own document: the other seven of the eight still run to the end.
  EXPECT_EQ(finished.load(), 7);
  ASSERT_EQ(run.outcomes.size(), 8u);
  const DocumentOutcome& bad = run.outcomes[2];
  const std::string message = "ingest task join error: task for document index 2 ended by an internal fault: injected fault";
  EXPECT_EQ(bad.index, 2u);
  EXPECT_EQ(bad.document_id, std::optional<std::string>("third"));
  EXPECT_EQ(bad.errors, std::vector<std::string>{message});
  EXPECT_TRUE(bad.has_errors);
  EXPECT_EQ(bad.doc_parser.kind, Kind::Error);
  EXPECT_EQ(bad.doc_parser.text, message);
  // A full digest of 64 hex digits is there even though the fault came before any hashing in the
  // process function.
  EXPECT_EQ(bad.document_sha256.size(), 64u);
  for (size_t i : {0u, 1u, 3u, 7u}) EXPECT_FALSE(run.outcomes[i].has_errors) << i;
  EXPECT_EQ(logs.messages_at(log::Level::Error),
            std::vector<std::string>{"orchestrate_documents: task join error encountered: task for document index 2 "
                                     "ended by an internal fault: injected fault"});
}

TEST(IngestOptions, TimeoutFromMilliseconds) {
  // Zero is raised to one millisecond, so it does not mean "no limit".
  EXPECT_EQ(timeout_from_ms(0), std::chrono::milliseconds(1));
  EXPECT_EQ(timeout_from_ms(1500), std::chrono::milliseconds(1500));
  // The largest value must stay a very long wait. Converted plainly to a signed 64-bit count it
  // would become -1, a time-out that has already passed.
  EXPECT_GT(timeout_from_ms(UINT64_MAX), std::chrono::hours(24 * 365 * 200));
}

}  // namespace
}  // namespace vz::ingest
