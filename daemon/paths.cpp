/*
 * Works out where the database and the log go by default, and makes a relative path absolute. The
 * overloads without arguments only fetch the environment, so the rules themselves depend on
 * nothing but their arguments.
 */
#include "daemon/paths.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>

namespace Zelvo::Analytics::Daemon {

std::string DefaultDatabasePath(const char* xdgStateHome, const char* home) {
  // A relative XDG_STATE_HOME is ignored, as if unset, and HOME is tried next.
  if (xdgStateHome != nullptr && *xdgStateHome == '/') {
    return std::string(xdgStateHome) + "/zelvo-analytics/analytics.db";
  }
  if (home != nullptr && *home != '\0') {
    return std::string(home) + "/.local/state/zelvo-analytics/analytics.db";
  }
  return std::string();
}

std::string DefaultDatabasePath() {
  return DefaultDatabasePath(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
}

std::string DefaultLogPath(const char* xdgStateHome, const char* home) {
  std::string path = DefaultDatabasePath(xdgStateHome, home);
  if (path.empty()) return path;
  // Keeps the database's directory up to its last '/' and swaps the file name.
  return path.substr(0, path.rfind('/') + 1) + "zelvo-analyticsd.log";
}

std::string DefaultLogPath() {
  return DefaultLogPath(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
}

std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  std::string base(cwd);
  // In the root directory cwd is already "/", and a second slash would give "//x".
  if (base.back() != '/') base += '/';
  return base + path;
}

}  // namespace Zelvo::Analytics::Daemon
