#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h.
#include <fcntl.h>
#include <io.h>

#include "log/log_os.h"
#include "platform/system_error.h"
#include "text/utf8.h"

namespace Zelvo::Analytics::Daemon::Os {

long CurrentProcessId() { return static_cast<long>(::GetCurrentProcessId()); }

// The service logs to a file on Windows (docs/service.md); nothing goes to the event log.
bool SyslogAvailable() { return false; }
void OpenSystemLog() {}
void WriteSystemLog(LogLevel, std::string_view) {}

std::FILE* OpenLogFile(const std::string& path, std::string* error) {
  // The file inherits the security of its folder, which the service made for this user.
  // Shared for reading and deleting, so the log can be read, and rotated, while it runs.
  const HANDLE handle =
      ::CreateFileW(Zelvo::Text::DecodeUtf8Replacing(path).c_str(), FILE_APPEND_DATA,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = Platform::SystemErrorText("cannot open the log file " + path,
                                       static_cast<int>(::GetLastError()));
    return nullptr;
  }
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    ::CloseHandle(handle);
    *error = "the log file " + path + " is not a regular file";
    return nullptr;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND | _O_WRONLY);
  std::FILE* file = fd < 0 ? nullptr : ::_fdopen(fd, "a");
  if (file == nullptr) {
    *error = "cannot open the log file " + path;
    if (fd >= 0) {
      ::_close(fd);
    } else {
      ::CloseHandle(handle);
    }
  }
  return file;
}

}  // namespace Zelvo::Analytics::Daemon::Os
