#include "pipeline/escape_decoder.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/runtime.h"
#include "common/utf8.h"
#include "pipeline/text_normalizer.h"

namespace vz::pipeline {
namespace {

using utf8::has_byte;
using utf8::kHighs;
using utf8::load_word;

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `len` ASCII bytes (2 or 4) as an unsigned hexadecimal number; a leading '+' is taken
// as a sign. Returns -1 when they do not read as one.
long read_hex(const unsigned char* s, std::size_t len) {
  std::size_t k = s[0] == '+' ? 1 : 0;
  long value = 0;
  for (; k < len; ++k) {
    const int d = hex_digit(s[k]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

// One escape pass, writing the pass's byte string (after the byte re-reading of U+0000..U+00FF)
// into `out`.
//
// On valid input the pass re-reads its single bytes as UTF-8 as it goes: only runs of them can
// form sequences or errors of their own, since everything else it writes is ASCII or whole
// characters copied from the input, which never begin with a continuation byte. Each run is
// decoded (one U+FFFD per maximal invalid subpart) when the next other byte is written, so the
// output is valid UTF-8 without a second pass over a copy. On invalid input, whose bytes may join
// the runs, the caller re-reads the output.
class EscapePass {
 public:
  // `valid`: the input is known to be valid UTF-8, so only backslashes and the lead bytes
  // C2 and C3 (of U+0080..U+00FF) need attention.
  EscapePass(std::string_view in, std::string& out, bool valid)
      : p_(reinterpret_cast<const unsigned char*>(in.data())), n_(in.size()), out_(out), valid_(valid) {}

  // Returns false when the pass leaves the text as it is. Otherwise `out` holds the bytes and
  // high_bytes() tells whether single bytes >= 0x80 went in unread (so they must be re-read as
  // UTF-8): never on valid input.
  bool run() {
    out_.clear();
    // On valid input the output is at most half as long again (a character of U+0080..U+00FF
    // becomes U+FFFD): it never moves while it is written, which for a long text would be a long
    // copy with no stop point in it.
    out_.reserve(valid_ ? n_ + n_ / 2 : n_);
    std::size_t i = 0;
    runtime::StopPoints stops;  // a long text may stop as it goes
    while (i < n_) {
      stops.at(i);
      const std::size_t j = scan(i);
      put(std::string_view(reinterpret_cast<const char*>(p_ + i), j - i));
      if (j == n_) break;
      i = p_[j] == '\\' ? escape(j) : j + emit_char(j);
    }
    end_run();
    return touched_;
  }

  bool high_bytes() const { return high_; }

  // On valid input: whether the output holds a backslash or a character of U+0080..U+00FF, so
  // that another pass may change it. The runs copied as they are hold neither.
  bool may_touch_again() const { return again_; }

 private:
  // First index at or after i holding a byte that needs attention.
  std::size_t scan(std::size_t i) const {
    if (valid_) {
      while (i + 16 <= n_) {
        const utf8::V16 v = utf8::load16(p_ + i);
        const int lane = utf8::first_lane((v == '\\') | ((v & 0xFE) == 0xC2));
        if (lane < 16) return i + static_cast<std::size_t>(lane);
        i += 16;
      }
      while (i < n_ && p_[i] != '\\' && (p_[i] & 0xFE) != 0xC2) ++i;
      return i;
    }
    while (i + 8 <= n_) {
      const uint64_t w = load_word(p_ + i);
      if ((w & kHighs) | has_byte(w, '\\')) break;
      i += 8;
    }
    while (i < n_ && p_[i] < 0x80 && p_[i] != '\\') ++i;
    return i;
  }

  // Appends bytes other than a single re-read byte, ending the run of those before them.
  void put(std::string_view bytes) {
    if (bytes.empty()) return;
    end_run();
    out_.append(bytes);
  }
  // The same for bytes that are not a run of the input: they may hold a backslash.
  void put_made(std::string_view bytes) {
    if (bytes.find('\\') != std::string_view::npos) again_ = true;
    put(bytes);
  }
  void put_made(char c) { put_made(std::string_view(&c, 1)); }

  // Appends a single byte >= 0x80 that the re-reading takes as UTF-8.
  void put_single(unsigned char b) {
    if (!valid_) {
      out_.push_back(static_cast<char>(b));
      high_ = true;
      return;
    }
    if (run_start_ == kNoRun) run_start_ = out_.size();
    out_.push_back(static_cast<char>(b));
  }

  // Re-reads the run of single bytes at the end of the output.
  void end_run() {
    if (run_start_ == kNoRun) return;
    const std::string_view run = std::string_view(out_).substr(run_start_);
    if (!utf8::is_valid(run)) {
      std::string decoded;
      utf8::decode_lossy(run, decoded);
      out_.resize(run_start_);
      out_.append(decoded);
    }
    for (std::size_t k = run_start_; k < out_.size() && !again_; ++k) {
      if ((static_cast<unsigned char>(out_[k]) & 0xFE) == 0xC2) again_ = true;
    }
    run_start_ = kNoRun;
  }

  // Appends the character at i as the byte re-reading sees it; returns its byte length.
  std::size_t emit_char(std::size_t i) {
    char32_t cp;
    const int len = utf8::decode(p_ + i, p_ + n_, cp);
    if (len < 0) {  // not UTF-8: the bytes go through as they are and come out as U+FFFD
      out_.append(reinterpret_cast<const char*>(p_ + i), static_cast<std::size_t>(-len));
      high_ = touched_ = true;
      return static_cast<std::size_t>(-len);
    }
    if (len == 2 && cp <= 0xFF) {
      put_single(static_cast<unsigned char>(cp));
      touched_ = true;
    } else {
      put_made(std::string_view(reinterpret_cast<const char*>(p_ + i), static_cast<std::size_t>(len)));
    }
    return static_cast<std::size_t>(len);
  }

  void emit_value(char32_t cp) {
    if (cp >= 0x80 && cp <= 0xFF) {
      put_single(static_cast<unsigned char>(cp));
    } else if (cp < 0x80) {
      put_made(static_cast<char>(cp));
    } else {
      std::string encoded;  // at most four bytes: no allocation
      utf8::append(encoded, cp);
      put(encoded);
    }
    touched_ = true;
  }

  // Decodes the escape whose backslash is at j; returns the index behind what it consumed.
  std::size_t escape(std::size_t j) {
    if (j + 1 == n_) {
      put_made('\\');
      return n_;
    }
    const unsigned char c = p_[j + 1];
    switch (c) {
      case '"':
      case '/':
      case '\\':
        emit_value(c);
        return j + 2;
      case 'b': emit_value(0x08); return j + 2;
      case 'f': emit_value(0x0C); return j + 2;
      case 'n': emit_value(0x0A); return j + 2;
      case 'r': emit_value(0x0D); return j + 2;
      case 't': emit_value(0x09); return j + 2;
      case 'u':
      case 'x': return numeric_escape(j, c == 'u' ? 4 : 2);
      default:
        // The backslash stays; the character after it is read again by the main loop. Before an
        // ASCII byte (not one of the escapes above) the next pass meets the same backslash before
        // the same byte and keeps both again: that backslash alone gives no reason for another.
        if (c < 0x80) {
          put(std::string_view("\\", 1));
        } else {
          put_made('\\');
        }
        return j + 1;
    }
  }

  // \uXXXX (digits 4) or \xXX (digits 2) at j.
  std::size_t numeric_escape(std::size_t j, std::size_t digits) {
    const std::size_t start = j + 2;
    std::size_t end = start;
    std::size_t taken = 0;
    while (taken < digits && end < n_) {
      char32_t cp;
      const int len = utf8::decode(p_ + end, p_ + n_, cp);
      end += static_cast<std::size_t>(len < 0 ? -len : len);
      ++taken;
    }
    if (taken == digits && end - start == digits) {
      const long value = read_hex(p_ + start, digits);
      if (value >= 0 && !(value >= 0xD800 && value <= 0xDFFF)) {
        emit_value(static_cast<char32_t>(value));
        return end;
      }
    }
    put_made(std::string_view(reinterpret_cast<const char*>(p_ + j), 2));
    for (std::size_t k = start; k < end;) k += emit_char(k);
    return end;
  }

  static constexpr std::size_t kNoRun = static_cast<std::size_t>(-1);

  const unsigned char* p_;
  std::size_t n_;
  std::string& out_;
  bool valid_;
  bool touched_ = false;
  bool high_ = false;
  bool again_ = false;
  std::size_t run_start_ = kNoRun;  // where the run of single bytes being written began
};

// Whether an escape pass may change `text`: only a backslash, or (valid UTF-8) a character of
// U+0080..U+00FF, or (otherwise) any byte >= 0x80 can. A pass that cannot is not run, which saves
// it the copy of the text.
bool pass_may_touch(std::string_view text, bool valid) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const utf8::V16 v = utf8::load16(p + i);
    if (utf8::any(valid ? (v == '\\') | ((v & 0xFE) == 0xC2) : (v == '\\') | (v >= 0x80))) return true;
  }
  for (; i < n; ++i) {
    if (p[i] == '\\' || (valid ? (p[i] & 0xFE) == 0xC2 : p[i] >= 0x80)) return true;
  }
  return false;
}

}  // namespace

bool decode_all_escapes_into(std::string_view text, std::string& out) {
  return text_steps::decode_all_escapes_into(text, out, utf8::is_valid(text));
}

bool text_steps::decode_all_escapes_into(std::string_view text, std::string& out, bool valid, std::string* spare) {
  // The passes write into the buffers of `out` and `spare` by turns, so that a caller that keeps
  // them for text after text allocates nothing once they are large enough.
  std::string a;
  std::string b;
  a.swap(out);
  if (spare != nullptr) b.swap(*spare);
  std::string* next = &a;     // the pass's result
  std::string* current = &b;  // the current text once a pass changed it
  std::string_view view = text;
  // Every pass's result is valid UTF-8; only the input may not be.
  int pass = 0;
  bool known_untouchable = false;  // the last pass tells that another would change nothing
  for (; pass < kEscapePassLimit; ++pass) {
    if (known_untouchable) break;
    runtime::stop_point();  // between the passes over a long text, which each take a while
    if (!pass_may_touch(view, valid)) break;
    EscapePass escape_pass(view, *next, valid);
    const bool touched = escape_pass.run();
    runtime::stop_point();
    known_untouchable = valid && !escape_pass.may_touch_again();
    valid = true;
    if (touched && escape_pass.high_bytes()) {
      const std::size_t bad = utf8::valid_prefix(*next);
      if (bad != next->size()) {
        std::string scratch;
        utf8::decode_lossy(*next, scratch, bad);
        next->swap(scratch);
      }
    }
    if (!touched || *next == view) break;
    VZ_DEBUG(kTextNormalizerTarget, "decode_all_escapes iteration {}: {} -> {} chars", pass, view.size(),
             next->size());
    std::swap(next, current);
    view = *current;
  }
  const bool changed = view.data() != text.data();  // else no pass changed the text
  if (!changed) current = next;  // the two buffers go back where they came from, emptied
  out.swap(*current);
  if (!changed) out.clear();
  if (spare != nullptr) spare->swap(current == &a ? b : a);
  return changed;
}

std::string decode_all_escapes(std::string_view text) {
  std::string out;
  if (!decode_all_escapes_into(text, out)) out.assign(text);
  return out;
}

}  // namespace vz::pipeline
