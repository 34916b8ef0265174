/*
 * Asks the kernel, through /proc, which file a process runs, and resolves policy paths to the same
 * real-path form so that the two can be compared as strings.
 */
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "daemon/os/process.h"

namespace Zelvo::Analytics::Daemon {

std::optional<std::string> ProcessExecutable(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return std::nullopt;
  // readlink adds no terminating zero, so the string is built from the length it returned.
  return std::string(target, static_cast<std::size_t>(n));
}

std::string CanonicalExecutablePath(const std::string& path) {
  // The kernel reports a process's executable by its real path.
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
}

bool IsAbsolutePath(std::wstring_view path) { return !path.empty() && path[0] == L'/'; }

}  // namespace Zelvo::Analytics::Daemon
