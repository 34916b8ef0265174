/*
 * Opens and reads input files and checks JSON text, turning each failure into a message for the
 * user. ReadInputFile builds on OpenInputDescriptor, while JsonSyntaxError works on text already
 * in memory.
 */
#include "cli/input_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "cli/platform.h"
#include "json/document.h"
#include "json/position.h"
#include "platform/system_error.h"

namespace Zelvo {
namespace Cli {

// The caller owns the descriptor and must close it; -1 means that error is filled.
int OpenInputDescriptor(const std::string& path, std::string* error) {
  const int fd = OpenForReading(path);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    *error = Zelvo::Analytics::Platform::SystemErrorText(path + ": cannot be read", errno);
    // Closed only after the message is made, since close can change errno.
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // A directory can be opened for reading, and would otherwise fail only at the first read.
  if (S_ISDIR(info.st_mode)) {
    *error = Zelvo::Analytics::Platform::SystemErrorText(path + ": cannot be read", EISDIR);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool ReadInputFile(const std::string& path, std::string* content, std::string* error) {
  const int fd = OpenInputDescriptor(path, error);
  if (fd < 0) return false;
  content->clear();
  char chunk[1 << 16];
  ssize_t n;
  // Reads to the end of the file at 0 bytes; a read broken off by a signal (EINTR) is tried again.
  while ((n = ::read(fd, chunk, sizeof chunk)) != 0) {
    if (n > 0) {
      content->append(chunk, static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      *error = Zelvo::Analytics::Platform::SystemErrorText(path + ": cannot be read", errno);
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

// An empty result means that the text is valid JSON.
std::string JsonSyntaxError(std::wstring_view text) {
  try {
    // Checked in a pooled document: no tree is built for a text that is only checked.
    Analytics::Json::JsonDocument doc;
    doc.ParseOrThrow(text);
    return std::string();
  } catch (const std::exception& e) {
    return Analytics::Json::SyntaxErrorAt(text, e.what());
  }
}

}  // namespace Cli
}  // namespace Zelvo
