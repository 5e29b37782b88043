#include "common/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <type_traits>

#include "common/runtime.h"

namespace vz {
namespace {

// The parser's message without the outside text it quotes: the token it stopped at ("; last
// read: '...'", a password cut off mid-string, say) and a number too large ("parsing '...'").
// Where it stopped (line and column) and why stay.
std::string without_quoted_input(std::string message) {
  for (std::string_view marker : {std::string_view("; last read: '"), std::string_view(" parsing '")}) {
    if (const size_t at = message.find(marker); at != std::string::npos) message.erase(at);
  }
  return message;
}

// Depth of the deepest array or object of a JSON text (strings skipped), stopping early past
// `limit`. Up to the first syntax error this is the nesting the parser sees. With `stopping` the
// scan reaches an interruption point (runtime::stop_point) after every runtime::kStopStep bytes.
int bracket_depth(std::string_view text, int limit, bool stopping) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // One block at a time (an escape may carry `i` one byte past its end).
    for (const size_t to = std::min(n, i + runtime::kStopStep); i < to; ++i) {
      const char c = text[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
      } else if (c == ']' || c == '}') {
        --depth;
      }
    }
    if (stopping && i < n) runtime::stop_point();
  }
  return deepest;
}

// A position in a text that reaches an interruption point (runtime::stop_point) each time it has
// moved on runtime::kStopStep bytes: the parser reads through it one byte at a time.
class StoppingCursor {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  explicit StoppingCursor(const char* p) : p_(p) {}
  reference operator*() const { return *p_; }
  StoppingCursor& operator++() {
    ++p_;
    if (--left_ == 0) {
      left_ = runtime::kStopStep;
      runtime::stop_point();
    }
    return *this;
  }
  StoppingCursor operator++(int) {
    StoppingCursor before = *this;
    ++*this;
    return before;
  }
  bool operator==(const StoppingCursor& other) const { return p_ == other.p_; }

 private:
  const char* p_;
  std::size_t left_ = runtime::kStopStep;
};

template <class Cursor>
tl::expected<nlohmann::json, std::string> parse_json_from(std::string_view text, Cursor begin, Cursor end) {
  // Most texts are far from the limit: a linear scan shows it, and the plain parse (ten times
  // faster than one with a callback per value) gives the same value or the same error. The scan
  // stops as the parse does.
  constexpr bool kStopping = std::is_same_v<Cursor, StoppingCursor>;
  if (bracket_depth(text, kMaxJsonDepth, kStopping) <= kMaxJsonDepth) {
    try {
      return nlohmann::json::parse(begin, end);
    } catch (const nlohmann::json::exception& e) {
      return tl::unexpected(without_quoted_input(e.what()));
    }
  }
  struct TooDeep {};
  try {
    auto limit = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > kMaxJsonDepth) throw TooDeep{};
      return true;
    };
    return nlohmann::json::parse(begin, end, limit);
  } catch (const TooDeep&) {
    return tl::unexpected(fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(without_quoted_input(e.what()));
  }
}

}  // namespace

tl::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
  return parse_json_from(text, text.begin(), text.end());
}

tl::expected<nlohmann::json, std::string> parse_json_stopping(std::string_view text) {
  return parse_json_from(text, StoppingCursor(text.data()), StoppingCursor(text.data() + text.size()));
}

namespace {

using nlohmann::json;
using DomBuilder = nlohmann::detail::json_sax_dom_parser<json>;

// The events of nlohmann's parser, routed by the plan. Parts that are built go through the
// library's own DOM builder, so a built value is exactly what a whole parse would give.
class StreamedReader {
 public:
  StreamedReader(const JsonStreamPlan& plan, StreamedJson& result) : plan_(plan), result_(result) {}

  const std::string& error() const { return error_; }

  bool null() { return scalar([](DomBuilder& b) { return b.null(); }); }
  bool boolean(bool v) { return scalar([v](DomBuilder& b) { return b.boolean(v); }); }
  bool number_integer(json::number_integer_t v) { return scalar([v](DomBuilder& b) { return b.number_integer(v); }); }
  bool number_unsigned(json::number_unsigned_t v) {
    return scalar([v](DomBuilder& b) { return b.number_unsigned(v); });
  }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    return scalar([v, &s](DomBuilder& b) { return b.number_float(v, s); });
  }
  bool string(json::string_t& v) { return scalar([&v](DomBuilder& b) { return b.string(v); }); }
  bool binary(json::binary_t& v) { return scalar([&v](DomBuilder& b) { return b.binary(v); }); }

  bool start_object(std::size_t len) {
    return open([len](DomBuilder& b) { return b.start_object(len); }, true);
  }
  bool start_array(std::size_t len) {
    return open([len](DomBuilder& b) { return b.start_array(len); }, false);
  }
  bool end_object() { return close([](DomBuilder& b) { return b.end_object(); }); }
  bool end_array() { return close([](DomBuilder& b) { return b.end_array(); }); }

  bool key(json::string_t& k) {
    if (!within_limit(depth_)) return false;
    if (builder_) return builder_->key(k);
    if (depth_ == 1 && result_.is_object) {
      member_ = k;
      if (listed(plan_.streamed, k)) {
        mode_ = Mode::Stream;
        result_.kept.erase(k);
        if (plan_.on_restart) plan_.on_restart(member_);
      } else {
        mode_ = listed(plan_.kept, k) ? Mode::Keep : Mode::Skip;
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

 private:
  enum class Mode { Skip, Keep, Stream };
  enum class Target { Member, Entry };

  static bool listed(const std::vector<std::string_view>& names, std::string_view name) {
    for (std::string_view n : names) {
      if (n == name) return true;
    }
    return false;
  }

  // What parse_json's limit allows: no event deeper than kMaxJsonDepth.
  bool within_limit(std::size_t event_depth) {
    if (event_depth <= static_cast<std::size_t>(kMaxJsonDepth)) return true;
    error_ = fmt::format("nesting deeper than {} levels", kMaxJsonDepth);
    return false;
  }

  // Where a value that begins at the current depth goes, if anywhere.
  std::optional<Target> target_here() const {
    if (depth_ == 1 && result_.is_object && mode_ != Mode::Skip) return Target::Member;
    if (depth_ == 2 && in_streamed_array_) return Target::Entry;
    return std::nullopt;
  }

  void deliver(Target target, json&& value) {
    if (target == Target::Member) {
      result_.kept[member_] = std::move(value);
    } else if (plan_.on_entry) {
      plan_.on_entry(member_, std::move(value));
    }
  }

  template <class Event>
  bool scalar(Event event) {
    if (!within_limit(depth_)) return false;
    if (builder_) return event(*builder_);
    if (auto target = target_here()) {
      json value;
      DomBuilder one(value);
      event(one);
      deliver(*target, std::move(value));
    }
    return true;
  }

  template <class Event>
  bool open(Event event, bool is_object) {
    if (!within_limit(depth_)) return false;
    if (!builder_) {
      if (depth_ == 0) {
        result_.is_object = is_object;
      } else if (auto target = target_here()) {
        if (*target == Target::Member && mode_ == Mode::Stream && !is_object) {
          in_streamed_array_ = true;
        } else {
          built_ = json();
          builder_.emplace(built_);
          built_target_ = *target;
          builder_depth_ = 0;
        }
      }
    }
    ++depth_;
    if (builder_) {
      ++builder_depth_;
      return event(*builder_);
    }
    return true;
  }

  template <class Event>
  bool close(Event event) {
    if (!within_limit(depth_ - 1)) return false;
    --depth_;
    if (builder_) {
      if (!event(*builder_)) return false;
      if (--builder_depth_ == 0) {
        builder_.reset();
        deliver(built_target_, std::move(built_));
        built_ = json();
      }
      return true;
    }
    if (depth_ == 1) in_streamed_array_ = false;
    return true;
  }

  const JsonStreamPlan& plan_;
  StreamedJson& result_;
  std::string error_;
  std::size_t depth_ = 0;  // open arrays and objects
  std::string member_;     // the top-level member being read
  Mode mode_ = Mode::Skip;
  bool in_streamed_array_ = false;
  json built_;
  std::optional<DomBuilder> builder_;
  Target built_target_ = Target::Member;
  std::size_t builder_depth_ = 0;
};

}  // namespace

tl::expected<StreamedJson, std::string> read_json_streamed(std::string_view text, const JsonStreamPlan& plan) {
  StreamedJson result;
  StreamedReader reader(plan, result);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const json::exception& e) {
    return tl::unexpected(without_quoted_input(e.what()));
  }
  if (!ok) return tl::unexpected(without_quoted_input(reader.error()));
  return result;
}

std::string json_double_text(double d) {
  if (!std::isfinite(d)) return "null";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  const int exp10 = std::stoi(std::string(sci.substr(e + 1)));
  const int len = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits before the decimal point
  if (point >= len && point <= 16) {
    out += digits + std::string(static_cast<std::size_t>(point - len), '0') + ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else {
    out += digits.substr(0, 1);
    if (len > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(point - 1);
  }
  return out;
}


}  // namespace vz
