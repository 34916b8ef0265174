/*
 * Converts in one forward pass per direction, appending to a cleared output and returning false at
 * the first bad sequence. Utf8ToWide rebuilds a code point from its bytes and leaves the split
 * into surrogates to PushCodePoint; WideToUtf8 joins surrogates itself before it writes bytes. The
 * width of wchar_t, fixed at compile time, decides whether surrogate pairs are produced and
 * accepted.
 */
#include "json/utf8.h"

#include <cstdint>

namespace Zelvo::Analytics::Json {

namespace {

constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;

inline bool IsContinuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// Expects a code point already checked by the caller. With 16-bit units U+1F600 becomes 0xF600
// after the subtraction, giving 0xD83D and 0xDE00.
inline void PushCodePoint(std::wstring* out, std::uint32_t cp) {
  if (kWideIsUtf16 && cp > 0xFFFF) {
    cp -= 0x10000;
    out->push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out->push_back(static_cast<wchar_t>(cp));
  }
}

}  // namespace

bool Utf8ToWide(std::string_view in, std::wstring* out) {
  out->clear();
  out->reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const unsigned char* end = p + in.size();
  while (p != end) {
    unsigned char c = *p;
    if (c < 0x80) {
      out->push_back(static_cast<wchar_t>(c));
      ++p;
      continue;
    }
    std::uint32_t cp;
    int extra;
    std::uint32_t min;
    if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      extra = 1;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      extra = 2;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      extra = 3;
      min = 0x10000;
    } else {
      return false;  // a continuation byte, an overlong lead (C0, C1) or beyond F4
    }
    // end - p counts the lead byte too, so it must exceed extra before p[1] to p[extra] may be
    // read.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if (!IsContinuation(p[i])) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // min catches overlong forms that the lead byte alone does not show: E0 80 AF decodes to 0x2F,
    // below 0x800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    PushCodePoint(out, cp);
    p += extra + 1;
  }
  return true;
}

bool WideToUtf8(std::wstring_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::uint32_t u = static_cast<std::uint32_t>(in[i]);
    if (u < 0x80) {
      out->push_back(static_cast<char>(u));
      continue;
    }
    if (kWideIsUtf16) u &= 0xFFFF;
    if (u >= 0xD800 && u <= 0xDFFF) {
      if (!kWideIsUtf16 || u > 0xDBFF || i + 1 == in.size()) return false;
      std::uint32_t low = static_cast<std::uint32_t>(in[i + 1]) & 0xFFFF;
      if (low < 0xDC00 || low > 0xDFFF) return false;
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      // Skips the low half, which is already part of u.
      ++i;
    }
    if (u > 0x10FFFF) return false;
    if (u < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (u >> 6)));
    } else if (u < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (u >> 12)));
      out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (u >> 18)));
      out->push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    }
    // The last byte is the same for the two-, three- and four-byte forms; U+20AC ends up as E2 82
    // AC.
    out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
  return true;
}

}  // namespace Zelvo::Analytics::Json
