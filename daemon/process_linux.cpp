/*
 * Finds a process's executable by reading the link that /proc keeps for its pid.
 */
#include <limits.h>
#include <unistd.h>

#include "daemon/process.h"

namespace Zelvo::Analytics::Daemon {

std::optional<std::string> ProcessExecutable(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return std::nullopt;
  // readlink adds no terminating null, so n sets the length.
  return std::string(target, static_cast<std::size_t>(n));
}

}  // namespace Zelvo::Analytics::Daemon
