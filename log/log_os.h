// The operating system's side of the service's log (log/log.h): log_posix.cpp,
// log_windows.cpp.
#ifndef ZELVO_LOG_LOG_OS_H_
#define ZELVO_LOG_LOG_OS_H_

#include <cstdio>
#include <string>
#include <string_view>

#include "log/log.h"

namespace Zelvo::Analytics::Daemon::Os {

long CurrentProcessId();
// The system's own log (syslog); Windows has none the service writes to.
bool SyslogAvailable();
void OpenSystemLog();
void WriteSystemLog(LogLevel level, std::string_view message);
// A log file opened for appending, this user's alone, never through a symbolic link (POSIX);
// nullptr and the reason in *error on failure, or when it is not a regular file (a device, a
// FIFO, a pipe, a file of /proc or /sys).
std::FILE* OpenLogFile(const std::string& path, std::string* error);

}  // namespace Zelvo::Analytics::Daemon::Os

#endif  // ZELVO_LOG_LOG_OS_H_
