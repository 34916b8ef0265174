// Strict conversions between UTF-8 bytes and the library's wide text (UTF-16 code units on
// Windows, code points on Linux).
#pragma once

#include <string>
#include <string_view>

namespace Zelvo::Analytics::Json {

// Replaces *out with the wide form of the UTF-8 text. Returns false (and leaves *out
// unspecified) for anything that is not well-formed UTF-8: stray or missing continuation
// bytes, overlong forms, encoded surrogates, code points above U+10FFFF.
bool Utf8ToWide(std::string_view in, std::wstring* out);

// Replaces *out with the UTF-8 form of the wide text. Returns false (and leaves *out
// unspecified) for a unit that is no character: an unpaired surrogate, or on Linux a value
// above U+10FFFF.
bool WideToUtf8(std::wstring_view in, std::string* out);

}  // namespace Zelvo::Analytics::Json
