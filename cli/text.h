// Conversions between the UTF-8 of files, arguments and the terminal and the wide strings of
// the analytics library.
#ifndef ZELVO_CLI_TEXT_H_
#define ZELVO_CLI_TEXT_H_

#include <string>
#include <string_view>

namespace Zelvo {
namespace Cli {

// Decodes UTF-8 into a wide string (UTF-16 where wchar_t has 2 bytes, UTF-32 otherwise).
// Returns false, leaving *out unspecified, for text that is not well-formed UTF-8 (overlong
// forms, surrogates and code points above U+10FFFF included).
bool DecodeUtf8(std::string_view text, std::wstring* out);

// Encodes a wide string as UTF-8. A lone surrogate becomes U+FFFD.
std::string EncodeUtf8(std::wstring_view text);

// Removes white space (blank, tab, CR, LF) at both ends.
std::string_view Trim(std::string_view text);

}  // namespace Cli
}  // namespace Zelvo

#endif  // ZELVO_CLI_TEXT_H_
