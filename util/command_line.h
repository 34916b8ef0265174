// The command-line rules that the programs share: an option as "--name=value" or
// "--name value", comma-separated lists of servers, whole numbers within bounds (the CLI's
// counts too), and a program's options read by a table of rules (the service, the gateway
// and the collector).
#ifndef ZELVO_UTIL_COMMAND_LINE_H_
#define ZELVO_UTIL_COMMAND_LINE_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// The servers of a comma-separated list of URLs ("nats://a:4222,nats://b:4222") into *urls.
// False, *urls untouched and "NAME needs one or more server URLs, none of them empty" in
// *error when the list is empty or has an empty member (SplitList); name is the option's.
inline bool ReadUrlList(std::string_view name, std::string_view text,
                        std::vector<std::string>* urls, std::string* error) {
  std::vector<std::string> items = SplitList(text);
  if (items.empty()) {
    *error = std::string(name) + " needs one or more server URLs, none of them empty";
    return false;
  }
  *urls = std::move(items);
  return true;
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

  // For an option that takes no value: false and "NAME takes no value" in *error when the
  // word carried one ("--flag=1").
  bool TakeNoValue(std::string* error) const {
    if (!value_) return true;
    *error = std::string(name_) + " takes no value";
    return false;
  }

  // The option's value as a whole number from min to max (ParseWholeNumber). False and
  // "NAME needs a value" or, unless expected says otherwise ("NAME: EXPECTED"),
  // "NAME: expected a number from MIN to MAX" in *error.
  bool TakeWholeNumber(long long min, long long max, long long* out, std::string* error,
                       const char* expected = nullptr) {
    std::string_view value;
    if (!TakeValue(&value, error)) return false;
    if (ParseWholeNumber(value, min, max, out)) return true;
    *error = std::string(name_) + ": " +
             (expected != nullptr
                  ? std::string(expected)
                  : "expected a number from " + std::to_string(min) + " to " + std::to_string(max));
    return false;
  }

  // The option's value as a list of server URLs (ReadUrlList).
  bool TakeUrlList(std::vector<std::string>* urls, std::string* error) {
    std::string_view value;
    return TakeValue(&value, error) && ReadUrlList(name_, value, urls, error);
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

// How reading a command line ends: run with the options read, show the help or the version
// (and exit), or refuse the command line.
enum class ParseOutcome { kRun, kHelp, kVersion, kError };

// One option of a program's table: its name and how it is read into the program's Options.
template <typename Options>
struct OptionRule {
  std::string_view name;
  // Reads the option, and its value from reader if it takes one, into *options; false and
  // *error when it cannot.
  bool (*read)(OptionReader& reader, Options* options, std::string* error);
};

// Reads argv[1..argc-1] by the table rules, after the options of every program: --help (or
// -h) and --version end the reading with kHelp and kVersion. kError with
// "unknown argument 'WORD'" for a word that no rule names, or with the rule's error; else
// kRun.
template <typename Options, std::size_t N>
ParseOutcome ReadOptions(int argc, const char* const* argv, const OptionRule<Options> (&rules)[N],
                         Options* options, std::string* error) {
  OptionReader reader(argc, argv);
  while (reader.Next()) {
    const std::string_view name = reader.Name();
    if (name == "--help" || name == "-h" || name == "--version") {
      if (!reader.TakeNoValue(error)) return ParseOutcome::kError;
      return name == "--version" ? ParseOutcome::kVersion : ParseOutcome::kHelp;
    }
    const OptionRule<Options>* rule = nullptr;
    for (const OptionRule<Options>& candidate : rules) {
      if (candidate.name != name) continue;
      rule = &candidate;
      break;
    }
    if (rule == nullptr) {
      *error = reader.Unknown();
      return ParseOutcome::kError;
    }
    if (!rule->read(reader, options, error)) return ParseOutcome::kError;
  }
  return ParseOutcome::kRun;
}

// The readers of the usual kinds of option, for the rules' read: each sets the member of
// Options that kMember names (&Options::member).
namespace OptionReaders {

template <typename Member>
struct MemberOf;
template <typename Value, typename Class>
struct MemberOf<Value Class::*> {
  using Options = Class;
};
template <auto kMember>
using OptionsOf = typename MemberOf<decltype(kMember)>::Options;

inline void AssignNumber(long long n, long long* target) { *target = n; }
template <typename T>
void AssignNumber(long long n, T* target) {
  *target = static_cast<T>(n);
}
template <typename Rep, typename Period>
void AssignNumber(long long n, std::chrono::duration<Rep, Period>* target) {
  *target = std::chrono::duration<Rep, Period>(n);
}
template <typename T>
void AssignNumber(long long n, std::optional<T>* target) {
  *target = static_cast<T>(n);
}

// A flag: the member set to true; a value given to it ("--flag=1") is refused.
template <auto kMember>
bool Flag(OptionReader& reader, OptionsOf<kMember>* options, std::string* error) {
  if (!reader.TakeNoValue(error)) return false;
  options->*kMember = true;
  return true;
}

// A text that may be empty.
template <auto kMember>
bool AnyText(OptionReader& reader, OptionsOf<kMember>* options, std::string* error) {
  std::string_view value;
  if (!reader.TakeValue(&value, error)) return false;
  options->*kMember = std::string(value);
  return true;
}

// A text that must not be empty: "NAME needs a non-empty value", or "NAME needs NEEDS".
template <auto kMember, const char* kNeeds = nullptr>
bool Text(OptionReader& reader, OptionsOf<kMember>* options, std::string* error) {
  std::string_view value;
  if (!reader.TakeValue(&value, error)) return false;
  if (value.empty()) {
    *error =
        std::string(reader.Name()) + " needs " + (kNeeds != nullptr ? kNeeds : "a non-empty value");
    return false;
  }
  options->*kMember = std::string(value);
  return true;
}

// A whole number from kMin to kMax (OptionReader::TakeWholeNumber, with its error text or
// "NAME: EXPECTED").
template <auto kMember, long long kMin, long long kMax, const char* kExpected = nullptr>
bool Number(OptionReader& reader, OptionsOf<kMember>* options, std::string* error) {
  long long n = 0;
  if (!reader.TakeWholeNumber(kMin, kMax, &n, error, kExpected)) return false;
  AssignNumber(n, &(options->*kMember));
  return true;
}

// A comma-separated list of server URLs (ReadUrlList).
template <auto kMember>
bool UrlList(OptionReader& reader, OptionsOf<kMember>* options, std::string* error) {
  return reader.TakeUrlList(&(options->*kMember), error);
}

// One of a few words, read by kParse (bool kParse(std::string_view, T*)): else
// "NAME: expected CHOICES, not 'VALUE'".
template <auto kMember, auto kParse, const char* kChoices>
bool Choice(OptionReader& reader, OptionsOf<kMember>* options, std::string* error) {
  std::string_view value;
  if (!reader.TakeValue(&value, error)) return false;
  if (kParse(value, &(options->*kMember))) return true;
  *error =
      std::string(reader.Name()) + ": expected " + kChoices + ", not '" + std::string(value) + "'";
  return false;
}

}  // namespace OptionReaders

}  // namespace Util
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_UTIL_COMMAND_LINE_H_
