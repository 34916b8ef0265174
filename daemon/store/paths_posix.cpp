/*
 * Takes the default locations from the XDG and HOME environment variables, read anew at each call,
 * and makes relative paths absolute against the current directory.
 */
#include <limits.h>
#include <unistd.h>

#include <cstdlib>

#include "daemon/store/paths.h"

namespace Zelvo::Analytics::Daemon {

std::string DefaultDatabasePath() {
  return DefaultDatabasePath(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
}

std::string DefaultLogPath() {
  return DefaultLogPath(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
}

std::string DefaultPolicyPath() {
  return DefaultPolicyPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  std::string base(cwd);
  // The root directory is the one that already ends in a slash: from / the path a.db gives /a.db,
  // not //a.db.
  if (base.back() != '/') base += '/';
  return base + path;
}

}  // namespace Zelvo::Analytics::Daemon
