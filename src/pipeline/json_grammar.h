// Whether text that arrives in blocks is one JSON document by the grammar: one value, with only
// white space (space, tab, line feed, carriage return) around it, after an optional UTF-8 byte
// order mark. The tolerant JSON processor reads
// anything; this says whether what it read had the shape it took it for. Each byte is read once,
// string contents in runs; one byte is kept per open array or object. Strings are not checked to
// be UTF-8, and numbers are not converted (a grammatical number too large for a double passes).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vz::pipeline {

class JsonGrammarCheck {
 public:
  void feed(std::string_view block);
  // At the end of the input: nothing when it was one document, else the offset of the byte at
  // which it stopped being one (the input's length when it was cut short, or held no value).
  std::optional<std::uint64_t> finish();
  // Whether everything fed so far was white space (or a byte order mark).
  bool blank() const { return state_ == State::Start && (bom_ == 0 || bom_ == 3); }

 private:
  enum class State : std::uint8_t {
    Start,          // before the value
    Value,          // a value must come (after ':' or ',' in an array)
    ValueOrClose,   // after '['
    KeyOrClose,     // after '{'
    Key,            // after ',' in an object
    Colon,          // after a key
    CommaOrClose,   // after a value inside an array or object
    Done,           // after the top-level value
    String,         // inside a string (value or key)
    Escape,         // after a backslash in a string
    Hex,            // inside the four digits of \u
    Literal,        // inside true, false or null
    Number,         // inside a number (see num_)
    Failed,
  };
  // Where a number stands: after these parts.
  enum class Num : std::uint8_t { Minus, Zero, Int, Dot, Frac, E, ESign, Exp };

  // Handles one byte outside a string, literal or number; false when it breaks the grammar.
  bool structural(char c);
  // After a complete value: what may follow it.
  void value_done() { state_ = stack_.empty() ? State::Done : State::CommaOrClose; }
  bool number_byte(char c);  // false: the number ended before c

  State state_ = State::Start;
  bool string_is_key_ = false;
  int hex_left_ = 0;
  std::string_view literal_rest_;
  Num num_ = Num::Minus;
  std::uint64_t bom_ = 0;  // bytes of a byte order mark read at the start
  std::vector<char> stack_;  // '{' or '[' per open level
  std::uint64_t offset_ = 0;  // bytes fed
  std::uint64_t failed_at_ = 0;
};

}  // namespace vz::pipeline
