/*
 * Builds default paths from the environment values passed in. An XDG directory counts only when it
 * starts with a slash, otherwise the home directory is used, and an empty result means neither
 * would do.
 */
#include "daemon/store/paths.h"

namespace Zelvo::Analytics::Daemon {

std::string DefaultDatabasePath(const char* xdgStateHome, const char* home) {
  if (xdgStateHome != nullptr && *xdgStateHome == '/') {
    return std::string(xdgStateHome) + "/zelvo-analytics/analytics.db";
  }
  if (home != nullptr && *home != '\0') {
    return std::string(home) + "/.local/state/zelvo-analytics/analytics.db";
  }
  return std::string();
}

std::string DefaultPolicyPath(const char* xdgConfigHome, const char* home) {
  if (xdgConfigHome != nullptr && *xdgConfigHome == '/') {
    return std::string(xdgConfigHome) + "/zelvo-analytics/policy.json";
  }
  if (home != nullptr && *home != '\0') {
    return std::string(home) + "/.config/zelvo-analytics/policy.json";
  }
  return std::string();
}

std::string DefaultLogPath(const char* xdgStateHome, const char* home) {
  std::string path = DefaultDatabasePath(xdgStateHome, home);
  // Without this return, rfind's npos + 1 would be 0 and the result a bare file name, relative to
  // the working directory.
  if (path.empty()) return path;
  return path.substr(0, path.rfind('/') + 1) + "zelvo-analyticsd.log";
}

}  // namespace Zelvo::Analytics::Daemon
