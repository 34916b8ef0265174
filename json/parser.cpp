// Parsing JSON text: strict RFC 8259 over wide text, in one recursive descent that records
// its first failure instead of throwing.
#include <charconv>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <system_error>
#include <tuple>

#include "json/internal.h"
#include "json/json.h"

namespace Zelvo::Analytics::Json {

namespace {

using internal::IsHighSurrogate;
using internal::IsLowSurrogate;
using internal::IsPlainOut;
using internal::kWideIsUtf16;
using internal::SkipPlain;
using internal::Unit;

// A stack whose elements never move: it grows by chunks, the first (N elements) inside the
// stack itself and each further one as large as all before it. Parsing a small document
// allocates nothing for its scratch space, a large one a few times, and a value can be
// parsed in place while deeper levels push above it.
template <typename T, std::size_t N>
class ScratchStack {
 public:
  ScratchStack() noexcept { chunks_[0] = reinterpret_cast<T*>(inline_); }
  ScratchStack(const ScratchStack&) = delete;
  ScratchStack& operator=(const ScratchStack&) = delete;
  ~ScratchStack() {
    truncate(0);
    for (std::size_t c = 1; c < chunkCount_; ++c) ::operator delete(chunks_[c]);
  }

  std::size_t size() const noexcept { return size_; }

  T& operator[](std::size_t i) noexcept {
    if (i < N) return chunks_[0][i];
    std::size_t c = ChunkOf(i);
    return chunks_[c][i - (N << (c - 1))];
  }

  template <typename... Args>
  T* emplace(Args&&... args) {
    T* slot;
    if (size_ < N) {
      slot = chunks_[0] + size_;
    } else {
      std::size_t c = ChunkOf(size_);
      if (c == chunkCount_) addChunk();
      slot = chunks_[c] + (size_ - (N << (c - 1)));
    }
    new (slot) T(std::forward<Args>(args)...);
    ++size_;
    return slot;
  }

  void truncate(std::size_t n) noexcept {
    while (size_ > n) {
      --size_;
      (*this)[size_].~T();
    }
  }

 private:
  // The chunk of element i >= N: chunk c holds [N * 2^(c-1), N * 2^c).
  static std::size_t ChunkOf(std::size_t i) noexcept {
    std::size_t q = i / N;
    std::size_t c = 0;
    while (q != 0) {
      q >>= 1;
      ++c;
    }
    return c;
  }

  void addChunk() {
    if (chunkCount_ == kMaxChunks) throw std::bad_alloc();
    std::size_t elements = N << (chunkCount_ - 1);
    chunks_[chunkCount_] = static_cast<T*>(::operator new(elements * sizeof(T)));
    ++chunkCount_;
  }

  static constexpr std::size_t kMaxChunks = sizeof(std::size_t) * 8 - 8;
  T* chunks_[kMaxChunks];
  std::size_t chunkCount_ = 1;
  std::size_t size_ = 0;
  alignas(T) unsigned char inline_[N * sizeof(T)];
};

// Where a string with escapes is decoded: inside itself while short, on the heap beyond.
class DecodeBuffer {
 public:
  DecodeBuffer() noexcept = default;
  DecodeBuffer(const DecodeBuffer&) = delete;
  DecodeBuffer& operator=(const DecodeBuffer&) = delete;

  const wchar_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

  void assign(const wchar_t* s, std::size_t n) {
    size_ = 0;
    append(s, n);
  }
  void append(const wchar_t* s, std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    std::wmemcpy(data_ + size_, s, n);
    size_ += n;
  }
  void push_back(wchar_t c) {
    if (size_ == capacity_) grow(1);
    data_[size_++] = c;
  }

 private:
  void grow(std::size_t n) {
    std::size_t capacity = capacity_ * 2;
    if (capacity < size_ + n) capacity = size_ + n;
    std::wstring bigger(capacity, L'\0');
    std::wmemcpy(&bigger[0], data_, size_);
    heap_.swap(bigger);
    data_ = &heap_[0];
    capacity_ = capacity;
  }

  wchar_t inline_[256];
  std::wstring heap_;
  wchar_t* data_ = inline_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 256;
};

}  // namespace

// Recursive descent over the wide text. Failures are recorded rather than thrown, so
// TryParse costs no exception; the public Parse functions throw from the recorded failure.
class JsonParser {
 public:
  explicit JsonParser(std::wstring_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  bool ParseDocument(JsonValue* out) {
    skipSpace();
    if (!parseValue(out, 0)) return false;
    skipSpace();
    if (p_ != end_) return fail("unexpected text after the document");
    return true;
  }

  [[noreturn]] void Throw() const {
    std::string message =
        "JSON text is invalid at offset " + std::to_string(offset_) + ": " + what_;
    throw JsonException(code_, message);
  }

 private:
  // What scanning the start of a string found.
  enum class Run { Failed, Closed, Escape };

  bool fail(const char* what) { return failAt(p_, what); }

  bool failAt(const wchar_t* at, const char* what, std::int32_t code = kJsonParseError) {
    if (what_ == nullptr) {
      what_ = what;
      code_ = code;
      offset_ = static_cast<std::size_t>(at - begin_);
    }
    return false;
  }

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

  bool literal(const wchar_t* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::wmemcmp(p_, word, n) != 0) {
      return fail("invalid literal");
    }
    p_ += n;
    return true;
  }

  // *out is null on entry; on failure it may hold a partly built value.
  bool parseValue(JsonValue* out, int depth) {
    if (p_ == end_) return fail("a value is missing");
    switch (*p_) {
      case L'{':
        return parseObject(out, depth + 1);
      case L'[':
        return parseArray(out, depth + 1);
      case L'"': {
        const wchar_t* data;
        std::size_t size;
        if (!readString(&data, &size)) return false;
        new (&out->u_.string) std::wstring(data, size);
        out->type_ = JsonValueType::String;
        return true;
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
    for (;;) {
      if (!parseValue(values_.emplace(), depth)) return false;
      skipSpace();
      if (p_ == end_) return fail("unterminated array");
      if (*p_ == L',') {
        ++p_;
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
    std::size_t top = values_.size();
    items.reserve(top - base);
    for (std::size_t i = base; i < top; ++i) items.push_back(std::move(values_[i]));
    values_.truncate(base);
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
    std::size_t base = members_.size();
    for (;;) {
      if (p_ == end_ || *p_ != L'"') return fail("expected a member name");
      const wchar_t* name;
      std::size_t size;
      if (!readString(&name, &size)) return false;
      JsonObject::Member* member = members_.emplace(
          std::piecewise_construct, std::forward_as_tuple(name, size), std::forward_as_tuple());
      skipSpace();
      if (p_ == end_ || *p_ != L':') return fail("expected ':'");
      ++p_;
      skipSpace();
      if (!parseValue(&member->second, depth)) return false;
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
    JsonObject& object = out->u_.object;
    std::size_t top = members_.size();
    object.members_.reserve(top - base);
    for (std::size_t i = base; i < top; ++i) object.adoptParsed(std::move(members_[i]));
    members_.truncate(base);
    return true;
  }

  // Reads four hex digits after "\u"; p_ points at the first of them.
  bool hex4(std::uint32_t* out) {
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
      v = (v << 4) | d;
    }
    p_ += 4;
    *out = v;
    return true;
  }

  bool escape(DecodeBuffer* out) {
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
      if (!hex4(&low)) return false;
      if (IsLowSurrogate(low)) {
        if (kWideIsUtf16) {
          out->push_back(static_cast<wchar_t>(u));
          out->push_back(static_cast<wchar_t>(low));
        } else {
          out->push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
        }
        return true;
      }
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

  // Steps over the units that need no decoding, up to a quote or a backslash. p_ ends after
  // the closing quote (Closed) or at the backslash (Escape).
  Run scanRun() {
    ++p_;  // opening quote, or the character that ended the previous escape
    for (;;) {
      skipPlain();
      if (p_ == end_) {
        fail("unterminated string");
        return Run::Failed;
      }
      std::uint32_t u = Unit(*p_);
      if (IsPlainOut(u)) {
        ++p_;
        continue;
      }
      if (u == '"') {
        ++p_;
        return Run::Closed;
      }
      if (u == '\\') return Run::Escape;
      if (u < 0x20) {
        fail("control character in string");
        return Run::Failed;
      }
      if (!highUnit()) return Run::Failed;
    }
  }

  void skipPlain() noexcept { p_ = SkipPlain(p_, end_); }

  // Reads the string at p_ (its opening quote). No escapes: the view is into the text;
  // otherwise it is into the decoding buffer, valid until the next string is read.
  bool readString(const wchar_t** data, std::size_t* size) {
    const wchar_t* run = p_ + 1;
    Run r = scanRun();
    if (r == Run::Failed) return false;
    if (r == Run::Closed) {
      *data = run;
      *size = static_cast<std::size_t>(p_ - 1 - run);
      return true;
    }
    scratch_.assign(run, static_cast<std::size_t>(p_ - run));
    if (!finishString(&scratch_)) return false;
    *data = scratch_.data();
    *size = scratch_.size();
    return true;
  }

  // The rest of a string after its first escape; p_ at that backslash. Plain runs between
  // the escapes are copied in bulk.
  bool finishString(DecodeBuffer* out) {
    for (;;) {
      // p_ at a backslash: decode the escape.
      ++p_;
      if (!escape(out)) return false;
      const wchar_t* run = p_;
      --p_;  // scanRun steps over one unit first
      Run r = scanRun();
      if (r == Run::Failed) return false;
      const wchar_t* runEnd = r == Run::Closed ? p_ - 1 : p_;
      out->append(run, static_cast<std::size_t>(runEnd - run));
      if (r == Run::Closed) return true;
    }
  }

  bool parseNumber(double* out) {
    const wchar_t* start = p_;
    bool negative = false;
    if (*p_ == L'-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_ || *p_ < L'0' || *p_ > L'9') return fail("invalid number");
    // The digits gather into an integer mantissa while they fit; with a small power of ten
    // beside it, one exact multiplication or division gives the correctly rounded double.
    std::uint64_t mantissa = 0;
    int significant = 0;
    int fractionDigits = 0;
    auto digit = [&](std::uint32_t d, bool fraction) {
      if (mantissa == 0 && d == 0) {
        if (fraction) ++fractionDigits;
        return;
      }
      if (significant < 19) {
        mantissa = mantissa * 10 + d;
        ++significant;
        if (fraction) ++fractionDigits;
      } else {
        significant = 99;  // too many digits: the long way
      }
    };
    // Integer part: a single 0, or digits without a leading zero.
    if (*p_ == L'0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= L'0' && *p_ <= L'9') digit(Unit(*p_++) - '0', false);
    }
    if (p_ != end_ && *p_ == L'.') {
      ++p_;
      if (p_ == end_ || *p_ < L'0' || *p_ > L'9') return fail("invalid number");
      while (p_ != end_ && *p_ >= L'0' && *p_ <= L'9') digit(Unit(*p_++) - '0', true);
    }
    int exponent = 0;
    if (p_ != end_ && (*p_ == L'e' || *p_ == L'E')) {
      ++p_;
      bool negativeExponent = false;
      if (p_ != end_ && (*p_ == L'+' || *p_ == L'-')) negativeExponent = *p_++ == L'-';
      if (p_ == end_ || *p_ < L'0' || *p_ > L'9') return fail("invalid number");
      while (p_ != end_ && *p_ >= L'0' && *p_ <= L'9') {
        if (exponent < 100000) exponent = exponent * 10 + static_cast<int>(*p_ - L'0');
        ++p_;
      }
      if (negativeExponent) exponent = -exponent;
    }
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (mantissa == 0 && significant == 0) {
      *out = negative ? -0.0 : 0.0;
      return true;
    }
    int scale = exponent - fractionDigits;
    if (significant <= 19 && mantissa <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
      double v = static_cast<double>(mantissa);
      v = scale >= 0 ? v * kPowers[scale] : v / kPowers[-scale];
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
    if (n > sizeof small) {
      large.resize(n);
      buf = &large[0];
    }
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(start[i]);
    double v = 0;
    std::from_chars_result r = std::from_chars(buf, buf + n, v);
    if (r.ec == std::errc() && r.ptr == buf + n) {
      *out = v;
      return true;
    }
    if (r.ec != std::errc::result_out_of_range) return failAt(start, "invalid number");
    // Too large or too small for a double. Too small becomes zero; too large cannot be held
    // (there is no infinity in JSON) and is refused.
    if (Magnitude(buf, n) > 0) return failAt(start, "number out of range");
    *out = buf[0] == '-' ? -0.0 : 0.0;
    return true;
  }

  // Rough decimal exponent of a valid number text: above 0 means the value is at least 1.
  static long long Magnitude(const char* s, std::size_t n) {
    std::size_t i = 0;
    if (s[i] == '-') ++i;
    long long position = 0;  // digits before the point, from the first nonzero one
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
        if (exponent < 1000000000) exponent = exponent * 10 + (s[i] - '0');
      }
    }
    return position + (negative ? -exponent : exponent);
  }

  const wchar_t* begin_;
  const wchar_t* p_;
  const wchar_t* end_;
  const char* what_ = nullptr;
  std::int32_t code_ = kJsonParseError;
  std::size_t offset_ = 0;
  ScratchStack<JsonValue, 64> values_;
  ScratchStack<JsonObject::Member, 64> members_;
  DecodeBuffer scratch_;  // decoded text of a string with escapes
};

JsonValue JsonValue::Parse(std::wstring_view text) {
  JsonValue value;
  JsonParser parser(text);
  if (!parser.ParseDocument(&value)) parser.Throw();
  return value;
}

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

JsonArray JsonArray::Parse(std::wstring_view text) {
  JsonValue value = JsonValue::Parse(text);
  return std::move(value.GetArray());
}

JsonObject JsonObject::Parse(std::wstring_view text) {
  JsonValue value = JsonValue::Parse(text);
  return std::move(value.GetObject());
}

bool JsonObject::TryParse(std::wstring_view text, JsonObject* out) {
  JsonValue value;
  JsonParser parser(text);
  if (!parser.ParseDocument(&value) || value.ValueType() != JsonValueType::Object) {
    out->Clear();
    return false;
  }
  *out = std::move(value.GetObject());
  return true;
}

}  // namespace Zelvo::Analytics::Json
