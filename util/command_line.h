// The command-line rules that the programs share: an option as "--name=value" or
// "--name value" and comma-separated lists (the service and the collector), and whole numbers
// within bounds (the CLI's counts too).
#ifndef ZELVO_UTIL_COMMAND_LINE_H_
#define ZELVO_UTIL_COMMAND_LINE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Zelvo {
namespace Analytics {
namespace Util {

// A whole decimal number, digits only (no sign, no spaces), from min to max (0 <= min <= max).
// False, and *out untouched, for anything else; a number past max is refused before it could
// overflow, however many digits it has.
inline bool ParseWholeNumber(std::string_view text, long long min, long long max,
                             long long* out) noexcept {
  if (text.empty()) return false;
  long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const int digit = c - '0';
    if (n > (max - digit) / 10) return false;
    n = n * 10 + digit;
  }
  if (n < min || n > max) return false;
  *out = n;
  return true;
}

// The items of a comma-separated list ("a,b,c"); no items at all when the list is empty or
// any item is ("a,,b", "a,", ",a"): a list with a hole is refused, not read as a shorter one.
inline std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> items;
  for (;;) {
    const auto comma = text.find(',');
    if (comma == 0 || text.empty()) return {};
    items.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return items;
    text = text.substr(comma + 1);
  }
}

// Reads argv[1..argc-1] one word at a time. A word that begins with "--" and holds '=' is an
// option with its value ("--name=value"); otherwise an option that takes a value takes the next
// word ("--name value").
class OptionReader {
 public:
  OptionReader(int argc, const char* const* argv) noexcept : argc_(argc), argv_(argv) {}

  // Moves to the next word; false when there is none.
  bool Next() {
    if (++last_ >= argc_) return false;
    word_ = last_;
    name_ = argv_[word_];
    value_.reset();
    if (name_.size() > 2 && name_.substr(0, 2) == "--") {
      const auto eq = name_.find('=');
      if (eq != std::string_view::npos) {
        value_ = name_.substr(eq + 1);
        name_ = name_.substr(0, eq);
      }
    }
    return true;
  }

  // The word, without its "=value".
  std::string_view Name() const noexcept { return name_; }
  // Whether the word carried a value after '='.
  bool HasValue() const noexcept { return value_.has_value(); }

  // The option's value: the one after '=', else the next word, which is then used up. False
  // and "NAME needs a value" in *error when there is neither.
  bool TakeValue(std::string_view* value, std::string* error) {
    if (!value_) {
      if (last_ + 1 >= argc_) {
        *error = std::string(name_) + " needs a value";
        return false;
      }
      value_ = std::string_view(argv_[++last_]);
    }
    *value = *value_;
    return true;
  }

  // The option's value as a whole number from min to max (ParseWholeNumber). False and
  // "NAME needs a value" or "NAME: expected a number from MIN to MAX" in *error otherwise.
  bool TakeWholeNumber(long long min, long long max, long long* out, std::string* error) {
    std::string_view value;
    if (!TakeValue(&value, error)) return false;
    if (ParseWholeNumber(value, min, max, out)) return true;
    *error = std::string(name_) + ": expected a number from " + std::to_string(min) + " to " +
             std::to_string(max);
    return false;
  }
  // The error for a word that is no option: "unknown argument 'WORD'", the word as given.
  std::string Unknown() const { return "unknown argument '" + std::string(argv_[word_]) + "'"; }

 private:
  int argc_;
  const char* const* argv_;
  int word_ = 0;  // the index of the current word
  int last_ = 0;  // the last index used up: the word, or the value that followed it
  std::string_view name_;
  std::optional<std::string_view> value_;
};

}  // namespace Util
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_UTIL_COMMAND_LINE_H_
