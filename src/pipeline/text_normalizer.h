// Text normaliser: brings text into the canonical form in which the pipeline cuts it into
// chunks and hashes them. Both functions are pure, never fail and are safe to call from any
// thread at the same time. Records go to the target "voroved::text_normalizer".
//
// Callers run `decode_all_escapes` first and `normalize_text_block` on its result (the
// pipeline core through `decode_escapes_and_normalize`, the JSON string extraction); the content
// typer calls `normalize_text_block` alone.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vz::pipeline {

// Log target of the normaliser.
inline constexpr std::string_view kTextNormalizerTarget = "voroved::text_normalizer";

// Texts longer than this many bytes are not handed to the text repairer.
inline constexpr std::size_t kTextRepairLimit = 1048576;

// Most escape passes `decode_all_escapes` runs.
inline constexpr int kEscapePassLimit = 10;

// Undoes backslash escaping (\" \/ \\ \b \f \n \r \t \uXXXX \xXX), repeatedly, at most
// `kEscapePassLimit` passes, stopping at the first pass that changes nothing. Every pass
// re-reads the characters U+0000..U+00FF as single bytes and the bytes as UTF-8, one U+FFFD
// per invalid sequence: a pass turns "\u00c3\u00a9" (or U+00C3 U+00A9) into U+00E9, and the
// next pass turns that lone U+00E9 into U+FFFD. Stored n-mers rely on this.
// Input is UTF-8; invalid input bytes come out as U+FFFD. Output is valid UTF-8.
std::string decode_all_escapes(std::string_view text);

// The same without a copy of a text the passes leave alone: returns false when the result is
// `text` itself (`out` is left empty then), else true with the result in `out`. The passes write
// into `out`'s buffer; `text` must not point into it.
bool decode_all_escapes_into(std::string_view text, std::string& out);

// The text without Unicode White_Space at either end: the last step of normalising.
std::string_view trim_white_space(std::string_view text);

// Byte length of the White_Space character that ends the text, 0 when there is none.
std::size_t white_space_at_end(std::string_view text);

// Repairs mis-decoded text (texts of at most `kTextRepairLimit` bytes), maps look-alike
// punctuation, ligatures and white-space characters to plain ones, joins "/x_y" into "xy",
// brings the text to Unicode NFC, removes trailing white space of every line and white space
// at both ends. Input is UTF-8 (invalid sequences become U+FFFD); output is valid UTF-8.
std::string normalize_text_block(std::string_view text);

// `normalize_text_block(decode_all_escapes(text))`, normalising in the buffer the escape passes
// write where it can instead of in one of its own. `unescaped_size`, when given, receives the
// byte length of `decode_all_escapes(text)`.
std::string decode_escapes_and_normalize(std::string_view text, std::size_t* unescaped_size = nullptr);

// `decode_escapes_and_normalize(text)` for a block of the pipeline's input, or nothing when that is
// `text` itself (no copy of the text is kept then). A long block is normalised line by line: lines
// of ASCII text without backslashes are mapped and trimmed as they are read, and only stretches of
// lines around other bytes go through the escape passes and the steps, so that a few accented
// letters cost little more than plain text does. Settles the log level of the normaliser's target
// first: call where no lock of the module is held.
std::optional<std::string> decode_escapes_and_normalize_block(std::string_view text,
                                                              std::size_t* unescaped_size = nullptr);

// A block's text as normalised: its bytes and what keeps them alive.
struct NormalizedText {
  std::string_view text;
  std::shared_ptr<const void> keeper;
};

// `decode_escapes_and_normalize_block(text)` for a block not yet known to be valid UTF-8: `valid`
// receives whether it is, and nothing comes back when it is not. A long block is cut into pieces
// of lines normalised at the same time on threads of its own (checked to be UTF-8 piece by piece),
// into one buffer; the result is the same. Settles the log level of the normaliser's target first:
// call where no lock of the module is held.
std::optional<NormalizedText> normalize_input_block(std::string_view text, std::size_t* unescaped_size,
                                                    bool* valid);

// Whether `normalize_text_block(decode_all_escapes(text))` is `text` itself, decided by one quick
// scan: true only for ASCII text without backslashes, tabs, carriage returns, "/x_y" identifiers
// and white space at line ends or at either end. False means "not known": run the two steps.
bool normalizes_to_itself(std::string_view text);

// The part of `text` that `normalize_text_block(decode_all_escapes(text))` gives when that only
// trims ASCII white space at both ends (a block of plain text cut inside white space); nothing
// when it does more or that is not known. One quick scan, as normalizes_to_itself.
std::optional<std::string_view> normalizes_to_trimmed(std::string_view text);

namespace detail {
// `normalize_text_block` with `repair` in place of the text repairer (tests of its fault guard).
using TextRepairer = std::optional<std::string> (*)(std::string_view);
std::string normalize_text_block_with(std::string_view text, TextRepairer repair);
// The same on a text known to be valid UTF-8.
std::string normalize_valid_with(std::string_view text, TextRepairer repair);
// The same on valid UTF-8 `text`, normalised in its own buffer where it can.
std::string normalize_owned_with(std::string text, TextRepairer repair);
// The steps after the repair, one after the other as the rules give them, on valid UTF-8: the
// character map, the identifier rewrite, NFC, the line trimming. normalize_text_block does them
// in one pass where it can; tests compare the two.
std::string normalize_in_steps(std::string_view valid_text);
// The line-wise form of decode_escapes_and_normalize_block on any text without the repair, whatever
// its length, cutting stretches once `stretch_limit` bytes long where it can: equals the steps on
// the decoded text. Nothing when the result is `text` itself.
std::optional<std::string> normalize_line_wise(std::string_view text, std::size_t stretch_limit,
                                               std::size_t* unescaped_size);
// normalize_line_wise in at most `pieces` pieces of lines on threads of their own, as
// normalize_input_block cuts a long block (whatever its length); `cut` receives whether it was cut
// at all (else it went line-wise whole).
std::optional<std::string> normalize_line_wise_in_pieces(std::string_view text, std::size_t pieces,
                                                         std::size_t stretch_limit, std::size_t* unescaped_size,
                                                         bool* cut = nullptr);
// The NFC step on valid UTF-8, cutting texts longer than `piece` bytes into pieces (the step
// does so at 1 GiB); for tests of the cutting.
void to_nfc_in_pieces(std::string& text, std::size_t piece);
}  // namespace detail

}  // namespace vz::pipeline
