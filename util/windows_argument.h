// One command-line argument quoted so that CommandLineToArgvW (and the C runtime) read it back
// as it was: for the command lines the service writes (its autostart entry, the detached copy
// of itself it starts) and those its tests start it with.
#ifndef ZELVO_UTIL_WINDOWS_ARGUMENT_H_
#define ZELVO_UTIL_WINDOWS_ARGUMENT_H_

#include <cstddef>
#include <string>

namespace Zelvo {
namespace Analytics {
namespace Util {

// The argument as it is when it holds no blank or quote and is not empty; otherwise within
// quotes, each quote escaped with a backslash and the backslashes before a quote (or the
// closing one) doubled.
inline std::wstring QuoteWindowsArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

}  // namespace Util
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_UTIL_WINDOWS_ARGUMENT_H_
