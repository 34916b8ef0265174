// Both policies share one decoder and one encoder, each with a fast path for runs of ASCII
// (sixteen units at a time, with SSE2 where the compiler has it): text is mostly ASCII (JSON
// documents), so those are the loops that matter for speed.
#include "text/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Zelvo::Text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr bool kUtf16 = sizeof(wchar_t) == 2;
// The code units of wchar_t as an unsigned type (wchar_t is signed on Linux).
using WideUnit = std::conditional_t<kUtf16, char16_t, char32_t>;

inline std::uint32_t Unit(wchar_t c) { return static_cast<WideUnit>(c); }

inline char* PutScalar(char* out, char32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

inline wchar_t* PutWide(wchar_t* out, char32_t cp) {
  if (kUtf16 && cp >= 0x10000) {
    cp -= 0x10000;
    *out++ = static_cast<wchar_t>(0xD800 + (cp >> 10));
    *out++ = static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
  } else {
    *out++ = static_cast<wchar_t>(cp);
  }
  return out;
}

constexpr std::size_t kBlock = 16;
constexpr std::size_t kChunk = 4096;

// Copies whole blocks of ASCII code units from in to out, narrowing them, up to the first block
// that holds anything else; returns how many units it copied.
std::size_t NarrowAscii(const wchar_t* __restrict in, char* __restrict out, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen units at a time: any unit outside ASCII has a bit set above the lowest seven;
  // otherwise the units are packed down to bytes (saturation cannot change values below 0x80).
  const __m128i high = kUtf16 ? _mm_set1_epi16(static_cast<short>(0xFF80))
                              : _mm_set1_epi32(static_cast<int>(0xFFFFFF80u));
  const __m128i zero = _mm_setzero_si128();
  for (; i + kBlock <= n; i += kBlock) {
    const __m128i* p = reinterpret_cast<const __m128i*>(in + i);
    __m128i bytes;
    if (kUtf16) {
      const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1);
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(_mm_or_si128(a, b), high), zero)) !=
          0xFFFF) {
        break;
      }
      bytes = _mm_packus_epi16(a, b);
    } else {
      const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1);
      const __m128i c = _mm_loadu_si128(p + 2), d = _mm_loadu_si128(p + 3);
      const __m128i any = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(any, high), zero)) != 0xFFFF) break;
      bytes = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
  }
  return i;
#else
  for (; i + kBlock <= n; i += kBlock) {
    std::uint32_t any = 0;
    for (std::size_t k = 0; k < kBlock; ++k) any |= Unit(in[i + k]);
    if (any >= 0x80) break;
    for (std::size_t k = 0; k < kBlock; ++k) out[i + k] = static_cast<char>(in[i + k]);
  }
  return i;
#endif
}

// Copies whole blocks of ASCII bytes from in to out, widening them, up to the first block
// that holds anything else; returns how many bytes it copied.
std::size_t WidenAscii(const unsigned char* __restrict in, wchar_t* __restrict out, std::size_t n) {
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    std::uint64_t a, b;
    std::memcpy(&a, in + i, 8);
    std::memcpy(&b, in + i + 8, 8);
    if (((a | b) & 0x8080808080808080ull) != 0) break;
    for (std::size_t k = 0; k < kBlock; ++k) out[i + k] = static_cast<wchar_t>(in[i + k]);
  }
  return i;
}

// The code point of the unit at in[*i] (with its low surrogate), advancing *i past it; false
// when the unit is no character.
inline bool NextScalar(const wchar_t* in, std::size_t n, std::size_t* i, char32_t* cp) {
  const std::uint32_t c = Unit(in[(*i)++]);
  if (kUtf16) {
    if (c >= 0xD800 && c <= 0xDBFF && *i < n && Unit(in[*i]) >= 0xDC00 && Unit(in[*i]) <= 0xDFFF) {
      *cp = 0x10000 + ((c - 0xD800) << 10) + (Unit(in[*i]) - 0xDC00);
      ++*i;
      return true;
    }
    *cp = c;
    return c < 0xD800 || c > 0xDFFF;
  }
  *cp = c;
  return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// Appends the UTF-8 form of text to *out, a chunk at a time through a local buffer, so the
// result's memory is written once instead of being zero-filled first. kStrict: false at the
// first unit that is no character.
template <bool kStrict>
bool Encode(std::wstring_view text, std::string* out) {
  const wchar_t* in = text.data();
  const std::size_t n = text.size();
  // At most 4 bytes per unit, and one unit more when a surrogate pair ends past the chunk.
  char buffer[(kChunk + 1) * 4];
  out->reserve(out->size() + n);
  std::size_t i = 0;
  while (i < n) {
    char* o = buffer;
    const std::size_t stop = std::min(n, i + kChunk);
    while (i < stop) {
      const std::size_t run = NarrowAscii(in + i, o, stop - i);
      i += run;
      o += run;
      // A block with something else in it: one unit at a time, then blocks again.
      for (const std::size_t blockStop = std::min(stop, i + kBlock); i < blockStop;) {
        if (Unit(in[i]) < 0x80) {
          *o++ = static_cast<char>(in[i++]);
          continue;
        }
        char32_t cp;
        if (!NextScalar(in, n, &i, &cp)) {
          if (kStrict) return false;
          cp = kReplacement;
        }
        o = PutScalar(o, cp);
      }
    }
    out->append(buffer, static_cast<std::size_t>(o - buffer));
  }
  return true;
}

// The sequence at s[i..n) by table 3-7: its length, or on failure the length of its maximal
// ill-formed subpart (at least 1) with ok false.
inline std::size_t Sequence(const unsigned char* s, std::size_t i, std::size_t n, char32_t* cp,
                            bool* ok) {
  const unsigned char b0 = s[i];
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 < 0x80) {
    *cp = b0;
    *ok = true;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    *cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    *cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    *cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *ok = false;
    return 1;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= n || s[j] < lo || s[j] > hi) {
      *ok = false;
      return j - i;
    }
    *cp = (*cp << 6) | (s[j] & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  *ok = true;
  return j - i;
}

// Appends the wide form of text to *out, a chunk at a time. kStrict: false at the first
// ill-formed sequence; otherwise each maximal subpart becomes U+FFFD.
template <bool kStrict>
bool Decode(std::string_view text, std::wstring* out) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Every byte gives at most one code unit (a 4-byte sequence gives two UTF-16 units).
  out->reserve(out->size() + n);
  wchar_t buffer[kChunk + kBlock + 2];
  std::size_t i = 0;
  while (i < n) {
    wchar_t* o = buffer;
    while (i < n && o < buffer + kChunk) {
      const std::size_t room = static_cast<std::size_t>(buffer + kChunk - o);
      const std::size_t run = WidenAscii(s + i, o, std::min(n - i, room));
      i += run;
      o += run;
      if (o >= buffer + kChunk) break;
      for (const std::size_t stop = std::min(n, i + kBlock); i < stop;) {
        char32_t cp;
        bool ok;
        i += Sequence(s, i, n, &cp, &ok);
        if (!ok) {
          if (kStrict) return false;
          cp = kReplacement;
        }
        o = PutWide(o, cp);
      }
    }
    out->append(buffer, static_cast<std::size_t>(o - buffer));
  }
  return true;
}

}  // namespace

bool DecodeUtf8(std::string_view in, std::wstring* out) {
  out->clear();
  return Decode<true>(in, out);
}

std::wstring DecodeUtf8Replacing(std::string_view in) {
  std::wstring out;
  Decode<false>(in, &out);
  return out;
}

bool EncodeUtf8(std::wstring_view in, std::string* out) {
  out->clear();
  return Encode<true>(in, out);
}

std::string EncodeUtf8Replacing(std::wstring_view in) {
  std::string out;
  Encode<false>(in, &out);
  return out;
}

void AppendUtf8Replacing(std::wstring_view in, std::string* out) { Encode<false>(in, out); }

std::size_t DecodeSequence(std::string_view text, char32_t* cp) noexcept {
  if (text.empty()) return 0;
  bool ok;
  const std::size_t length =
      Sequence(reinterpret_cast<const unsigned char*>(text.data()), 0, text.size(), cp, &ok);
  return ok ? length : 0;
}

std::size_t Utf8LengthBound(std::wstring_view text) noexcept {
  // Records are mostly ASCII: a block of units whose bits together stay below 0x80 adds
  // nothing, and that test is one OR per unit that the compiler does several at a time.
  constexpr std::size_t kBoundBlock = 32;
  std::size_t n = text.size();
  for (std::size_t at = 0; at < text.size(); at += kBoundBlock) {
    const std::wstring_view block = text.substr(at, kBoundBlock);
    std::uint32_t bits = 0;
    for (wchar_t c : block) bits |= static_cast<std::uint32_t>(c);
    if ((bits & ~std::uint32_t{0x7F}) == 0) continue;
    for (wchar_t c : block) {
      const std::uint32_t u = Unit(c);
      n += static_cast<std::size_t>(u >= 0x80) + static_cast<std::size_t>(u >= 0x800) +
           static_cast<std::size_t>(!kUtf16 && u >= 0x10000 && u <= 0x10FFFF);
    }
  }
  return n;
}

std::size_t Utf16Length(std::wstring_view text) noexcept {
  if (kUtf16) return text.size();
  std::size_t n = text.size();
  for (wchar_t c : text) {
    const std::uint32_t u = Unit(c);
    if (u > 0xFFFF && u <= 0x10FFFF) ++n;
  }
  return n;
}

}  // namespace Zelvo::Text
