// Writing JSON text: compact, members in insertion order, strings escaped only where they
// must be.
#include <charconv>
#include <cmath>
#include <cstring>
#include <cwchar>

#include "json/document.h"
#include "json/internal.h"
#include "json/json.h"
#include "json/number_text.h"

namespace Zelvo::Analytics::Json {

namespace {

using internal::CopyPlain;
using internal::IsHighSurrogate;
using internal::IsLowSurrogate;
using internal::IsPlainOut;
using internal::kWideIsUtf16;
using internal::Unit;

constexpr wchar_t kHexDigits[] = L"0123456789abcdef";

// Writes JSON text at the end of a string, through a plain pointer into room made ahead
// (the estimated length at the start, doubling when escapes need more). The string is cut
// to the written length when the writer goes away, on every path.
class TextWriter {
 public:
  TextWriter(std::wstring& out, std::size_t estimate) : out_(out), length_(out.size()) {
    out_.resize(length_ + estimate + 16);
    data_ = &out_[0];
    capacity_ = out_.size();
  }
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;
  ~TextWriter() { out_.resize(length_); }

  void value(const JsonValue& v);
  void node(const JsonNode& n);
  void array(const JsonArray& a);
  void object(const JsonObject& o);
  void number(double d);
  void quoted(std::wstring_view text);

 private:
  // Room for n more units; returns where they go.
  wchar_t* room(std::size_t n) {
    if (capacity_ - length_ < n) grow(n);
    return data_ + length_;
  }
  void put(wchar_t c) {
    if (length_ == capacity_) grow(1);
    data_[length_++] = c;
  }
  void put(const wchar_t* s, std::size_t n) {
    std::wmemcpy(room(n), s, n);
    length_ += n;
  }
  void grow(std::size_t n) {
    std::size_t size = capacity_ * 2;
    if (size < length_ + n) size = length_ + n;
    out_.resize(size);
    data_ = &out_[0];
    capacity_ = size;
  }

  std::wstring& out_;
  wchar_t* data_;
  std::size_t length_;
  std::size_t capacity_;
};

// Length of the text Stringify writes for v when no string needs escapes and numbers are
// short: enough to reserve the output once in the common case.
std::size_t EstimateLength(const JsonValue& v) noexcept;

std::size_t EstimateArray(const JsonArray& a) noexcept {
  std::size_t n = 2;
  for (const JsonValue& item : a) n += 1 + EstimateLength(item);
  return n;
}

std::size_t EstimateObject(const JsonObject& o) noexcept {
  std::size_t n = 2;
  for (const auto& member : o) n += member.first.size() + 4 + EstimateLength(member.second);
  return n;
}

std::size_t EstimateLength(const JsonValue& v) noexcept {
  switch (v.ValueType()) {
    case JsonValueType::String:
      return v.GetString().size() + 2;
    case JsonValueType::Array:
      return EstimateArray(v.GetArray());
    case JsonValueType::Object:
      return EstimateObject(v.GetObject());
    case JsonValueType::Number:
      return 8;
    default:
      return 5;
  }
}

// For a parsed array or object, the length of its text as it was parsed: the compact text
// is seldom longer (only escapes written longer than they were read make it so).
std::size_t EstimateNode(const JsonNode& v) noexcept {
  switch (v.ValueType()) {
    case JsonValueType::String:
      return v.GetString().size() + 2;
    case JsonValueType::Array:
    case JsonValueType::Object:
      return v.SourceText().size();
    case JsonValueType::Number:
      return 8;
    default:
      return 5;
  }
}

// The text std::to_chars gives for d, a finite number with a fraction, when that is fixed
// notation with at most six digits after the point (0.87, -12.5, 0.001): the fewest digits
// that read back as d. Returns the end of the text in buf, or nullptr to leave d to
// std::to_chars.
//
// Why it is the same text: for 0.001 <= |d| < 1e9, |d| * 10^6 < 2^50, so the integers m that
// read back as d with k digits after the point lie within 0.06 of |d| * 10^k; there is at
// most one, the nearest, and m / 10^k == d tells exactly whether it reads back (parsing
// "m / 10^k" and the division both round the same real number). The smallest such k gives
// the fewest digits, and in this range fixed notation is never longer than scientific.
char* ShortFixed(double d, char* buf) noexcept {
  static constexpr double kScale[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
  const double a = std::fabs(d);
  if (!(a >= 1e-3 && a < 1e9)) return nullptr;
  for (int k = 1; k <= 6; ++k) {
    const double m = std::nearbyint(a * kScale[k]);
    if (m / kScale[k] != a) continue;
    char digits[24];
    const int n = static_cast<int>(
        std::to_chars(digits, digits + sizeof digits, static_cast<unsigned long long>(m)).ptr -
        digits);
    char* out = buf;
    if (d < 0) *out++ = '-';
    if (n <= k) {
      *out++ = '0';
      *out++ = '.';
      for (int z = n; z < k; ++z) *out++ = '0';
      std::memcpy(out, digits, static_cast<std::size_t>(n));
      return out + n;
    }
    std::memcpy(out, digits, static_cast<std::size_t>(n - k));
    out += n - k;
    *out++ = '.';
    std::memcpy(out, digits + (n - k), static_cast<std::size_t>(k));
    return out + k;
  }
  return nullptr;
}

void TextWriter::number(double d) {
  if (!std::isfinite(d)) {
    put(L"null", 4);
    return;
  }
  char buf[internal::kShortestDoubleMax];
  char* end;
  // Whole numbers of moderate size take the short way; -0 keeps its sign through to_chars.
  if (d == std::trunc(d) && std::fabs(d) < 1e15 && !(d == 0 && std::signbit(d))) {
    end = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(d)).ptr;
  } else if ((end = ShortFixed(d, buf)) == nullptr) {
    end = internal::WriteShortestDouble(d, buf);
  }
  std::size_t n = static_cast<std::size_t>(end - buf);
  wchar_t* dst = room(n);
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<wchar_t>(buf[i]);
  length_ += n;
}

// The letter after the backslash of each unit below 0x60 that has a two-character escape
// (\" \\ \b \f \n \r \t); 0 for the others.
struct ShortEscapes {
  wchar_t letter[0x60] = {};
  constexpr ShortEscapes() {
    letter['"'] = L'"';
    letter['\\'] = L'\\';
    letter['\b'] = L'b';
    letter['\f'] = L'f';
    letter['\n'] = L'n';
    letter['\r'] = L'r';
    letter['\t'] = L't';
  }
};
constexpr ShortEscapes kShortEscapes;

inline wchar_t ShortEscape(std::uint32_t u) noexcept {
  return u < sizeof kShortEscapes.letter / sizeof(wchar_t) ? kShortEscapes.letter[u] : 0;
}

// Writes \uXXXX for the code unit u at dst; returns the end.
inline wchar_t* PutUnicodeEscape(std::uint32_t u, wchar_t* dst) noexcept {
  *dst++ = L'\\';
  *dst++ = L'u';
  *dst++ = kHexDigits[(u >> 12) & 0xF];
  *dst++ = kHexDigits[(u >> 8) & 0xF];
  *dst++ = kHexDigits[(u >> 4) & 0xF];
  *dst++ = kHexDigits[u & 0xF];
  return dst;
}

// How many units from u on (u, and the unit at p after it) are a character written as it
// is, for a unit of 0x20 or more that IsPlainOut does not let through: in UTF-16 one from
// U+E000 up (1) or a surrogate pair (2), in UTF-32 a character past the surrogates (1); 0
// for a unit to escape.
inline int UnitsAsIs(std::uint32_t u, const wchar_t* p, const wchar_t* end) noexcept {
  if (kWideIsUtf16) {
    if (u >= 0xE000) return 1;
    return IsHighSurrogate(u) && p != end && IsLowSurrogate(Unit(*p)) ? 2 : 0;
  }
  return u > 0xDFFF && u <= 0x10FFFF ? 1 : 0;
}

// Writes at dst the unit u, one that IsPlainOut does not let through, as JSON text: escaped,
// or as it is when it is a character after all (stepping *p over the low surrogate that
// pairs with it). At most 6 units; returns the end.
inline wchar_t* PutSpecial(std::uint32_t u, const wchar_t** p, const wchar_t* end,
                           wchar_t* dst) noexcept {
  if (const wchar_t letter = ShortEscape(u)) {
    *dst++ = L'\\';
    *dst++ = letter;
    return dst;
  }
  const int asIs = u < 0x20 ? 0 : UnitsAsIs(u, *p, end);
  if (asIs > 0) {
    *dst++ = static_cast<wchar_t>(u);
    if (asIs == 2) *dst++ = *(*p)++;
    return dst;
  }
  // A control, a surrogate on its own, or (UTF-32) no character at all.
  return PutUnicodeEscape(u <= 0x10FFFF ? u : 0xFFFD, dst);
}

void TextWriter::quoted(std::wstring_view text) {
  // Room for the text and its quotes; escapes ask for more as they come.
  wchar_t* dst = room(text.size() + 2);
  *dst++ = L'"';
  const wchar_t* p = text.data();
  const wchar_t* end = p + text.size();
  while (p != end) {
    CopyPlain(&p, end, &dst);
    while (p != end && IsPlainOut(Unit(*p))) *dst++ = *p++;
    if (p == end) break;
    const std::uint32_t u = Unit(*p++);
    // Longest replacement: 6 units for one; keep room for the rest and the closing quote.
    length_ = static_cast<std::size_t>(dst - data_);
    dst = room(static_cast<std::size_t>(end - p) + 8);
    dst = PutSpecial(u, &p, end, dst);
  }
  *dst++ = L'"';
  length_ = static_cast<std::size_t>(dst - data_);
}

void TextWriter::array(const JsonArray& a) {
  put(L'[');
  bool first = true;
  for (const JsonValue& item : a) {
    if (!first) put(L',');
    first = false;
    value(item);
  }
  put(L']');
}

void TextWriter::object(const JsonObject& o) {
  put(L'{');
  bool first = true;
  for (const auto& member : o) {
    if (!first) put(L',');
    first = false;
    quoted(member.first);
    put(L':');
    value(member.second);
  }
  put(L'}');
}

void TextWriter::value(const JsonValue& v) {
  switch (v.ValueType()) {
    case JsonValueType::Null:
      put(L"null", 4);
      break;
    case JsonValueType::Boolean:
      if (v.GetBoolean()) {
        put(L"true", 4);
      } else {
        put(L"false", 5);
      }
      break;
    case JsonValueType::Number:
      number(v.GetNumber());
      break;
    case JsonValueType::String:
      quoted(v.GetString());
      break;
    case JsonValueType::Array:
      array(v.GetArray());
      break;
    case JsonValueType::Object:
      object(v.GetObject());
      break;
  }
}
// The same text as value() writes for the JsonValue of the node.
void TextWriter::node(const JsonNode& n) {
  switch (n.ValueType()) {
    case JsonValueType::Null:
      put(L"null", 4);
      break;
    case JsonValueType::Boolean:
      if (n.GetBoolean()) {
        put(L"true", 4);
      } else {
        put(L"false", 5);
      }
      break;
    case JsonValueType::Number:
      number(n.GetNumber());
      break;
    case JsonValueType::String:
      quoted(n.GetString());
      break;
    case JsonValueType::Array: {
      if (n.WritesAsParsed()) {
        put(n.SourceText().data(), n.SourceText().size());
        break;
      }
      put(L'[');
      for (const JsonNode* e = n.ElementsBegin(); e != n.ElementsEnd(); ++e) {
        if (e != n.ElementsBegin()) put(L',');
        node(*e);
      }
      put(L']');
      break;
    }
    case JsonValueType::Object: {
      if (n.WritesAsParsed()) {
        put(n.SourceText().data(), n.SourceText().size());
        break;
      }
      put(L'{');
      for (const JsonMember* m = n.MembersBegin(); m != n.MembersEnd(); ++m) {
        if (m != n.MembersBegin()) put(L',');
        quoted(m->Name());
        put(L':');
        node(m->Value());
      }
      put(L'}');
      break;
    }
  }
}

}  // namespace

std::wstring JsonValue::Stringify() const {
  std::wstring out;
  TextWriter(out, EstimateLength(*this)).value(*this);
  return out;
}

std::wstring JsonNode::Stringify() const {
  std::wstring out;
  TextWriter(out, EstimateNode(*this)).node(*this);
  return out;
}

void JsonNode::StringifyTo(std::wstring& out) const {
  TextWriter(out, EstimateNode(*this)).node(*this);
}

void JsonValue::StringifyTo(std::wstring& out) const {
  TextWriter(out, EstimateLength(*this)).value(*this);
}

std::wstring JsonArray::Stringify() const {
  std::wstring out;
  TextWriter(out, EstimateArray(*this)).array(*this);
  return out;
}

void JsonArray::StringifyTo(std::wstring& out) const {
  TextWriter(out, EstimateArray(*this)).array(*this);
}

std::wstring JsonObject::Stringify() const {
  std::wstring out;
  TextWriter(out, EstimateObject(*this)).object(*this);
  return out;
}

void JsonObject::StringifyTo(std::wstring& out) const {
  TextWriter(out, EstimateObject(*this)).object(*this);
}

// --- Text helpers ------------------------------------------------------------------------

void AppendQuoted(std::wstring& out, std::wstring_view text) {
  TextWriter(out, text.size() + 2).quoted(text);
}

}  // namespace Zelvo::Analytics::Json
