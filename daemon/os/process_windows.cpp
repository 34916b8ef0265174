/*
 * Reports a process's executable and resolves policy paths, both through CanonicalExecutablePath,
 * so that two spellings of one file come out as the same string. The path is opened and the open
 * handle is asked for its final name; every handle is closed before its function returns.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string_view>

#include "daemon/os/process.h"
#include "text/utf8.h"

namespace Zelvo::Analytics::Daemon {
namespace {

// The final path of an open file (links followed, the file system's letter case), without
// the \\?\ that GetFinalPathNameByHandleW puts in front.
std::optional<std::wstring> FinalPath(HANDLE file) {
  std::wstring path(MAX_PATH, L'\0');
  // On success n leaves out the terminating zero and is below the buffer's size; when the buffer
  // is too small, n is the size needed. The loop then grows the buffer and asks again.
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(n + 1);
  }
  constexpr std::wstring_view kUnc = L"\\\\?\\UNC\\";
  constexpr std::wstring_view kLocal = L"\\\\?\\";
  // The UNC form goes first because the local prefix is also the start of it: \\?\UNC\server\share
  // becomes \\server\share, where the local rule would leave UNC\server\share.
  if (path.compare(0, kUnc.size(), kUnc) == 0) return L"\\\\" + path.substr(kUnc.size());
  if (path.compare(0, kLocal.size(), kLocal) == 0) return path.substr(kLocal.size());
  return path;
}

std::optional<std::wstring> FinalPathOf(const std::wstring& path) {
  // Asks for attributes only and shares everything, so that a running or open file can still be
  // opened. The backup flag lets a directory be opened as well.
  const HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::wstring> final = FinalPath(file);
  ::CloseHandle(file);
  return final;
}

}  // namespace

std::optional<std::string> ProcessExecutable(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const HANDLE process =
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return std::nullopt;
  std::wstring image(32768, L'\0');
  // In: the buffer's capacity. Out: the characters written, without the terminating zero, to which
  // image is then cut.
  DWORD size = static_cast<DWORD>(image.size());
  const BOOL ok = ::QueryFullProcessImageNameW(process, 0, image.data(), &size);
  ::CloseHandle(process);
  if (!ok || size == 0) return std::nullopt;
  image.resize(size);
  return CanonicalExecutablePath(Zelvo::Text::EncodeUtf8Replacing(image));
}

std::string CanonicalExecutablePath(const std::string& path) {
  const std::optional<std::wstring> final = FinalPathOf(Zelvo::Text::DecodeUtf8Replacing(path));
  return final ? Zelvo::Text::EncodeUtf8Replacing(*final) : path;
}

bool IsAbsolutePath(std::wstring_view path) {
  auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  // C:\x passes, but C:x does not, since it depends on the drive's current directory.
  if (path.size() >= 3 &&
      ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
      path[1] == L':' && separator(path[2])) {
    return true;
  }
  return path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2]);
}

}  // namespace Zelvo::Analytics::Daemon
