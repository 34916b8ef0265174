/*
 * Builds the default database and log paths under the user's LOCALAPPDATA folder and has the Win32
 * API make other paths absolute, converting between the callers' UTF-8 and the API's UTF-16.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "daemon/store/paths.h"
#include "rpc/transport.h"
#include "text/utf8.h"

namespace Zelvo::Analytics::Daemon {
namespace {

// %LOCALAPPDATA%\ZelvoAnalytics\name, or empty when LOCALAPPDATA is not set.
std::string InDataFolder(const char* name) {
  const std::string base = Zelvo::Parlen::Wire::ReadEnv("LOCALAPPDATA").value_or("");
  return base.empty() ? std::string() : base + "\\ZelvoAnalytics\\" + name;
}

}  // namespace

std::string DefaultDatabasePath() { return InDataFolder("analytics.db"); }

std::string DefaultLogPath() { return InDataFolder("zelvo-analyticsd.log"); }

std::string AbsolutePath(const std::string& path) {
  if (path.empty()) return path;
  const std::wstring wide = Zelvo::Text::DecodeUtf8Replacing(path);
  // Without a buffer the call returns the size with the terminating null; the second call returns
  // the length without it, so n >= size means the result did not fit.
  const DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  const DWORD n = ::GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (n == 0 || n >= size) return path;
  full.resize(n);
  return Zelvo::Text::EncodeUtf8Replacing(full);
}

}  // namespace Zelvo::Analytics::Daemon
