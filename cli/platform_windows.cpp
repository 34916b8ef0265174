#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h.
#include <shellapi.h>
// The C runtime.
#include <fcntl.h>
#include <io.h>

#include "cli/platform.h"
#include "rpc/transport.h"
#include "text/utf8.h"

namespace Zelvo {
namespace Cli {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  // Our output is UTF-8; a console shows it as such once told.
  ::SetConsoleOutputCP(CP_UTF8);
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(Zelvo::Text::EncodeUtf8Replacing(wide[i]));
  ::LocalFree(wide);
  return args;
}

bool UseEndpointDirectory(const std::string&, std::string* error) {
  *error =
      "--endpoint-dir is for Unix sockets; on Windows set PARLEN_RPC_PIPE_PREFIX to reach the "
      "service of another pipe";
  return false;
}

int OpenForReading(const std::string& path) {
  return ::_wopen(Zelvo::Text::DecodeUtf8Replacing(path).c_str(),
                  _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

bool ErrorIsConsole() {
  // A console, not merely a character device (NUL is one too).
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != FALSE;
}

}  // namespace Cli
}  // namespace Zelvo
