// The OBO stage of a run: finds the OBO processor (the process-wide one, else a disabled stand-in
// that decides nothing), asks it about the chunks of every block and of every JSON value and once
// more at finalisation, follows the identity it settles on, and keeps what it redacted: blocks
// replaced by their redacted text and JSON values (path -> replacement). It also hands JSON
// documents to the path redaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "obo/path_redaction.h"
#include "pipeline/ae_chunker.h"
#include "pipeline/pipeline_core.h"
#include "pipeline/run_context.h"

namespace vz::pipeline {

// How the JSON redaction of a run reads strings when it looks for the texts the run decided to
// hide. The run reads a value with its escaped pairs of surrogates as "uu" and any other character
// as itself, then normalises it, so the chunks it denies hold a character beyond the basic plane
// as "uu" or in its normal form, by how the value wrote it. To find a copy however the value and
// the copy write such characters, a denied text is looked for as it is and in its `uu_reading`
// (where a mark after "uu" joins the "u" as normalising joins it), and a string of the document in
// both readings (string_readings): with every such character as "uu" before normalising, and
// normalised first, so that a character the normaliser changes (U+2F800 becomes U+4E3D, U+1D15E
// two characters) is read as in a denied text that holds its normal form; and normalised alone,
// which holds whole the chunks of a value written raw that end or begin next to such a character.

// `read`, a text as the run read a value (escapes decoded, normalised), with every character
// beyond the basic plane as "uu" and normalised again; none when it holds no such character.
std::optional<std::string> uu_reading(std::string_view read);
// The readings of a string of the document (as its JSON reader gives it) that differ from it.
std::vector<std::string> string_readings(std::string_view s);

class OboStage {
 public:
  explicit OboStage(RunContext& ctx) : ctx_(ctx) {}

  // Takes the process-wide processor (or the disabled one) and initialises it when OBO applies;
  // a failed initialisation switches OBO off for the run (ctx.enable_obo).
  void set_up();

  // The chunks of a block (the `ctx.block_count`th) whose processed text is `text`.
  void block_step(const NmerChunks& chunks, std::string_view text);
  // The chunks of one JSON value at `path`, whose text (as normalised) is `text`; `read`: the
  // value as the run read it, `hash` its hash in the run's seen strings.
  void json_value_step(std::string_view path, std::string_view text, const NmerChunks& chunks, std::string_view read,
                       std::uint64_t hash);
  // The same value (`read`, of `hash`) met again at `path`, where it is not decided on again: it
  // is redacted there as it was where it was decided.
  void json_value_repeat(std::string_view path, std::string_view read, std::uint64_t hash);
  // A value a later one at the same path replaced before it was fingerprinted (`path`, its text as
  // normalised `text`, its chunks): decided on like the others (its denial counts for the document),
  // but it has no place in the document to be redacted at.
  void json_value_check(std::string_view path, std::string_view text, const NmerChunks& chunks);
  // Whether some JSON value's decision denied something.
  bool json_denied_any() const { return json_denied_any_; }
  // Once every JSON value is decided on, by n-mers: a redacted value hides in its text every text
  // the run's JSON decisions denied, not only those its own decision denied.
  void hide_denied_texts_in_json_values();
  // What the redaction of the JSON document is asked beyond its records: the texts the run's JSON
  // decisions denied, hidden wherever they stand, and records naming path members by length under
  // OBO. Views into the stage, alive as long as it is.
  obo::DocumentHiding document_hiding() const;
  // Sets, for every redacted JSON value, how many times it stood at its path (`count`).
  void count_json_occurrences(const std::function<std::size_t(std::string_view path)>& count);
  // Once every JSON value is decided on: a string holding JSON that is redacted by n-mers, with
  // values inside it redacted too, is hidden whole by the JSON value marker. Its redaction by
  // n-mers, made from its text as read, would write those values back over their markers.
  void hide_strings_holding_redacted_values();
  // Once every JSON value is decided on, by n-mers: a redacted value that held JSON (an object, an
  // array or a string) still does where its markers leave its structure. Its redaction is made
  // from the value as the run read it, where "\n" became a line feed: control characters inside its
  // strings are escaped again. (Where a marker took a quotation mark it stays as it is: the hiding
  // of the document searches it as text.)
  void keep_held_json_readable();
  // At the end of the input: the main chunker's last chunks (`tail`, none when it had none). The
  // tail's decision counts like a block's; its redaction replaces the end of the content.
  void finalization_step(const ChunkMap* tail);
  // At the end of a response: the one decision over all of the run's chunks and its whole
  // content (`content`, as processed).
  void response_step(std::string content);
  // Whether apply_final_decision needs the run's whole content as processed: not when nothing
  // was decided "redact", nor when one decision over all of the content made its redaction.
  bool wants_content() const;
  // Brings what the run's decisions hid into its redacted content: a response's one decision, or
  // the redactions of a request's blocks and tail, made good over the whole content as processed
  // (`whole`, given when wants_content()) wherever a denied chunk's text stands across blocks, in
  // a block that did not cut it, or before the tail: every occurrence is hidden, in the content
  // as given. Where the blocks' own redactions hide all of it, the content stays as they made it.
  // `processed` is the run's list of processed blocks, as redacted block by block. Where the
  // content changes, it is made of the blocks output_blocks gives.
  void apply_final_decision(dava::JoinedContent& content, std::string_view whole, const dava::BlockList& processed);
  // The blocks a run under OBO shows, once its redacted content (`content`) is settled: joined,
  // they are that content. Each block holds the output of its own bytes of the content as
  // processed: a redaction stands in the block where the range it hides begins, and the bytes it
  // covers in later blocks are gone from them. Output that does not line up with the blocks (a
  // JSON document written back, content withheld whole) stands whole in the first block that
  // holds bytes, the others empty. `blocks`: the run's processed list (given back when it is the
  // content already).
  std::shared_ptr<const dava::BlockList> output_blocks(const dava::JoinedContent& content,
                                                       std::shared_ptr<const dava::BlockList> blocks) const;
  // Once the text content is settled (after apply_final_decision): whether a text the run's
  // decisions denied still stands in it written with escapes the run did not read (an escape that a
  // block border cuts stays as written in the content as processed), so that reading them shows it.
  // The whole content is then withheld.
  bool shows_escaped_denials(const dava::JoinedContent& content) const;

  // The whole content is withheld (it could not be examined in full): the run's outcome lists
  // `nmers` (every n-mer of the run) as redacted, and names the caller's identity as a decision
  // would report it when the run asked for none.
  void withhold_all(std::vector<std::uint64_t> nmers);

  // Block index -> its text after redaction, handed over.
  std::unordered_map<std::size_t, std::string> take_replaced_blocks() { return std::move(replaced_); }
  // Every redacted JSON value, in the order first redacted (each path once).
  const std::vector<RedactedJsonValue>& redacted_json_values() const { return redacted_json_values_; }
  // The identity the run settled on and the n-mers to redact, handed over.
  OboInfo take_outcome() { return std::move(info_); }

 private:
  OboProcessor::Answer call(const NmerChunks& chunks, std::string_view text, bool final_call);
  OboProcessor::Answer final_call(const NmerChunks& chunks, std::string_view text);
  void apply_override(const OboInfo& info, bool at_finalization);
  void apply_answer(OboInfo info);
  void refresh(OboInfo info);
  // Records the replacement of the value at `path` (a later one at the same path replaces it).
  std::size_t redact_json_value(std::string_view path, std::string replacement, std::string_view read);
  // Keeps the texts of the chunks of a JSON value that `denied` lists.
  void note_json_denied(const NmerChunks& chunks, const std::vector<std::uint64_t>& denied);

  // A request's decision that changed the text it was given, as apply_final_decision works it out.
  struct Decision {
    std::size_t call;  // which call made it (see note_denied)
    // The ranges of its text it hid, as its processor gave them; else the texts of the chunks it
    // denied, in the order its redaction took them, and whether its list named n-mers at all.
    std::optional<std::vector<obo::HiddenRange>> hidden;
    std::vector<std::string_view> denied;
    bool any_denied = false;
  };
  Decision decision_of(const NmerChunks& chunks, OboProcessor::Answer& answer) const;
  // Adds the texts of the chunks of `chunks` that `denied` lists to denied_, noting them as the
  // current call's.
  void note_denied(const NmerChunks& chunks, const std::vector<std::uint64_t>& denied);
  // What a decision hid of `text` (which it redacted to `redacted`): its ranges, when its
  // processor gave them or when redacting what it denied gives that text; nothing when the
  // processor's text is not theirs.
  std::optional<std::vector<obo::HiddenRange>> hidden_by(const Decision& d, std::string_view text,
                                                         std::string_view redacted) const;
  // Adds to the blocks' own redactions (`ranges`, of the content as processed) what the later
  // steps of a request's redaction hid, each applied to the content as the steps before left it.
  void apply_in_turn(std::string_view whole, std::vector<obo::HiddenRange>& ranges,
                     const std::optional<std::vector<obo::HiddenRange>>& tail) const;
  // Texts that stand for ranges of the content where a processor's redaction gave no ranges: first
  // byte -> (end, text).
  using ReplacedTexts = std::unordered_map<std::size_t, std::pair<std::size_t, std::string_view>>;
  // Makes `content` the content as processed (`whole`, whose blocks are those of `processed`) with
  // each range (ascending, disjoint) replaced by its text in `texts` or a marker counting its
  // bytes, held block by block (see output_blocks).
  void set_output(dava::JoinedContent& content, std::string_view whole, const dava::BlockList& processed,
                  const std::vector<obo::HiddenRange>& ranges, const ReplacedTexts& texts);

  RunContext& ctx_;
  std::shared_ptr<OboProcessor> obo_;
  std::string obo_user_, obo_api_;
  bool override_found_ = false;
  bool decided_ = false;  // a decision was asked for
  bool identity_unknown_ = false;  // a decision was made for no user (said once)
  OboInfo info_;
  std::unordered_map<std::size_t, std::string> replaced_;  // block index -> text after OBO redaction
  std::vector<RedactedJsonValue> redacted_json_values_;
  std::unordered_map<std::string, std::size_t> redacted_by_path_;       // into redacted_json_values_
  std::unordered_map<std::uint64_t, std::size_t> redacted_by_hash_;     // the value's hash -> the same
  // By n-mers, per entry of redacted_json_values_: the value's text as normalised and the ranges
  // its own decision hid (none where the processor's text is not theirs); shared by the entries of
  // one value.
  struct DecidedText {
    std::string text;
    std::optional<std::vector<obo::HiddenRange>> hidden;
  };
  std::vector<std::shared_ptr<const DecidedText>> decided_texts_;
  // The texts of the chunks the JSON decisions denied, each once, and whether any denied something.
  std::deque<std::string> json_denied_;
  std::unordered_set<std::string_view> json_denied_seen_;  // views into json_denied_
  bool json_denied_any_ = false;
  // The decisions of a request's blocks that changed their text: the block's index and where its
  // text lies in the content as processed.
  struct BlockDecision {
    std::size_t block, at, size;
    Decision decision;
  };
  std::vector<BlockDecision> changed_;
  // The one block decision, when its text is all of the content (`size` bytes).
  const BlockDecision* decision_over_all(std::size_t size) const {
    if (changed_.size() != 1 || changed_.front().at != 0 || changed_.front().size != size) return nullptr;
    return &changed_.front();
  }
  // The texts of every chunk a request's decisions denied, each once, with the call that first
  // denied it (views into the chunker's text, alive until the run ends).
  std::vector<std::pair<std::string_view, std::size_t>> denied_;
  NmerMap<std::string_view> denied_keys_;              // n-mer -> the first text with it
  std::unordered_set<std::string_view> denied_others_;  // other texts with an n-mer seen before
  std::size_t calls_ = 0;                               // calls made so far
  // What the final decision of a request changed: the tail (the text after the last cut, which
  // ends the content) and its redacted text.
  struct FinalTail {
    std::string_view original;
    std::string redacted;
    Decision decision;
  };
  std::optional<FinalTail> final_tail_;
  // Chunks decided "redact" (by n-mers) that began before the block that cut them, each once.
  std::vector<std::string> spanning_;
  std::unordered_set<std::uint64_t> spanning_keys_;
  // Blocks made one marker (by values or keys) whose first chunk began in an earlier block: where
  // the block begins in the content, that chunk, and the start of the block's text.
  struct Spill {
    std::size_t at;
    std::string chunk;
    std::string head;
  };
  std::vector<Spill> spills_;
  // A response's one decision over all of its content, when it changed it: the content as
  // processed, the ranges it hid (none when its processor's text is not theirs) and its text.
  struct FinalResponse {
    std::string whole;
    std::optional<std::vector<obo::HiddenRange>> hidden;
    std::string redacted;
  };
  std::optional<FinalResponse> response_;
  std::vector<std::string> response_denied_;  // the texts of the chunks a response's decision denied
  std::shared_ptr<const dava::BlockList> output_;  // the output's blocks, once set_output made them
};

// Applies path redactions to a JSON document through the run's redaction service, else through
// the JSON path redaction itself, where a record that cannot be applied fails the call.
tl::expected<std::string, std::string> apply_path_redactions(const PipelineServices& services, std::string_view json,
                                                             const std::vector<PathRedaction>& redactions,
                                                             const config::RedactionStrategy& strategy,
                                                             const obo::DocumentHiding& hiding = {});

}  // namespace vz::pipeline
