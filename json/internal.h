// Pieces the JSON layer's parser, writer and values share: how a wide unit is read, and the
// scan over the units of a string that need no escape.
#ifndef ZELVO_JSON_INTERNAL_H_
#define ZELVO_JSON_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Zelvo::Analytics::Json::internal {

// wchar_t holds a whole code point on Linux and a UTF-16 code unit on Windows.
inline constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;

inline std::uint32_t Unit(wchar_t c) noexcept { return static_cast<std::uint32_t>(c); }

// FNV-1a over the units of a member name, for the hash indexes of large objects.
inline std::uint32_t HashName(std::wstring_view name) noexcept {
  std::uint32_t h = 2166136261u;
  for (wchar_t c : name) {
    h ^= Unit(c);
    h *= 16777619u;
  }
  return h;
}

inline bool IsHighSurrogate(std::uint32_t u) noexcept { return u >= 0xD800 && u <= 0xDBFF; }
inline bool IsLowSurrogate(std::uint32_t u) noexcept { return u >= 0xDC00 && u <= 0xDFFF; }

// True for a unit that Stringify writes as it is (no escape, no surrogate handling).
inline bool IsPlainOut(std::uint32_t u) noexcept {
  return u >= 0x20 && u != '"' && u != '\\' && u < 0xD800;
}

// Steps over units that need no escape, several at a time where the processor allows;
// stops at or before the first unit that needs a closer look.
inline const wchar_t* SkipPlain(const wchar_t* p, const wchar_t* end) noexcept {
#if defined(__SSE2__)
  if (kWideIsUtf16) {
    const __m128i quote = _mm_set1_epi16('"');
    const __m128i backslash = _mm_set1_epi16('\\');
    const __m128i space = _mm_set1_epi16(0x20);  // below it (signed): controls, >= U+8000
    while (end - p >= 8) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i stop =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v, quote), _mm_cmpeq_epi16(v, backslash)),
                       _mm_cmplt_epi16(v, space));
      int mask = _mm_movemask_epi8(stop);
      if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask)) / 2;
      p += 8;
    }
  } else {
    const __m128i quote = _mm_set1_epi32('"');
    const __m128i backslash = _mm_set1_epi32('\\');
    const __m128i space = _mm_set1_epi32(0x20);    // below it (signed): controls, negatives
    const __m128i plain = _mm_set1_epi32(0xD7FF);  // above it: surrogates and beyond
    while (end - p >= 4) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i stop =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(v, quote), _mm_cmpeq_epi32(v, backslash)),
                       _mm_or_si128(_mm_cmplt_epi32(v, space), _mm_cmpgt_epi32(v, plain)));
      int mask = _mm_movemask_epi8(stop);
      if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask)) / 4;
      p += 4;
    }
  }
#endif
  while (p != end && IsPlainOut(Unit(*p))) ++p;
  return p;
}

// Copies units that need no escape from *p to *dst, several at a time where the processor
// allows; stops at or before the first unit that needs a closer look. *dst must have room
// for all of [*p, end).
inline void CopyPlain(const wchar_t** p, const wchar_t* end, wchar_t** dst) noexcept {
#if defined(__SSE2__)
  const wchar_t* src = *p;
  wchar_t* out = *dst;
  constexpr std::ptrdiff_t kLanes = 16 / sizeof(wchar_t);
  while (end - src >= kLanes) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    __m128i stop;
    if (kWideIsUtf16) {
      stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v, _mm_set1_epi16('"')),
                                       _mm_cmpeq_epi16(v, _mm_set1_epi16('\\'))),
                          _mm_cmplt_epi16(v, _mm_set1_epi16(0x20)));
    } else {
      stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(v, _mm_set1_epi32('"')),
                                       _mm_cmpeq_epi32(v, _mm_set1_epi32('\\'))),
                          _mm_or_si128(_mm_cmplt_epi32(v, _mm_set1_epi32(0x20)),
                                       _mm_cmpgt_epi32(v, _mm_set1_epi32(0xD7FF))));
    }
    int mask = _mm_movemask_epi8(stop);
    if (mask != 0) {
      std::size_t n = __builtin_ctz(static_cast<unsigned>(mask)) / sizeof(wchar_t);
      src += n;
      out += n;
      break;
    }
    src += kLanes;
    out += kLanes;
  }
  *p = src;
  *dst = out;
#else
  const wchar_t* src = *p;
  wchar_t* out = *dst;
  while (src != end && IsPlainOut(Unit(*src))) *out++ = *src++;
  *p = src;
  *dst = out;
#endif
}

}  // namespace Zelvo::Analytics::Json::internal

#endif  // ZELVO_JSON_INTERNAL_H_
