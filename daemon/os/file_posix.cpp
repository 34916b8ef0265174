#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/os/file.h"
#include "platform/system_error.h"

namespace Zelvo::Analytics::Daemon {

bool ReadRegularFile(const std::string& path, std::uint64_t maxBytes, const char* what,
                     std::string* bytes, std::string* error) {
  // Opened without blocking, so that a FIFO fails at once instead of waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = Platform::SystemErrorText("cannot read the file", errno);
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *error = Platform::SystemErrorText("cannot read the file", errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    *error = "the file has " + std::to_string(st.st_size) + " bytes; " + what +
             " may have at most " + std::to_string(maxBytes);
    return false;
  }
  bytes->resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  // A file that grows meanwhile is read as far as its size when it was opened, and one byte
  // more shows that it grew.
  for (;;) {
    if (done == bytes->size()) {
      char extra;
      const ssize_t n = ::read(fd, &extra, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        *error = "the file changed while it was read";
        return false;
      }
      break;
    }
    const ssize_t n = ::read(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = Platform::SystemErrorText("cannot read the file", errno);
      return false;
    }
    if (n == 0) {
      bytes->resize(done);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool MakeDatabaseOwnerOnly(const std::string& path, std::string* error) {
  // By name, never by opening the files: closing any descriptor of a file drops every POSIX
  // lock this process holds on it, SQLite's included, and a connection that then closed
  // would take itself for the last one and delete the write-ahead log the others still write.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = path + suffix;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      *error = Platform::SystemErrorText("cannot read the mode of " + file, errno);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      *error = file + " is not a regular file";
      return false;
    }
    if ((st.st_mode & 077) == 0) continue;
    if (::chmod(file.c_str(), st.st_mode & 0700) != 0) {
      *error = Platform::SystemErrorText("cannot make " + file + " mode 0600", errno);
      return false;
    }
  }
  return true;
}

}  // namespace Zelvo::Analytics::Daemon
