/*
 * Runs a byte-driven state machine over the blocks, keeping all progress in members, so a token
 * may be split anywhere between two calls. feed() handles strings, escapes, literals and numbers
 * itself and hands the other bytes to structural(), which opens tokens and tracks nesting on
 * stack_. A completed value goes through value_done(), which picks the next state by whether a
 * level is still open. The first failure is final: its offset is kept and later blocks are not
 * examined. finish() comes after the last block, since only then can a top-level number be known
 * to have ended.
 */
#include "pipeline/json_grammar.h"

#include <cstring>

namespace vz::pipeline {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The first byte from `i` on that ends a run of string text (a quote, a backslash or a control
// byte), or `n`. Eight bytes at a time: a word's high bits mark a zero byte (after XOR with the
// quote or the backslash) or a byte below 0x20.
std::size_t string_run_end(const char* d, std::size_t i, std::size_t n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, d + i, 8);
    const std::uint64_t quote = w ^ (kOnes * '"'), slash = w ^ (kOnes * '\\');
    // A quote byte becomes 0x22 ^ 0x22 = 0, and 0 - 1 = 0xFF sets its high bit; 0x1F - 0x20 does
    // the same for a control byte. The ~ terms drop bytes of 0x80 and up, so UTF-8 text does not
    // stop the run. A borrow can mark a byte next to a real hit, so the word only tells that a hit
    // exists, and the loop below finds its place.
    const std::uint64_t hit = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
    if (hit & kHigh) break;
    i += 8;
  }
  while (i < n) {
    // Unsigned, because where char is signed a byte of 0x80 or more would be negative and pass for
    // a control byte.
    const auto b = static_cast<unsigned char>(d[i]);
    if (b == '"' || b == '\\' || b < 0x20) break;
    ++i;
  }
  return i;
}

}  // namespace

void JsonGrammarCheck::feed(std::string_view block) {
  // Offsets count from the start of the input, not of the block: after a first block of 10 bytes,
  // a failure at index 2 of the second is reported as 12.
  const std::uint64_t base = offset_;
  offset_ += block.size();
  const std::size_t n = block.size();
  std::size_t i = 0;
  const auto fail_at = [&](std::size_t at) {
    state_ = State::Failed;
    failed_at_ = base + at;
  };
  while (i < n) {
    const char c = block[i];
    switch (state_) {
      case State::Failed:
        return;
      case State::String: {
        // The run up to the next quote, backslash or control byte.
        const std::size_t j = string_run_end(block.data(), i, n);
        i = j;
        // Leaves the switch with i == n, so the loop ends and the string goes on in the next
        // block.
        if (j == n) break;
        if (block[j] == '"') {
          if (string_is_key_) state_ = State::Colon;
          else value_done();
        } else if (block[j] == '\\') {
          state_ = State::Escape;
        } else {
          fail_at(j);  // a control byte
          return;
        }
        ++i;
        break;
      }
      case State::Escape:
        switch (c) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            state_ = State::String;
            break;
          case 'u':
            state_ = State::Hex;
            hex_left_ = 4;
            break;
          default:
            fail_at(i);
            return;
        }
        ++i;
        break;
      case State::Hex:
        if (!is_hex(c)) {
          fail_at(i);
          return;
        }
        if (--hex_left_ == 0) state_ = State::String;
        ++i;
        break;
      case State::Literal:
        // Only the letters after the first are matched here, one per pass, so "tr" and "ue" in two
        // blocks still read as true.
        if (c != literal_rest_.front()) {
          fail_at(i);
          return;
        }
        literal_rest_.remove_prefix(1);
        if (literal_rest_.empty()) value_done();
        ++i;
        break;
      case State::Number:
        if (number_byte(c)) {
          ++i;
          break;
        }
        // The number may end only after a complete part: "-", "1." and "1e+" fail at the byte that
        // follows them.
        if (num_ != Num::Zero && num_ != Num::Int && num_ != Num::Frac && num_ != Num::Exp) {
          fail_at(i);
          return;
        }
        // i stays put: in "[12]" the "]" ends the number and is then read again as the array's
        // close. In "01" the "1" is read again in Done and fails at offset 1.
        value_done();  // the byte after the number is read in the new state
        break;
      default:
        // A byte order mark may open the input.
        if (state_ == State::Start && bom_ < 3 && base + i == bom_ && c == "\xEF\xBB\xBF"[bom_]) {
          ++bom_;
          ++i;
          break;
        }
        // A mark once begun must be completed; this test comes first because structural() would
        // let white space through in the middle of it.
        if ((bom_ > 0 && bom_ < 3) || !structural(c)) {
          fail_at(i);
          return;
        }
        ++i;
        break;
    }
  }
}

std::optional<std::uint64_t> JsonGrammarCheck::finish() {
  if (state_ == State::Failed) return failed_at_;
  // A number has no closing byte of its own, so at top level the end of input completes it. Inside
  // an array or object the input is cut short whatever the number's state, as in "[1".
  if (state_ == State::Number && stack_.empty() &&
      (num_ == Num::Zero || num_ == Num::Int || num_ == Num::Frac || num_ == Num::Exp)) {
    state_ = State::Done;
  }
  if (state_ == State::Done) return std::nullopt;
  return offset_;
}

bool JsonGrammarCheck::structural(char c) {
  if (is_space(c)) return true;
  switch (state_) {
    case State::ValueOrClose:
      // A close is accepted only directly after "[". After a comma the state is Value, so "[1,]"
      // fails at the "]"; Key does the same for "{" and "}".
      if (c == ']') {
        stack_.pop_back();
        value_done();
        return true;
      }
      [[fallthrough]];
    case State::Start:
    case State::Value:
      switch (c) {
        case '{':
          stack_.push_back('{');
          state_ = State::KeyOrClose;
          return true;
        case '[':
          stack_.push_back('[');
          state_ = State::ValueOrClose;
          return true;
        case '"':
          string_is_key_ = false;
          state_ = State::String;
          return true;
        // The view points to a string literal, which lives as long as the program, so it stays
        // valid between blocks.
        case 't': literal_rest_ = "rue"; break;
        case 'f': literal_rest_ = "alse"; break;
        case 'n': literal_rest_ = "ull"; break;
        case '-': num_ = Num::Minus; state_ = State::Number; return true;
        case '0': num_ = Num::Zero; state_ = State::Number; return true;
        default:
          if (!is_digit(c)) return false;
          num_ = Num::Int;
          state_ = State::Number;
          return true;
      }
      state_ = State::Literal;
      return true;
    case State::KeyOrClose:
      if (c == '}') {
        stack_.pop_back();
        value_done();
        return true;
      }
      [[fallthrough]];
    case State::Key:
      if (c != '"') return false;
      string_is_key_ = true;
      state_ = State::String;
      return true;
    case State::Colon:
      if (c != ':') return false;
      state_ = State::Value;
      return true;
    case State::CommaOrClose: {
      // back() needs an open level, which holds here because value_done() chooses CommaOrClose
      // only when stack_ is not empty.
      const bool object = stack_.back() == '{';
      if (c == ',') {
        state_ = object ? State::Key : State::Value;
        return true;
      }
      if (c != (object ? '}' : ']')) return false;
      stack_.pop_back();
      value_done();
      return true;
    }
    default:  // Done: only white space may follow the value
      return false;
  }
}

bool JsonGrammarCheck::number_byte(char c) {
  const bool digit = is_digit(c);
  switch (num_) {
    case Num::Minus:
      if (!digit) return false;
      num_ = c == '0' ? Num::Zero : Num::Int;
      return true;
    case Num::Zero:
    case Num::Int:
      // A digit after a leading zero matches none of the branches and ends the number.
      if (digit && num_ == Num::Int) return true;
      if (c == '.') num_ = Num::Dot;
      else if (c == 'e' || c == 'E') num_ = Num::E;
      else return false;
      return true;
    case Num::Dot:
      if (!digit) return false;
      num_ = Num::Frac;
      return true;
    case Num::Frac:
      if (digit) return true;
      if (c != 'e' && c != 'E') return false;
      num_ = Num::E;
      return true;
    case Num::E:
      if (c == '+' || c == '-') {
        num_ = Num::ESign;
        return true;
      }
      [[fallthrough]];
    case Num::ESign:
      if (!digit) return false;
      num_ = Num::Exp;
      return true;
    case Num::Exp:
      return digit;
  }
  return false;
}

}  // namespace vz::pipeline
