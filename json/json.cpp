/*
 * Turns wide JSON text into a tree of JsonValue, JsonArray and JsonObject, and writes such a tree
 * back as compact text. The Parse and TryParse entry points run a JsonParser, which walks the text
 * once, fills a null JsonValue and records its first failure; Parse then throws that failure,
 * while TryParse resets the output and returns false. Writing goes the other way through the
 * mutually recursive Append functions, which add to the end of one output string. Objects keep
 * their members in a vector in insertion order; from kIndexThreshold members on, a hash index of
 * positions speeds up name lookup, and it has to change in step with that vector.
 */
#include "json/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace Zelvo::Analytics::Json {

namespace {

// wchar_t holds a whole code point on Linux and a UTF-16 code unit on Windows.
constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;

// Objects with at least this many members carry a hash index of their names.
constexpr std::size_t kIndexThreshold = 16;

// The cast to unsigned matters where wchar_t is signed: a negative unit becomes a very large
// number, which the range tests below treat as no character instead of as a control character.
inline std::uint32_t Unit(wchar_t c) noexcept { return static_cast<std::uint32_t>(c); }

inline bool IsHighSurrogate(std::uint32_t u) noexcept { return u >= 0xD800 && u <= 0xDBFF; }
inline bool IsLowSurrogate(std::uint32_t u) noexcept { return u >= 0xDC00 && u <= 0xDFFF; }

// The names carry their article because throwWrongKind puts them straight into a sentence, such as
// "JSON value is a number, not a string".
const char* KindName(JsonValueType type) noexcept {
  switch (type) {
    case JsonValueType::Null:
      return "null";
    case JsonValueType::Boolean:
      return "a boolean";
    case JsonValueType::Number:
      return "a number";
    case JsonValueType::String:
      return "a string";
    case JsonValueType::Array:
      return "an array";
    case JsonValueType::Object:
      return "an object";
  }
  return "unknown";
}

// UTF-8 form of a member name for an exception message (shortened, never failing).
std::string MessageText(std::wstring_view text) {
  // The limit counts wide units of the name, not bytes of the result, so the UTF-8 text can be
  // longer than 64 bytes.
  constexpr std::size_t kMaxUnits = 64;
  std::string out;
  std::size_t n = text.size() < kMaxUnits ? text.size() : kMaxUnits;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t u = Unit(text[i]);
    // Joins a UTF-16 pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The test
    // against n, not text.size(), means that a pair cut by the limit counts as unpaired and is
    // replaced below.
    if (kWideIsUtf16 && IsHighSurrogate(u) && i + 1 < n && IsLowSurrogate(Unit(text[i + 1]))) {
      u = 0x10000 + ((u - 0xD800) << 10) + (Unit(text[i + 1]) - 0xDC00);
      ++i;
    }
    // Surrogates and numbers above 0x10FFFF have no UTF-8 form, so U+FFFD stands in for them and
    // the message stays valid UTF-8.
    if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) u = 0xFFFD;
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      // Two bytes hold 5 + 6 bits: U+00E9 becomes C3 A9. The longer forms below follow the same
      // scheme with 6 bits in each later byte.
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else if (u < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (u >> 18)));
      out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  if (text.size() > n) out += "...";
  return out;
}

[[noreturn]] void ThrowMissing(std::wstring_view name) {
  throw JsonException(kJsonMissingMember, "JSON member \"" + MessageText(name) + "\" is missing");
}

constexpr wchar_t kHexDigits[] = L"0123456789abcdef";

void AppendUnitEscape(std::wstring& out, std::uint32_t u) {
  wchar_t buf[6] = {L'\\', L'u', kHexDigits[(u >> 12) & 0xF], kHexDigits[(u >> 8) & 0xF],
                    kHexDigits[(u >> 4) & 0xF], kHexDigits[u & 0xF]};
  out.append(buf, 6);
}

// True for a unit that Stringify writes as it is (no escape, no surrogate handling).
inline bool IsPlainOut(std::uint32_t u) noexcept {
  // Surrogates and everything above them count as not plain, although many of those units are
  // written unchanged; AppendQuoted and the parser's highUnit decide about them one by one.
  return u >= 0x20 && u != '"' && u != '\\' && u < 0xD800;
}

void AppendNumber(std::wstring& out, double d) {
  // JSON has no notation for infinity or NaN, so both are written as null and read back as a null
  // value, not as a number.
  if (!std::isfinite(d)) {
    out.append(L"null", 4);
    return;
  }
  char buf[32];
  char* end;
  // Whole numbers of moderate size take the short way; -0 keeps its sign through to_chars.
  if (d == std::trunc(d) && std::fabs(d) < 1e15 && !(d == 0 && std::signbit(d))) {
    // The bound of 1e15 keeps the cast exact and well inside long long. This way 100000 is written
    // as 100000, where the shortest form that to_chars picks for a double would be 1e+05.
    long long v = static_cast<long long>(d);
    end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  } else {
    // Without a precision argument, to_chars gives the shortest text that reads back as the same
    // double, so 0.1 is written as 0.1 and parsing it again loses nothing.
    end = std::to_chars(buf, buf + sizeof buf, d).ptr;
  }
  std::size_t n = static_cast<std::size_t>(end - buf);
  std::size_t at = out.size();
  out.resize(at + n);
  wchar_t* dst = &out[at];
  // The characters are ASCII digits, signs, a point or an exponent letter, so widening them one by
  // one is a correct conversion.
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<wchar_t>(buf[i]);
}

// Declared ahead because arrays and objects call it for their children while it calls them for
// nested containers; the recursion goes one round deeper per nesting level.
void AppendValue(std::wstring& out, const JsonValue& value);

void AppendArray(std::wstring& out, const JsonArray& array) {
  out.push_back(L'[');
  bool first = true;
  for (const JsonValue& item : array) {
    if (!first) out.push_back(L',');
    first = false;
    AppendValue(out, item);
  }
  out.push_back(L']');
}

void AppendObject(std::wstring& out, const JsonObject& object) {
  out.push_back(L'{');
  bool first = true;
  for (const auto& member : object) {
    if (!first) out.push_back(L',');
    first = false;
    AppendQuoted(out, member.first);
    out.push_back(L':');
    AppendValue(out, member.second);
  }
  out.push_back(L'}');
}

void AppendValue(std::wstring& out, const JsonValue& value) {
  switch (value.ValueType()) {
    case JsonValueType::Null:
      out.append(L"null", 4);
      break;
    case JsonValueType::Boolean:
      if (value.GetBoolean()) {
        out.append(L"true", 4);
      } else {
        out.append(L"false", 5);
      }
      break;
    case JsonValueType::Number:
      AppendNumber(out, value.GetNumber());
      break;
    case JsonValueType::String:
      AppendQuoted(out, value.GetString());
      break;
    case JsonValueType::Array:
      AppendArray(out, value.GetArray());
      break;
    case JsonValueType::Object:
      AppendObject(out, value.GetObject());
      break;
  }
}

// Insertion in rebuildIndex and appendNew and lookup in find must use this same hash, otherwise a
// stored name would be searched for from the wrong slot. The multiplication wraps modulo 2^32 by
// design of FNV.
std::uint32_t HashName(std::wstring_view name) noexcept {
  std::uint32_t h = 2166136261u;
  for (wchar_t c : name) {
    h ^= Unit(c);
    h *= 16777619u;
  }
  return h;
}

}  // namespace

// --- JsonException ------------------------------------------------------------------------

JsonException::JsonException(std::int32_t code, const std::string& message)
    : std::runtime_error(message), code_(code) {}

// --- Parser ------------------------------------------------------------------------------

// Recursive descent over the wide text. Failures are recorded rather than thrown, so
// TryParse costs no exception; the public Parse functions throw from the recorded failure.
class JsonParser {
 public:
  // Keeps pointers into the text and copies nothing, so the text must outlive the parser.
  explicit JsonParser(std::wstring_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // out must be a null value, because parseValue builds strings and containers in its storage
  // without destroying what was there. After false it may hold a partly built tree, which is why
  // the public functions parse into a local value first.
  bool ParseDocument(JsonValue* out) {
    skipSpace();
    if (!parseValue(out, 0)) return false;
    skipSpace();
    if (p_ != end_) return fail("unexpected text after the document");
    return true;
  }

  // Call it after ParseDocument has returned false, since what_ is null until a failure is
  // recorded. For the text [1 2] the message names offset 3, the place where a comma or bracket
  // was expected.
  [[noreturn]] void Throw() const {
    std::string message = "JSON text is invalid at offset " + std::to_string(offset_) + ": " + what_;
    throw JsonException(code_, message);
  }

 private:
  bool fail(const char* what) { return failAt(p_, what); }

  // Returns false in every case, so that callers can record and leave in one statement. The first
  // failure is kept and later ones are ignored, which leaves the report at the innermost place
  // where parsing stopped.
  bool failAt(const wchar_t* at, const char* what, std::int32_t code = kJsonParseError) {
    if (what_ == nullptr) {
      what_ = what;
      code_ = code;
      offset_ = static_cast<std::size_t>(at - begin_);
    }
    return false;
  }

  // Accepts the four white-space characters of the JSON grammar and no others; a no-break space or
  // a byte order mark is then refused as an unexpected character.
  void skipSpace() noexcept {
    while (p_ != end_) {
      wchar_t c = *p_;
      if (c == L' ' || c == L'\n' || c == L'\r' || c == L'\t') {
        ++p_;
      } else {
        break;
      }
    }
  }

  // p_ moves only on a match, so a failure is reported at the first letter of the word. Text stuck
  // to the word, as in truex, is left for the caller, which finds no separator there and refuses
  // it.
  bool literal(const wchar_t* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::wmemcmp(p_, word, n) != 0) {
      return fail("invalid literal");
    }
    p_ += n;
    return true;
  }

  // out must be null on entry, and depth is the number of containers around this value. The first
  // character alone decides the kind, so there is no backtracking between kinds.
  bool parseValue(JsonValue* out, int depth) {
    if (p_ == end_) return fail("a value is missing");
    switch (*p_) {
      case L'{':
        return parseObject(out, depth + 1);
      case L'[':
        return parseArray(out, depth + 1);
      case L'"': {
        // The string is constructed before type_ names it, and type_ is set before parsing starts.
        // If parseString fails half-way, the value already knows that it owns a string to destroy.
        new (&out->u_.string) std::wstring();
        out->type_ = JsonValueType::String;
        return parseString(&out->u_.string);
      }
      case L't':
        if (!literal(L"true", 4)) return false;
        out->type_ = JsonValueType::Boolean;
        out->u_.boolean = true;
        return true;
      case L'f':
        if (!literal(L"false", 5)) return false;
        out->type_ = JsonValueType::Boolean;
        out->u_.boolean = false;
        return true;
      case L'n':
        // Nothing is stored for null, because out is null already.
        return literal(L"null", 4);
      default:
        if (*p_ == L'-' || (*p_ >= L'0' && *p_ <= L'9')) {
          out->type_ = JsonValueType::Number;
          return parseNumber(&out->u_.number);
        }
        return fail("unexpected character");
    }
  }

  bool parseArray(JsonValue* out, int depth) {
    // The check comes before the recursion and so bounds the stack used by hostile or broken text.
    // The outermost container has depth 1, and a depth equal to kJsonMaxDepth is still accepted.
    if (depth > kJsonMaxDepth) return failAt(p_, "nesting too deep", kJsonTooDeep);
    ++p_;  // '['
    new (&out->u_.array) JsonArray();
    out->type_ = JsonValueType::Array;
    skipSpace();
    if (p_ != end_ && *p_ == L']') {
      ++p_;
      return true;
    }
    // Elements gather on a stack shared by every level, so the array allocates once, at its
    // final size.
    std::size_t base = values_.size();
    // For [1,[2,3]] the outer array has base 0 and pushes 1; the inner one starts at base 1,
    // pushes 2 and 3, takes both away and shrinks the stack to 1. The outer array then pushes the
    // finished inner array and takes two elements.
    for (;;) {
      // Parsed aside and then pushed: a nested level may grow the stack meanwhile.
      JsonValue item;
      if (!parseValue(&item, depth)) return false;
      values_.push_back(std::move(item));
      skipSpace();
      if (p_ == end_) return fail("unterminated array");
      if (*p_ == L',') {
        ++p_;
        // Goes back to parseValue without looking for a bracket, so a trailing comma as in [1,]
        // fails there as an unexpected character.
        skipSpace();
        continue;
      }
      if (*p_ == L']') {
        ++p_;
        break;
      }
      return fail("expected ',' or ']'");
    }
    std::vector<JsonValue>& items = out->u_.array.items_;
    items.reserve(values_.size() - base);
    for (std::size_t i = base; i < values_.size(); ++i) items.push_back(std::move(values_[i]));
    // Drops the moved-from elements and leaves the stack as the enclosing array had it. The
    // failure returns above skip this step, which is harmless because a failed parser is not used
    // further.
    values_.resize(base);
    return true;
  }

  bool parseObject(JsonValue* out, int depth) {
    if (depth > kJsonMaxDepth) return failAt(p_, "nesting too deep", kJsonTooDeep);
    ++p_;  // '{'
    new (&out->u_.object) JsonObject();
    out->type_ = JsonValueType::Object;
    skipSpace();
    if (p_ != end_ && *p_ == L'}') {
      ++p_;
      return true;
    }
    // Members gather on a shared stack in the same way as array elements, with base marking where
    // this object's own begin.
    std::size_t base = members_.size();
    for (;;) {
      // Also reached after a comma, so {"a":1,} is refused here with the offset of the closing
      // brace.
      if (p_ == end_ || *p_ != L'"') return fail("expected a member name");
      std::wstring name;
      if (!parseString(&name)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != L':') return fail("expected ':'");
      ++p_;
      skipSpace();
      JsonValue value;
      if (!parseValue(&value, depth)) return false;
      members_.emplace_back(std::move(name), std::move(value));
      skipSpace();
      if (p_ == end_) return fail("unterminated object");
      if (*p_ == L',') {
        ++p_;
        skipSpace();
        continue;
      }
      if (*p_ == L'}') {
        ++p_;
        break;
      }
      return fail("expected ',' or '}'");
    }
    // A repeated name replaces the earlier member's value in its place: the last one wins.
    JsonObject& object = out->u_.object;
    // An upper bound: with repeated names the object ends up with fewer members than reserved.
    object.members_.reserve(members_.size() - base);
    for (std::size_t i = base; i < members_.size(); ++i) {
      // Goes through SetNamedValue so that repeated names are found and the hash index is built on
      // the way. {"a":1,"b":2,"a":3} becomes a = 3, b = 2, in that order.
      object.SetNamedValue(std::move(members_[i].first), std::move(members_[i].second));
    }
    members_.resize(base);
    return true;
  }

  // Reads four hex digits after "\u"; p_ points at the first of them.
  bool hex4(std::uint32_t* out) {
    // On failure neither p_ nor *out changes, but the failure is recorded; escape relies on that
    // record to tell bad digits from a number that is merely no low surrogate.
    if (end_ - p_ < 4) return fail("incomplete \\u escape");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      std::uint32_t c = Unit(p_[i]);
      std::uint32_t d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return failAt(p_ + i, "invalid \\u escape");
      }
      // Each digit shifts the earlier ones up by four bits: 00e9 passes through 0, 0, 0xE and ends
      // as 0xE9.
      v = (v << 4) | d;
    }
    p_ += 4;
    *out = v;
    return true;
  }

  // Appends the decoded character to *out and leaves p_ after the escape, which for a surrogate
  // pair means after both escapes.
  bool escape(std::wstring* out) {
    // p_ points after the backslash.
    if (p_ == end_) return fail("unterminated string");
    wchar_t c = *p_++;
    switch (c) {
      case L'"':
      case L'\\':
      case L'/':
        out->push_back(c);
        return true;
      case L'b':
        out->push_back(L'\b');
        return true;
      case L'f':
        out->push_back(L'\f');
        return true;
      case L'n':
        out->push_back(L'\n');
        return true;
      case L'r':
        out->push_back(L'\r');
        return true;
      case L't':
        out->push_back(L'\t');
        return true;
      case L'u':
        break;
      default:
        // p_ has already passed the letter, so one is subtracted to report the letter itself.
        return failAt(p_ - 1, "invalid escape");
    }
    std::uint32_t u;
    if (!hex4(&u)) return false;
    if (IsHighSurrogate(u) && end_ - p_ >= 6 && p_[0] == L'\\' && p_[1] == L'u') {
      // A following low-surrogate escape completes the pair; anything else leaves the high
      // surrogate alone, kept as the unit it names.
      const wchar_t* save = p_;
      p_ += 2;
      std::uint32_t low;
      if (hex4(&low) && IsLowSurrogate(low)) {
        if (kWideIsUtf16) {
          out->push_back(static_cast<wchar_t>(u));
          out->push_back(static_cast<wchar_t>(low));
        } else {
          out->push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
        }
        return true;
      }
      if (what_ != nullptr) return false;  // bad hex digits in the second escape
      p_ = save;
    }
    out->push_back(static_cast<wchar_t>(u));
    return true;
  }

  // Checks a unit at or above U+D800 at p_ (outside an escape) and steps over it, with its
  // low surrogate on Windows.
  bool highUnit() {
    std::uint32_t u = Unit(*p_);
    if (kWideIsUtf16) {
      // From U+E000 up, a 16-bit unit is a character by itself; below that the caller has already
      // ruled out everything but surrogates.
      if (u >= 0xE000) {
        ++p_;
        return true;
      }
      if (IsHighSurrogate(u) && end_ - p_ >= 2 && IsLowSurrogate(Unit(p_[1]))) {
        p_ += 2;
        return true;
      }
      return fail("unpaired surrogate");
    }
    if (u <= 0xDFFF) return fail("surrogate code point");
    if (u > 0x10FFFF) return fail("not a Unicode code point");
    ++p_;
    return true;
  }

  // p_ must stand on the opening quote; on success it ends up after the closing one. After a
  // failure *out may hold the part decoded so far.
  bool parseString(std::wstring* out) {
    ++p_;  // opening quote
    const wchar_t* run = p_;
    // Fast path: no escapes, the string is copied in one piece.
    for (;;) {
      if (p_ == end_) return fail("unterminated string");
      std::uint32_t u = Unit(*p_);
      if (IsPlainOut(u)) {
        ++p_;
        continue;
      }
      if (u == '"') {
        // The run may contain units checked by highUnit as well as plain ones, since none of them
        // needs decoding.
        out->assign(run, static_cast<std::size_t>(p_ - run));
        ++p_;
        return true;
      }
      // p_ stays on the backslash, so the slow path first copies what precedes it and then meets
      // the escape as an empty run.
      if (u == '\\') break;
      if (u < 0x20) return fail("control character in string");
      if (!highUnit()) return false;
    }
    // Slow path: copy plain runs in bulk between the escapes.
    out->assign(run, static_cast<std::size_t>(p_ - run));
    for (;;) {
      run = p_;
      for (;;) {
        if (p_ == end_) return fail("unterminated string");
        std::uint32_t u = Unit(*p_);
        if (IsPlainOut(u)) {
          ++p_;
          continue;
        }
        if (u == '"' || u == '\\') break;
        if (u < 0x20) return fail("control character in string");
        if (!highUnit()) return false;
      }
      out->append(run, static_cast<std::size_t>(p_ - run));
      if (*p_ == L'"') {
        ++p_;
        return true;
      }
      ++p_;  // backslash
      if (!escape(out)) return false;
    }
  }

  // Checks the JSON number grammar while moving p_ to the end of the number, then picks the
  // cheapest exact conversion. What follows the number is the caller's concern: in 01 the number
  // ends after the 0 and the 1 is refused as unexpected text.
  bool parseNumber(double* out) {
    const wchar_t* start = p_;
    bool negative = false;
    if (*p_ == L'-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_ || *p_ < L'0' || *p_ > L'9') return fail("invalid number");
    // Integer part: a single 0, or digits without a leading zero.
    std::uint64_t mantissa = 0;
    int digits = 0;
    if (*p_ == L'0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= L'0' && *p_ <= L'9') {
        // May wrap around for very long numbers. That does no harm, because the result is used for
        // at most 15 digits and longer numbers are converted again from their text.
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p_ - L'0');
        ++digits;
        ++p_;
      }
    }
    bool simple = true;
    if (p_ != end_ && *p_ == L'.') {
      simple = false;
      ++p_;
      if (p_ == end_ || *p_ < L'0' || *p_ > L'9') return fail("invalid number");
      while (p_ != end_ && *p_ >= L'0' && *p_ <= L'9') ++p_;
    }
    if (p_ != end_ && (*p_ == L'e' || *p_ == L'E')) {
      simple = false;
      ++p_;
      if (p_ != end_ && (*p_ == L'+' || *p_ == L'-')) ++p_;
      if (p_ == end_ || *p_ < L'0' || *p_ > L'9') return fail("invalid number");
      while (p_ != end_ && *p_ >= L'0' && *p_ <= L'9') ++p_;
    }
    // The largest such number, 999999999999999, lies below 2^53, so the conversion to double is
    // exact. The text -0 also comes this way and keeps its sign as negative zero.
    if (simple && digits <= 15) {
      // Exact in a double: no rounding to do.
      double v = static_cast<double>(mantissa);
      *out = negative ? -v : v;
      return true;
    }
    return convertNumber(start, out);
  }

  bool convertNumber(const wchar_t* start, double* out) {
    std::size_t n = static_cast<std::size_t>(p_ - start);
    char small[64];
    std::string large;
    char* buf = small;
    // Numbers of up to 64 characters are converted on the stack; longer ones, which the grammar
    // allows without limit, need a heap buffer.
    if (n > sizeof small) {
      large.resize(n);
      buf = &large[0];
    }
    // Narrowing loses nothing, since parseNumber has let through only ASCII digits, signs, a point
    // and an exponent letter.
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(start[i]);
    double v = 0;
    // from_chars does not depend on the locale, so the decimal separator is a point whatever the
    // process has set.
    std::from_chars_result r = std::from_chars(buf, buf + n, v);
    if (r.ec == std::errc()) {
      *out = v;
      return true;
    }
    if (r.ec != std::errc::result_out_of_range) return failAt(start, "invalid number");
    // Too large or too small for a double. Too small becomes zero; too large cannot be held
    // (there is no infinity in JSON) and is refused.
    if (magnitude(buf, n) > 0) return failAt(start, "number out of range");
    *out = buf[0] == '-' ? -0.0 : 0.0;
    return true;
  }

  // Rough decimal exponent of a number text (validated already): > 0 means at least 1.
  static long long magnitude(const char* s, std::size_t n) {
    // A result of m means that the value lies from 10^(m-1) up to, but not including, 10^m. For
    // 1e400 it is 1 + 400 = 401, too large; for 1e-400 it is 1 - 400 = -399, too small; for 0.05
    // the zero after the point gives -1.
    std::size_t i = 0;
    if (s[i] == '-') ++i;
    long long position = 0;  // digits before the point, counted from the first nonzero one
    bool seen = false;
    bool fraction = false;
    for (; i < n && s[i] != 'e' && s[i] != 'E'; ++i) {
      if (s[i] == '.') {
        fraction = true;
        continue;
      }
      if (s[i] != '0') seen = true;
      if (!seen) {
        if (fraction) --position;
        continue;
      }
      if (!fraction) ++position;
    }
    if (!seen) return -1;  // zero
    long long exponent = 0;
    bool negative = false;
    if (i < n) {
      ++i;
      if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
      for (; i < n; ++i) {
        // Stops growing once it has reached 1000000000, so an exponent of any length cannot
        // overflow, while its sign still decides the outcome for numbers of realistic length.
        if (exponent < 1000000000) exponent = exponent * 10 + (s[i] - '0');
      }
    }
    return position + (negative ? -exponent : exponent);
  }

  // Stays at the start of the text; failAt subtracts it to turn a position into an offset in wide
  // units.
  const wchar_t* begin_;
  const wchar_t* p_;
  const wchar_t* end_;
  // Null means that no failure has been recorded yet; failAt and escape both test for this.
  const char* what_ = nullptr;
  std::int32_t code_ = kJsonParseError;
  std::size_t offset_ = 0;
  // This stack and the one below are shared by all nesting levels, and each level uses the part
  // above its own base.
  std::vector<JsonValue> values_;
  std::vector<JsonObject::Member> members_;
};

// --- JsonValue ---------------------------------------------------------------------------

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) {
    // Copying comes before destroying for two reasons: if the copy throws, this value is
    // unchanged, and other may be an element inside this value, which destroy would take away.
    JsonValue copy(other);
    destroy();
    moveFrom(copy);
  }
  return *this;
}

void JsonValue::copyFrom(const JsonValue& other) {
  // Called on a null value only.
  switch (other.type_) {
    case JsonValueType::String:
      new (&u_.string) std::wstring(other.u_.string);
      break;
    case JsonValueType::Array:
      new (&u_.array) JsonArray(other.u_.array);
      break;
    case JsonValueType::Object:
      new (&u_.object) JsonObject(other.u_.object);
      break;
    case JsonValueType::Boolean:
      u_.boolean = other.u_.boolean;
      break;
    default:
      u_.number = other.u_.number;
      break;
  }
  // Set last, so that a copy that throws leaves a value that still says null and does not claim a
  // string or container that was never built.
  type_ = other.type_;
}

void JsonValue::throwWrongKind(JsonValueType wanted) const {
  throw JsonException(kJsonWrongKind, std::string("JSON value is ") + KindName(type_) +
                                          ", not " + KindName(wanted));
}

JsonValue JsonValue::Parse(std::wstring_view text) {
  JsonValue value;
  JsonParser parser(text);
  if (!parser.ParseDocument(&value)) parser.Throw();
  return value;
}

// The result is built aside and *out is replaced at the end, so a failure leaves a null value in
// *out and no partial tree.
bool JsonValue::TryParse(std::wstring_view text, JsonValue* out) {
  JsonValue value;
  JsonParser parser(text);
  if (!parser.ParseDocument(&value)) {
    *out = JsonValue();
    return false;
  }
  *out = std::move(value);
  return true;
}

std::wstring JsonValue::Stringify() const {
  std::wstring out;
  AppendValue(out, *this);
  return out;
}

void JsonValue::StringifyTo(std::wstring& out) const { AppendValue(out, *this); }

// --- JsonArray ---------------------------------------------------------------------------

JsonArray JsonArray::Parse(std::wstring_view text) {
  JsonValue value = JsonValue::Parse(text);
  // The array is moved out of the local value, so its elements are not copied.
  return std::move(value.GetArray());
}

const JsonValue& JsonArray::GetAt(std::uint32_t index) const {
  if (index >= items_.size()) {
    throw JsonException(kJsonIndexOutOfRange, "JSON array index " + std::to_string(index) +
                                                  " is out of range (size " +
                                                  std::to_string(items_.size()) + ")");
  }
  return items_[index];
}

JsonValue& JsonArray::GetAt(std::uint32_t index) {
  // Shares the range check with the const overload. Removing const is allowed here because this
  // object is itself not const.
  return const_cast<JsonValue&>(static_cast<const JsonArray&>(*this).GetAt(index));
}

std::wstring JsonArray::Stringify() const {
  std::wstring out;
  AppendArray(out, *this);
  return out;
}

void JsonArray::StringifyTo(std::wstring& out) const { AppendArray(out, *this); }

// --- JsonObject --------------------------------------------------------------------------

// Open addressing with linear probing; a slot holds a member position + 1, 0 when empty.
struct JsonObject::Index {
  // The number of slots is a power of two, so a mask can replace a division, and at least half of
  // them are empty, so that probing ends.
  std::vector<std::uint32_t> slots;
};

// Defined here because Index is a complete type in this source alone, and delete needs the
// complete type.
void JsonObject::IndexDeleter::operator()(Index* index) const noexcept { delete index; }

JsonObject::JsonObject(const JsonObject& other) : members_(other.members_) {
  // The slots hold positions, not pointers, so a copied index fits the copied members without
  // being rebuilt.
  if (other.index_) index_.reset(new Index(*other.index_));
}

JsonObject& JsonObject::operator=(const JsonObject& other) {
  if (this != &other) {
    JsonObject copy(other);
    *this = std::move(copy);
  }
  return *this;
}

JsonObject JsonObject::Parse(std::wstring_view text) {
  JsonValue value = JsonValue::Parse(text);
  return std::move(value.GetObject());
}

bool JsonObject::TryParse(std::wstring_view text, JsonObject* out) {
  JsonValue value;
  JsonParser parser(text);
  // Valid JSON of another kind counts as a failure too: for [1] the result is false and *out is
  // emptied.
  if (!parser.ParseDocument(&value) || value.ValueType() != JsonValueType::Object) {
    out->Clear();
    return false;
  }
  *out = std::move(value.GetObject());
  return true;
}

void JsonObject::Clear() noexcept {
  members_.clear();
  // Must go together with the members, since its slots would point at positions that no longer
  // exist. Lookup falls back to the linear scan.
  index_.reset();
}

// Gives the member's position, or -1 when the name is absent. Without an index it compares lengths
// first and so skips most of the character comparisons.
std::ptrdiff_t JsonObject::find(std::wstring_view name) const noexcept {
  if (!index_) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      const std::wstring& key = members_[i].first;
      if (key.size() == name.size() && std::wmemcmp(key.data(), name.data(), name.size()) == 0) {
        return static_cast<std::ptrdiff_t>(i);
      }
    }
    return -1;
  }
  const std::vector<std::uint32_t>& slots = index_->slots;
  std::size_t mask = slots.size() - 1;
  // Starts at the name's hash slot and steps on, wrapping at the end. An empty slot proves the
  // name absent, because insertion would have used that slot.
  for (std::size_t s = HashName(name) & mask;; s = (s + 1) & mask) {
    std::uint32_t slot = slots[s];
    if (slot == 0) return -1;
    if (members_[slot - 1].first == name) return static_cast<std::ptrdiff_t>(slot - 1);
  }
}

// Builds the index afresh from members_, or drops it when the object has become small. 16 members
// get 32 slots; 17 get 64.
void JsonObject::rebuildIndex() {
  if (members_.size() < kIndexThreshold) {
    index_.reset();
    return;
  }
  std::size_t capacity = 32;
  while (capacity < members_.size() * 2) capacity *= 2;
  if (!index_) index_.reset(new Index);
  std::vector<std::uint32_t>& slots = index_->slots;
  slots.assign(capacity, 0);
  std::size_t mask = capacity - 1;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    std::size_t s = HashName(members_[i].first) & mask;
    while (slots[s] != 0) s = (s + 1) & mask;
    slots[s] = static_cast<std::uint32_t>(i + 1);
  }
}

// The name must be absent, as SetNamedValue has checked; a second entry would be hidden behind the
// first in lookups.
void JsonObject::appendNew(std::wstring&& name, JsonValue&& value) {
  members_.emplace_back(std::move(name), std::move(value));
  if (!index_) {
    if (members_.size() >= kIndexThreshold) rebuildIndex();
    return;
  }
  std::vector<std::uint32_t>& slots = index_->slots;
  // Keeps at least half of the slots empty. With 32 slots the 17th member triggers a rebuild,
  // which already includes it because it was appended first.
  if (members_.size() * 2 > slots.size()) {
    rebuildIndex();
    return;
  }
  std::size_t mask = slots.size() - 1;
  std::size_t s = HashName(members_.back().first) & mask;
  while (slots[s] != 0) s = (s + 1) & mask;
  // The stored number is the new member's position plus one, which equals the size after the
  // append.
  slots[s] = static_cast<std::uint32_t>(members_.size());
}

void JsonObject::SetNamedValue(std::wstring name, JsonValue value) {
  std::ptrdiff_t i = find(name);
  if (i >= 0) {
    // Replacing the value leaves the name and position as they were, so the index needs no change.
    members_[static_cast<std::size_t>(i)].second = std::move(value);
    return;
  }
  appendNew(std::move(name), std::move(value));
}

bool JsonObject::Remove(std::wstring_view name) {
  std::ptrdiff_t i = find(name);
  if (i < 0) return false;
  members_.erase(members_.begin() + i);
  // Erasing moves every later member down by one, which makes their stored positions wrong, and
  // emptying a single slot could also break a probe chain. Removal therefore costs time
  // proportional to the object's size.
  if (index_) rebuildIndex();
  return true;
}

// Common path of the GetNamed functions. The returned reference points into members_, so adding or
// removing members can invalidate it.
const JsonValue& JsonObject::named(std::wstring_view name) const {
  std::ptrdiff_t i = find(name);
  if (i < 0) ThrowMissing(name);
  return members_[static_cast<std::size_t>(i)].second;
}

const std::wstring& JsonObject::GetNamedString(std::wstring_view name) const {
  return named(name).GetString();
}

bool JsonObject::GetNamedBoolean(std::wstring_view name) const {
  return named(name).GetBoolean();
}

double JsonObject::GetNamedNumber(std::wstring_view name) const {
  return named(name).GetNumber();
}

const JsonObject& JsonObject::GetNamedObject(std::wstring_view name) const {
  return named(name).GetObject();
}

const JsonArray& JsonObject::GetNamedArray(std::wstring_view name) const {
  return named(name).GetArray();
}

std::wstring JsonObject::Stringify() const {
  std::wstring out;
  AppendObject(out, *this);
  return out;
}

void JsonObject::StringifyTo(std::wstring& out) const { AppendObject(out, *this); }

// --- Text helpers ------------------------------------------------------------------------

std::size_t Utf16Length(std::wstring_view text) noexcept {
  if (kWideIsUtf16) return text.size();
  std::size_t n = text.size();
  for (wchar_t c : text) {
    std::uint32_t u = Unit(c);
    // A code point above 0xFFFF takes two UTF-16 units, so the letter a followed by U+1F600 counts
    // as 3.
    if (u > 0xFFFF && u <= 0x10FFFF) ++n;
  }
  return n;
}

void AppendQuoted(std::wstring& out, std::wstring_view text) {
  // Room for the text and its two quotes, which suffices when nothing needs an escape; escapes
  // make the string grow further.
  out.reserve(out.size() + text.size() + 2);
  out.push_back(L'"');
  const wchar_t* p = text.data();
  const wchar_t* end = p + text.size();
  while (p != end) {
    const wchar_t* run = p;
    while (p != end && IsPlainOut(Unit(*p))) ++p;
    if (p != run) out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    // p moves past the unit here, so in the surrogate branch below it already points at the
    // possible second half of a pair.
    std::uint32_t u = Unit(*p++);
    switch (u) {
      case '"':
        // Each continue in this switch goes on with the outer loop and so skips the general
        // handling below it.
        out.append(L"\\\"", 2);
        continue;
      case '\\':
        out.append(L"\\\\", 2);
        continue;
      case '\b':
        out.append(L"\\b", 2);
        continue;
      case '\f':
        out.append(L"\\f", 2);
        continue;
      case '\n':
        out.append(L"\\n", 2);
        continue;
      case '\r':
        out.append(L"\\r", 2);
        continue;
      case '\t':
        out.append(L"\\t", 2);
        continue;
      default:
        break;
    }
    if (u < 0x20) {
      AppendUnitEscape(out, u);
    } else if (kWideIsUtf16) {
      if (u >= 0xE000) {
        out.push_back(static_cast<wchar_t>(u));
      } else if (IsHighSurrogate(u) && p != end && IsLowSurrogate(Unit(*p))) {
        out.push_back(static_cast<wchar_t>(u));
        out.push_back(*p++);
      } else {
        AppendUnitEscape(out, u);  // an unpaired surrogate
      }
    } else if (u <= 0xDFFF) {
      // Writing it as an escape lets the text be parsed again, since the parser refuses a raw
      // surrogate but accepts an escaped one.
      AppendUnitEscape(out, u);  // a surrogate unit on its own
    } else if (u <= 0x10FFFF) {
      out.push_back(static_cast<wchar_t>(u));
    } else {
      AppendUnitEscape(out, 0xFFFD);  // no character has this number
    }
  }
  out.push_back(L'"');
}

}  // namespace Zelvo::Analytics::Json
