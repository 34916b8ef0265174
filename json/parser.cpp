// Parsing JSON text: strict RFC 8259 over wide text, in one recursive descent that records
// its first failure instead of throwing.
#include <charconv>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <system_error>

#include "json/document.h"
#include "json/internal.h"
#include "json/json.h"
#include "json/number_text.h"

namespace Zelvo::Analytics::Json {

namespace {

using internal::HashName;
using internal::IsHighSurrogate;
using internal::IsLowSurrogate;
using internal::IsPlainOut;
using internal::kWideIsUtf16;
using internal::SkipPlain;
using internal::Unit;

// Objects with at least this many members find repeated names through a hash table.
constexpr std::size_t kHashThreshold = 16;

bool SameName(const std::wstring_view a, const std::wstring_view b) noexcept {
  return a.size() == b.size() &&
         (a.empty() || (a[0] == b[0] && std::wmemcmp(a.data(), b.data(), a.size()) == 0));
}

// Bytes rounded up to the pool's alignment.
constexpr std::size_t Aligned(std::size_t n) noexcept { return (n + 7) & ~std::size_t{7}; }

}  // namespace

// Recursive descent over the wide text into a document's pool. Failures are recorded rather
// than thrown, so TryParse costs no exception; the public Parse functions throw from the
// recorded failure.
class JsonParser {
 public:
  JsonParser(JsonDocument* doc, std::wstring_view text)
      : doc_(*doc), begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  bool ParseDocument(JsonNode* out) {
    skipSpace();
    if (!parseValue(out, 0)) return false;
    skipSpace();
    if (p_ != end_) return fail("unexpected text after the document");
    return true;
  }

  const char* What() const noexcept { return what_; }
  int Depth() const noexcept { return maxDepth_; }
  std::int32_t Code() const noexcept { return code_; }
  std::size_t Offset() const noexcept { return offset_; }

  // The JsonValue tree of a parsed node: each string its own std::wstring, each container
  // allocated once at its size. Names are already unique.
  static void Build(const JsonNode& node, JsonValue* out) {
    switch (node.type_) {
      case JsonValueType::String:
        new (&out->u_.string) std::wstring(node.u_.text, node.size_);
        break;
      case JsonValueType::Boolean:
        out->u_.boolean = node.u_.boolean;
        break;
      case JsonValueType::Number:
        out->u_.number = node.u_.number;
        break;
      case JsonValueType::Array: {
        new (&out->u_.array) JsonArray();
        out->type_ = JsonValueType::Array;
        std::vector<JsonValue>& items = out->u_.array.items_;
        items.resize(node.size_);
        const JsonNode* child = node.ElementsBegin();
        for (std::uint32_t i = 0; i < node.size_; ++i) Build(child[i], &items[i]);
        return;
      }
      case JsonValueType::Object: {
        new (&out->u_.object) JsonObject();
        out->type_ = JsonValueType::Object;
        JsonObject& object = out->u_.object;
        object.members_.resize(node.size_);
        const JsonMember* m = node.MembersBegin();
        for (std::uint32_t i = 0; i < node.size_; ++i) {
          object.members_[i].first.assign(m[i].name_.u_.text, m[i].name_.size_);
          Build(m[i].value_, &object.members_[i].second);
        }
        if (node.size_ >= kHashThreshold) object.rebuildIndex();
        return;
      }
      case JsonValueType::Null:
        break;
    }
    out->type_ = node.type_;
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
    const wchar_t* start = p_;
    while (p_ != end_) {
      wchar_t c = *p_;
      if (c == L' ' || c == L'\n' || c == L'\r' || c == L'\t') {
        ++p_;
      } else {
        break;
      }
    }
    if (p_ != start) ++irregular_;
  }

  bool literal(const wchar_t* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::wmemcmp(p_, word, n) != 0) {
      return fail("invalid literal");
    }
    p_ += n;
    return true;
  }

  // *out is null on entry.
  bool parseValue(JsonNode* out, int depth) {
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
        setString(out, data, size);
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

  // A string node: a view into the text, or for a decoded string a copy in the pool.
  void setString(JsonNode* out, const wchar_t* data, std::size_t size) {
    if (data == doc_.decoded_.data()) {
      wchar_t* copy = static_cast<wchar_t*>(doc_.allocate(size * sizeof(wchar_t)));
      std::wmemcpy(copy, data, size);
      data = copy;
    }
    out->u_.text = data;
    out->size_ = static_cast<std::uint32_t>(size);
    out->type_ = JsonValueType::String;
  }

  // The container block of n children of childSize bytes, whose text began at start; its
  // text is written back as it stands when nothing irregular was met since (irregularAtStart).
  JsonNode::Container* container(const wchar_t* start, std::size_t n, std::size_t childSize,
                                 std::size_t irregularAtStart) {
    if (n > UINT32_MAX) throw std::bad_alloc();
    auto* block = static_cast<JsonNode::Container*>(
        doc_.allocate(sizeof(JsonNode::Container) + n * childSize));
    block->source = start;
    block->sourceLength = static_cast<std::size_t>(p_ - start);
    block->asParsed = irregular_ == irregularAtStart;
    return block;
  }

  bool parseArray(JsonNode* out, int depth) {
    if (depth > kJsonMaxDepth) return failAt(p_, "nesting too deep", kJsonTooDeep);
    if (depth > maxDepth_) maxDepth_ = depth;
    const wchar_t* start = p_;
    const std::size_t irregular = irregular_;
    ++p_;  // '['
    skipSpace();
    // Elements gather on a stack shared by every level, then move to the pool in one block.
    std::vector<JsonNode>& values = doc_.values_;
    const std::size_t base = values.size();
    if (p_ != end_ && *p_ == L']') {
      ++p_;
    } else {
      for (;;) {
        JsonNode item;
        if (!parseValue(&item, depth)) return false;
        values.push_back(item);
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
    }
    const std::size_t n = values.size() - base;
    JsonNode::Container* block = container(start, n, sizeof(JsonNode), irregular);
    if (n != 0) std::memcpy(static_cast<void*>(block + 1), &values[base], n * sizeof(JsonNode));
    values.resize(base);
    out->u_.container = block;
    out->size_ = static_cast<std::uint32_t>(n);
    out->type_ = JsonValueType::Array;
    return true;
  }

  bool parseObject(JsonNode* out, int depth) {
    if (depth > kJsonMaxDepth) return failAt(p_, "nesting too deep", kJsonTooDeep);
    if (depth > maxDepth_) maxDepth_ = depth;
    const wchar_t* start = p_;
    const std::size_t irregular = irregular_;
    ++p_;  // '{'
    skipSpace();
    std::vector<JsonMember>& members = doc_.members_;
    const std::size_t base = members.size();
    if (p_ != end_ && *p_ == L'}') {
      ++p_;
    } else {
      for (;;) {
        if (p_ == end_ || *p_ != L'"') return fail("expected a member name");
        const wchar_t* name;
        std::size_t size;
        if (!readString(&name, &size)) return false;
        JsonMember member;
        setString(&member.name_, name, size);
        skipSpace();
        if (p_ == end_ || *p_ != L':') return fail("expected ':'");
        ++p_;
        skipSpace();
        if (!parseValue(&member.value_, depth)) return false;
        members.push_back(member);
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
    }
    const std::size_t n = unique(base);
    if (n != members.size() - base) ++irregular_;  // repeated names are written once
    JsonNode::Container* block = container(start, n, sizeof(JsonMember), irregular);
    if (n != 0) std::memcpy(static_cast<void*>(block + 1), &members[base], n * sizeof(JsonMember));
    members.resize(base);
    out->u_.container = block;
    out->size_ = static_cast<std::uint32_t>(n);
    out->type_ = JsonValueType::Object;
    return true;
  }

  // Folds repeated names among the members from base on: the last value wins, at the place
  // of the first. Returns how many members are left.
  std::size_t unique(std::size_t base) {
    JsonMember* m = doc_.members_.data() + base;
    const std::size_t n = doc_.members_.size() - base;
    std::size_t kept = 0;
    if (n < kHashThreshold) {
      for (std::size_t i = 0; i < n; ++i) {
        const std::wstring_view name = m[i].Name();
        std::size_t j = 0;
        while (j < kept && !SameName(m[j].Name(), name)) ++j;
        if (j < kept) {
          m[j].value_ = m[i].value_;
        } else {
          m[kept++] = m[i];
        }
      }
      return kept;
    }
    // Open addressing with linear probing; a slot holds a kept position + 1, 0 when empty.
    std::size_t capacity = 32;
    while (capacity < n * 2) capacity *= 2;
    std::vector<std::uint32_t>& slots = doc_.slots_;
    slots.assign(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (std::size_t i = 0; i < n; ++i) {
      const std::wstring_view name = m[i].Name();
      std::size_t s = HashName(name) & mask;
      while (slots[s] != 0 && !SameName(m[slots[s] - 1].Name(), name)) s = (s + 1) & mask;
      if (slots[s] != 0) {
        m[slots[s] - 1].value_ = m[i].value_;
      } else {
        m[kept] = m[i];
        slots[s] = static_cast<std::uint32_t>(++kept);
      }
    }
    return kept;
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

  bool escape(std::wstring* out) {
    // p_ points after the backslash.
    if (p_ == end_) return fail("unterminated string");
    wchar_t c = *p_++;
    switch (c) {
      case L'"':
      case L'\\':
        out->push_back(c);
        return true;
      case L'/':
        ++irregular_;  // written back as a plain solidus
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
        ++irregular_;  // written back as the character, or in lower-case hex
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
  // otherwise it is into the document's decoding buffer, valid until the next string is read.
  bool readString(const wchar_t** data, std::size_t* size) {
    const wchar_t* run = p_ + 1;
    Run r = scanRun();
    if (r == Run::Failed) return false;
    if (r == Run::Closed) {
      *data = run;
      *size = static_cast<std::size_t>(p_ - 1 - run);
      return true;
    }
    std::wstring& decoded = doc_.decoded_;
    decoded.assign(run, static_cast<std::size_t>(p_ - run));
    if (!finishString(&decoded)) return false;
    *data = decoded.data();
    *size = decoded.size();
    return true;
  }

  // The rest of a string after its first escape; p_ at that backslash. Plain runs between
  // the escapes are copied in bulk.
  bool finishString(std::wstring* out) {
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
    // Digits after the point as written, and the last of them.
    int writtenFraction = 0;
    wchar_t lastDigit = L'0';
    if (p_ != end_ && *p_ == L'.') {
      ++p_;
      if (p_ == end_ || *p_ < L'0' || *p_ > L'9') return fail("invalid number");
      const wchar_t* digits = p_;
      while (p_ != end_ && *p_ >= L'0' && *p_ <= L'9') digit(Unit(*p_++) - '0', true);
      writtenFraction = static_cast<int>(p_ - digits);
      lastDigit = p_[-1];
    }
    int exponent = 0;
    bool hasExponent = false;
    if (p_ != end_ && (*p_ == L'e' || *p_ == L'E')) {
      hasExponent = true;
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
      if (negative || writtenFraction != 0 || hasExponent) ++irregular_;
      return true;
    }
    int scale = exponent - fractionDigits;
    if (significant <= 19 && mantissa <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
      double v = static_cast<double>(mantissa);
      v = scale >= 0 ? v * kPowers[scale] : v / kPowers[-scale];
      if (!WrittenAsRead(v, writtenFraction, lastDigit, hasExponent)) ++irregular_;
      *out = negative ? -v : v;
      return true;
    }
    ++irregular_;
    return convertNumber(start, out);
  }

  // Whether the writer writes the number v (not negative) as it was read: a whole number
  // below 10^15 without point or exponent, or a number from 0.001 to 10^9 with one to six
  // digits after the point, the last not 0, and no exponent. Other texts may be written
  // otherwise and count as irregular.
  static bool WrittenAsRead(double v, int writtenFraction, wchar_t lastDigit,
                            bool hasExponent) noexcept {
    if (hasExponent) return false;
    if (writtenFraction == 0) return v < 1e15;
    return writtenFraction >= 1 && writtenFraction <= 6 && lastDigit != L'0' && v >= 1e-3 &&
           v < 1e9;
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
    if (internal::ReadDouble(buf, n, out) == internal::NumberRead::TooLarge) {
      // There is no infinity in JSON: a number beyond the largest double cannot be held.
      return failAt(start, "number out of range");
    }
    return true;
  }

  JsonDocument& doc_;
  const wchar_t* begin_;
  const wchar_t* p_;
  const wchar_t* end_;
  const char* what_ = nullptr;
  std::int32_t code_ = kJsonParseError;
  std::size_t offset_ = 0;
  // Counts what the writer would write otherwise than it was read: white space, escapes
  // other than the writer's own, repeated names, numbers in another form. A container met
  // none of them within its text when the count is the same at both of its ends.
  std::size_t irregular_ = 0;
  int maxDepth_ = 0;  // the deepest level of arrays and objects met
};

// --- JsonDocument --------------------------------------------------------------------------

// A header of two words (8 bytes in the 32-bit build, 16 in the 64-bit one), so the bytes
// after it are aligned for any node.
struct JsonDocument::Chunk {
  Chunk* next;
  std::size_t size;  // bytes after the header
  unsigned char* data() noexcept { return reinterpret_cast<unsigned char*>(this + 1); }
};

JsonDocument::~JsonDocument() { freeChunks(first_); }

void JsonDocument::freeChunks(Chunk* from) noexcept {
  while (from != nullptr) {
    Chunk* next = from->next;
    ::operator delete(from);
    from = next;
  }
}

void* JsonDocument::allocate(std::size_t size) {
  size = Aligned(size);
  if (static_cast<std::size_t>(limit_ - next_) >= size) {
    void* at = next_;
    next_ += size;
    return at;
  }
  return allocateSlow(size);
}

void* JsonDocument::allocateSlow(std::size_t size) {
  // The next kept chunk that is large enough; smaller ones stay unused this time.
  Chunk* last = current_;
  for (Chunk* c = current_ != nullptr ? current_->next : first_; c != nullptr; c = c->next) {
    last = c;
    if (c->size >= size) {
      current_ = c;
      next_ = c->data() + size;
      limit_ = c->data() + c->size;
      return c->data();
    }
  }
  // A new chunk at the end, at least twice the last one.
  constexpr std::size_t kFirstChunk = 4096 - sizeof(Chunk);
  std::size_t bytes = last != nullptr ? last->size * 2 : kFirstChunk;
  if (bytes < size) bytes = size;
  if (bytes > (SIZE_MAX - sizeof(Chunk)) / 2) throw std::bad_alloc();
  auto* chunk = static_cast<Chunk*>(::operator new(sizeof(Chunk) + Aligned(bytes)));
  chunk->next = nullptr;
  chunk->size = Aligned(bytes);
  if (last == nullptr) {
    first_ = chunk;
  } else {
    // Chunks after current_ were all too small: the new one goes at the very end.
    while (last->next != nullptr) last = last->next;
    last->next = chunk;
  }
  current_ = chunk;
  next_ = chunk->data() + size;
  limit_ = chunk->data() + chunk->size;
  return chunk->data();
}

void JsonDocument::Clear() noexcept {
  root_ = JsonNode();
  depth_ = 0;
  failure_ = JsonParseFailure();
  values_.clear();
  members_.clear();
  current_ = first_;
  next_ = first_ != nullptr ? first_->data() : nullptr;
  limit_ = first_ != nullptr ? first_->data() + first_->size : nullptr;
}

void JsonDocument::Trim(std::size_t keepBytes) noexcept {
  Clear();
  if (CapacityBytes() <= keepBytes) return;
  freeChunks(first_);
  first_ = current_ = nullptr;
  next_ = limit_ = nullptr;
  std::vector<JsonNode>().swap(values_);
  std::vector<JsonMember>().swap(members_);
  std::vector<std::uint32_t>().swap(slots_);
  std::wstring().swap(decoded_);
}

std::size_t JsonDocument::CapacityBytes() const noexcept {
  std::size_t n = values_.capacity() * sizeof(JsonNode) + members_.capacity() * sizeof(JsonMember) +
                  slots_.capacity() * sizeof(std::uint32_t) + decoded_.capacity() * sizeof(wchar_t);
  for (const Chunk* c = first_; c != nullptr; c = c->next) n += sizeof(Chunk) + c->size;
  return n;
}

bool JsonDocument::Parse(std::wstring_view text) {
  Clear();
  JsonParser parser(this, text);
  JsonNode root;
  if (!parser.ParseDocument(&root)) {
    failure_.code = parser.Code();
    failure_.offset = parser.Offset();
    failure_.what = parser.What();
    values_.clear();
    members_.clear();
    return false;
  }
  root_ = root;
  depth_ = parser.Depth();
  return true;
}

void JsonDocument::ParseOrThrow(std::wstring_view text) {
  if (Parse(text)) return;
  std::string message =
      "JSON text is invalid at offset " + std::to_string(failure_.offset) + ": " + failure_.what;
  throw JsonException(failure_.code, message);
}

// --- the JsonValue tree, built from a document --------------------------------------------

namespace {

// The document that JsonValue::Parse and its relatives parse into, one per thread, so that
// parsing a tree costs the tree's own allocations only.
JsonDocument& TreeDocument() {
  thread_local JsonDocument doc;
  return doc;
}

// Keeps a thread's tree document from holding on to the memory of an unusually large text.
constexpr std::size_t kTreeDocumentKeep = 256 * 1024;

// Parses text and builds its tree into *out (null on entry). False for bad text, with the
// failure in the thread's document; throwing leaves *out unchanged.
bool ParseTree(std::wstring_view text, JsonValue* out, bool (*accept)(const JsonNode&),
               bool throwOnFailure) {
  JsonDocument& doc = TreeDocument();
  struct Trimmer {
    JsonDocument& doc;
    ~Trimmer() { doc.Trim(kTreeDocumentKeep); }
  } trim{doc};
  if (throwOnFailure) {
    doc.ParseOrThrow(text);
  } else if (!doc.Parse(text)) {
    return false;
  }
  if (accept != nullptr && !accept(doc.Root())) return false;
  JsonValue value;
  JsonParser::Build(doc.Root(), &value);
  *out = std::move(value);
  return true;
}

bool IsObjectNode(const JsonNode& node) { return node.IsObject(); }

}  // namespace

JsonValue JsonValue::Parse(std::wstring_view text) {
  JsonValue value;
  ParseTree(text, &value, nullptr, true);
  return value;
}

bool JsonValue::TryParse(std::wstring_view text, JsonValue* out) {
  JsonValue value;
  if (!ParseTree(text, &value, nullptr, false)) {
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
  if (!ParseTree(text, &value, IsObjectNode, false)) {
    out->Clear();
    return false;
  }
  *out = std::move(value.GetObject());
  return true;
}

}  // namespace Zelvo::Analytics::Json
