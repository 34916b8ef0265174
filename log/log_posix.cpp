#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>

#include "log/log_os.h"
#include "platform/system_error.h"

namespace Zelvo::Analytics::Daemon::Os {
namespace {

int SyslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return LOG_ERR;
    case LogLevel::kWarning:
      return LOG_WARNING;
    case LogLevel::kInfo:
      return LOG_INFO;
    case LogLevel::kDebug:
      return LOG_DEBUG;
  }
  return LOG_INFO;
}

}  // namespace

long CurrentProcessId() { return static_cast<long>(::getpid()); }

bool SyslogAvailable() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, _PATH_LOG);
  // Datagrams as a rule; some syslog daemons take a stream.
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (ok) return true;
  }
  return false;
}

void OpenSystemLog() { ::openlog("zelvo-analyticsd", LOG_PID, LOG_DAEMON); }

void WriteSystemLog(LogLevel level, std::string_view message) {
  ::syslog(SyslogPriority(level), "%.*s", static_cast<int>(message.size()), message.data());
}

// Whether fd is a regular file of a real file system: not a device, a FIFO, a socket, nor a
// file of /proc or /sys (/proc/self/mem passes for a regular file).
bool IsPlainFile(int fd) {
  struct stat st {};
  struct statfs fs {};
  constexpr long kProcMagic = 0x9fa0;
  constexpr long kSysfsMagic = 0x62656572;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fstatfs(fd, &fs) == 0 &&
         static_cast<long>(fs.f_type) != kProcMagic && static_cast<long>(fs.f_type) != kSysfsMagic;
}

std::FILE* OpenLogFile(const std::string& path, std::string* error) {
  // O_NONBLOCK: a FIFO named as the log must not hold up the start.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                  0600);
  if (fd >= 0 && !IsPlainFile(fd)) {
    ::close(fd);
    *error = "the log file " + path + " is not a regular file";
    return nullptr;
  }
  if (fd >= 0) ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
  std::FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "a");
  if (file == nullptr && errno == ENXIO) {
    *error = "the log file " + path + " is not a regular file";  // a FIFO nobody reads
  } else if (file == nullptr) {
    *error = Platform::SystemErrorText("cannot open the log file " + path, errno);
    if (fd >= 0) ::close(fd);
  }
  return file;
}

}  // namespace Zelvo::Analytics::Daemon::Os
