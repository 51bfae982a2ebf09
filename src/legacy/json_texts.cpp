/*
 * Checks a JSON document in one forward pass over its bytes and hands each string value, decoded,
 * to a callback. A loop with its own stack of open brackets replaces recursion, so deep nesting
 * costs heap memory and not call stack. Helpers for names, strings, numbers and literals share one
 * read position, advance it past what they accept, and return an error that stops the walk.
 * Because texts are delivered as they are met, a document refused near its end has already had its
 * earlier texts visited.
 */
#include "legacy/json_texts.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/text.hpp"

namespace vlm {
namespace {

// Good for one run only, since the position is never reset. It keeps a view of the input and a
// reference to the callback, so both must outlive it.
class Scanner {
 public:
  Scanner(std::string_view s, const std::function<void(std::string_view)>& visit) : s_(s), visit_(visit) {}

  // The outer loop reads one value, the inner loop what may follow it. For {"a":[1,"x"]} it pushes
  // '{', takes the name and colon, pushes '[', reads 1, passes the comma, visits x, then pops
  // twice and ends with an empty stack.
  Result<> run() {
    // Containers still open: '{' or '['. A value is expected after "[", ",", ":" and at start.
    std::vector<char> open;
    skipSpace();
    for (;;) {
      // One value.
      if (pos_ >= s_.size()) return error("unexpected end of input");
      char c = s_[pos_];
      // Turns false only when a non-empty container was opened; its first value must then be read
      // before a comma or bracket is acceptable.
      bool scalarDone = true;
      if (c == '{' || c == '[') {
        ++pos_;
        skipSpace();
        char close = c == '{' ? '}' : ']';
        // The empty form has to be recognised here, because the value step above accepts no
        // closing bracket. That is also why [1,] is refused: after the comma a value is required.
        if (pos_ < s_.size() && s_[pos_] == close) {
          ++pos_;  // empty container: a complete value
        } else {
          open.push_back(c);
          if (c == '{') {
            if (auto ok = memberName(); !ok) return ok;
          }
          scalarDone = false;
        }
      } else if (c == '"') {
        if (auto ok = string(true); !ok) return ok;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (auto ok = number(); !ok) return ok;
      } else if (!literal("true") && !literal("false") && !literal("null")) {
        return error("unexpected character");
      }
      if (!scalarDone) continue;

      // After a complete value: close containers or move to the next element.
      for (;;) {
        skipSpace();
        // The outermost value is complete, so only white space may remain.
        if (open.empty()) {
          if (pos_ != s_.size()) return error("unexpected content after the document");
          return {};
        }
        if (pos_ >= s_.size()) return error("unexpected end of input");
        char d = s_[pos_];
        // Only the innermost container can be closed, so [1} fails at the brace.
        char close = open.back() == '{' ? '}' : ']';
        if (d == close) {
          ++pos_;
          open.pop_back();
          continue;
        }
        if (d != ',') return error("expected ',' or a closing bracket");
        ++pos_;
        skipSpace();
        if (open.back() == '{') {
          // After a comma inside an object the name and colon are consumed here, which leaves the
          // position on a value as the outer loop expects.
          if (auto ok = memberName(); !ok) return ok;
        }
        break;
      }
    }
  }

 private:
  // The offset counts from 0 and is wherever the scan stands at the time, which for a bad escape
  // is already past the backslash and its letter.
  std::unexpected<Error> error(std::string_view what) const {
    return std::unexpected(Error(fmt::format("invalid JSON at byte {}: {}", pos_, what)));
  }

  void skipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // A member name, its colon and the space before the value.
  Result<> memberName() {
    if (pos_ >= s_.size() || s_[pos_] != '"') return error("expected a member name");
    if (auto ok = string(false); !ok) return ok;
    skipSpace();
    if (pos_ >= s_.size() || s_[pos_] != ':') return error("expected ':'");
    ++pos_;
    skipSpace();
    return {};
  }

  // Moves only on a full match, so the attempts in run() can be chained. In "truex" the word
  // matches and the x is then refused as trailing content.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Leaves the position alone; the caller advances. `out` is meaningful only on true: 00e9 gives
  // 14 * 16 + 9 = 233.
  bool readHex4(size_t at, unsigned& out) const {
    if (at + 4 > s_.size()) return false;
    out = 0;
    for (size_t k = 0; k < 4; ++k) {
      int h = hex(s_[at + k]);
      if (h < 0) return false;
      out = out * 16 + unsigned(h);
    }
    return true;
  }


  // Length of a valid UTF-8 sequence starting at `at` (RFC 3629), or 0.
  size_t utf8Length(size_t at) const {
    // Past the end it yields 0x100, which lies outside every range tested below, so a sequence cut
    // off by the end of input gives 0.
    auto b = [&](size_t k) -> unsigned { return at + k < s_.size() ? static_cast<unsigned char>(s_[at + k]) : 0x100; };
    unsigned c = b(0);
    auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xbf) { return b(k) >= lo && b(k) <= hi; };
    if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
    // The narrowed second byte rejects overlong forms after e0 and f0, surrogates after ed, and
    // code points above U+10FFFF after f4.
    if (c == 0xe0) return cont(1, 0xa0, 0xbf) && cont(2) ? 3 : 0;
    if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
    if (c == 0xf0) return cont(1, 0x90, 0xbf) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xf1 && c <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  // A text starting at the opening quote; handed to `visit` when `isValue`.
  Result<> string(bool isValue) {
    // Without escapes the result is a view straight into the input. The first escape switches to
    // `buf_`, which then collects the rest of the text.
    ++pos_;
    size_t start = pos_;
    bool escaped = false;
    buf_.clear();
    for (;;) {
      if (pos_ >= s_.size()) return error("unterminated text");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return error("control character in text");
      if (c == '\\') {
        // Copies what was passed over so far, once. For ab\ncd the buffer starts as "ab", then
        // gets the line feed, then c and d.
        if (!escaped) {
          buf_.assign(s_.substr(start, pos_ - start));
          escaped = true;
        }
        if (pos_ + 1 >= s_.size()) return error("unterminated text");
        char e = s_[pos_ + 1];
        pos_ += 2;
        switch (e) {
          case '"': buf_.push_back('"'); break;
          case '\\': buf_.push_back('\\'); break;
          case '/': buf_.push_back('/'); break;
          case 'b': buf_.push_back('\b'); break;
          case 'f': buf_.push_back('\f'); break;
          case 'n': buf_.push_back('\n'); break;
          case 'r': buf_.push_back('\r'); break;
          case 't': buf_.push_back('\t'); break;
          case 'u': {
            unsigned cp;
            if (!readHex4(pos_, cp)) return error("bad \\u escape");
            pos_ += 4;
            // A low half is legal only directly after a high one, and the branch below consumes
            // that pair whole, so meeting one here means it stands alone.
            if (cp >= 0xdc00 && cp <= 0xdfff) return error("lone low surrogate");
            if (cp >= 0xd800 && cp <= 0xdbff) {
              unsigned low;
              if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u' || !readHex4(pos_ + 2, low) ||
                  low < 0xdc00 || low > 0xdfff) {
                return error("unpaired high surrogate");
              }
              pos_ += 6;
              cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            }
            text::appendUTF8(cp, buf_);
            break;
          }
          default:
            return error("bad escape");
        }
        continue;
      }
      size_t len = 1;
      if (c >= 0x80) {
        len = utf8Length(pos_);
        if (len == 0) return error("invalid UTF-8 in text");
      }
      // Nothing is copied before the first escape; the final view covers those bytes.
      if (escaped) buf_.append(s_.substr(pos_, len));
      pos_ += len;
    }
    // The next string reuses `buf_`, so a visitor that wants to keep the text must copy it.
    std::string_view text = escaped ? std::string_view(buf_) : s_.substr(start, pos_ - start);
    ++pos_;
    if (isValue) visit_(text);
    return {};
  }

  // Takes the longest valid number and leaves what follows to run().
  Result<> number() {
    size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) return error("bad number");
    // A leading zero ends the integer part, so 012 stops after the 0 and run() refuses the 1.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    bool plainInteger = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      plainInteger = false;
      ++pos_;
      if (!digit()) return error("bad number");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      plainInteger = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return error("bad number");
      while (digit()) ++pos_;
    }
    // A number too large for a double is refused, as full parsers do; short integers always fit.
    size_t len = pos_ - start;
    if (!plainInteger || len > 18) {
      // from_chars reads the C form whatever the process's locale says. Too small to hold is
      // zero, as full parsers take it; too large is refused (beyond even a long double it is
      // out of range both ways, told apart by the exponent's sign).
      std::string_view token = s_.substr(start, len);
      long double v = 0;
      auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
      (void)end;
      bool tiny = token.find("e-") != std::string_view::npos || token.find("E-") != std::string_view::npos;
      // 1e400 is refused whether it overflows the conversion or merely exceeds a double; 1e-400
      // passes, either as a tiny value or by its negative exponent.
      if (ec == std::errc::result_out_of_range ? !tiny : std::fabs(v) > std::numeric_limits<double>::max()) {
        return error("number out of range");
      }
    }
    return {};
  }

  std::string_view s_;
  const std::function<void(std::string_view)>& visit_;
  // Never passes the end of `s_`, which the substr calls rely on, as they throw beyond it.
  size_t pos_ = 0;
  std::string buf_;
};

}  // namespace

Result<> forEachJsonText(std::string_view document, const std::function<void(std::string_view)>& visit) {
  return Scanner(document, visit).run();
}

}  // namespace vlm
