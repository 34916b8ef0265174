#include "cli/text.h"

#include <cstdint>

namespace Zelvo {
namespace Cli {

namespace {

void AppendCodePoint(std::uint32_t cp, std::wstring* out) {
  if constexpr (sizeof(wchar_t) == 2) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
      return;
    }
  }
  out->push_back(static_cast<wchar_t>(cp));
}

void AppendUtf8(std::uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsSurrogate(std::uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

bool IsInvisibleControl(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// The length of the well-formed UTF-8 sequence at the start of text and its code point, or 0.
std::size_t DecodeOne(std::string_view text, std::uint32_t* cp) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t extra;
  std::uint32_t minimum;
  if (lead < 0x80) {
    *cp = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1, *cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, *cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, *cp = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() <= extra) return 0;
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<unsigned char>(text[k]);
    if ((next & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (next & 0x3F);
  }
  if (*cp < minimum || *cp > 0x10FFFF || IsSurrogate(*cp)) return 0;
  return extra + 1;
}

}  // namespace

bool DecodeUtf8(std::string_view text, std::wstring* out) {
  out->clear();
  out->reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t n = DecodeOne(text.substr(i), &cp);
    if (n == 0) return false;
    AppendCodePoint(cp, out);
    i += n;
  }
  return true;
}

std::string EncodeUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto cp = static_cast<std::uint32_t>(text[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) {
        const auto low = static_cast<std::uint32_t>(text[i + 1]);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
    }
    if (IsSurrogate(cp) || cp > 0x10FFFF) cp = 0xFFFD;
    AppendUtf8(cp, &out);
  }
  return out;
}

std::string Printable(std::string_view utf8, EscapeStyle style) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool json = style == EscapeStyle::kJson;
  auto escapeCodePoint = [&](std::uint32_t cp, std::string* out) {
    *out += json ? "\\u" : "\\u{";
    for (int shift = 12; shift >= 0; shift -= 4) *out += kHex[(cp >> shift) & 0xF];
    if (!json) *out += "}";
  };
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    std::uint32_t cp = 0;
    const std::size_t n = DecodeOne(utf8.substr(i), &cp);
    if (n == 0 || cp < 0x20 || cp == 0x7F) {
      const auto byte = static_cast<unsigned char>(utf8[i]);
      if (json) {
        escapeCodePoint(n == 0 ? 0xFFFD : cp, &out);
      } else {
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
      }
      ++i;
      continue;
    }
    if (IsInvisibleControl(cp)) {
      escapeCodePoint(cp, &out);
    } else {
      out.append(utf8, i, n);
    }
    i += n;
  }
  return out;
}

std::string Printable(std::wstring_view text) { return Printable(EncodeUtf8(text)); }

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace Cli
}  // namespace Zelvo
