/*
 * Reads UTF-8 one sequence at a time and either copies it or writes an escape in its place. The
 * wide overload converts to UTF-8 first and then takes the same path in the terminal style.
 * Trimming is separate and copies nothing: its result points into the caller's text, which must
 * outlive it.
 */
#include "cli/text.h"

#include <cstdint>

#include "text/utf8.h"

namespace Zelvo {
namespace Cli {

namespace {

bool IsInvisibleControl(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string Printable(std::string_view utf8, EscapeStyle style) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool json = style == EscapeStyle::kJson;
  auto escapeCodePoint = [&](std::uint32_t cp, std::string* out) {
    *out += json ? "\\u" : "\\u{";
    // Four digits are enough, since no code point passed in is above 0xFFFD: U+202E gives 2, 0, 2,
    // e.
    for (int shift = 12; shift >= 0; shift -= 4) *out += kHex[(cp >> shift) & 0xF];
    if (!json) *out += "}";
  };
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp = 0;
    const std::size_t n = Text::DecodeSequence(utf8.substr(i), &cp);
    if (n == 0 || cp < 0x20 || cp == 0x7F) {
      const auto byte = static_cast<unsigned char>(utf8[i]);
      if (json) {
        escapeCodePoint(n == 0 ? 0xFFFD : cp, &out);
      } else {
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
      }
      // A malformed byte is passed over alone, so decoding resumes at the very next byte and keeps
      // a valid sequence that follows.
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

std::string Printable(std::wstring_view text) {
  return Printable(Zelvo::Text::EncodeUtf8Replacing(text));
}

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace Cli
}  // namespace Zelvo
