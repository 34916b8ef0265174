// Where the service keeps its files: the database when the command line does not say (one rule
// for the service and for zelvo-analytics, which reads the same file), and paths made absolute.
// The forms that read this process's environment are per OS: paths_posix.cpp,
// paths_windows.cpp (%LOCALAPPDATA%\ZelvoAnalytics\ for the database and the log).
#ifndef ZELVO_DAEMON_STORE_PATHS_H_
#define ZELVO_DAEMON_STORE_PATHS_H_

#include <string>

namespace Zelvo::Analytics::Daemon {

// The database path from the environment values given (nullptr or empty counts as unset):
// xdgStateHome/zelvo-analytics/analytics.db, else
// home/.local/state/zelvo-analytics/analytics.db; empty when both are unset. A relative
// XDG_STATE_HOME is ignored, as the XDG base directory rules ask.
std::string DefaultDatabasePath(const char* xdgStateHome, const char* home);

// The same from this process's XDG_STATE_HOME and HOME; on Windows
// %LOCALAPPDATA%\ZelvoAnalytics\analytics.db.
std::string DefaultDatabasePath();

// Where a detached service logs when there is no syslog to take its lines: zelvo-analyticsd.log
// in the directory that DefaultDatabasePath names; empty when that is empty.
std::string DefaultLogPath(const char* xdgStateHome, const char* home);
std::string DefaultLogPath();

// The policy the service reads when the command line names none:
// xdgConfigHome/zelvo-analytics/policy.json, else home/.config/zelvo-analytics/policy.json;
// empty when both are unset (a relative XDG_CONFIG_HOME is ignored). No file there means the
// defaults (every application of the user is admitted).
std::string DefaultPolicyPath(const char* xdgConfigHome, const char* home);
// The same from this process's XDG_CONFIG_HOME and HOME (Linux; the Windows service reads a
// policy only with --policy).
std::string DefaultPolicyPath();

// path made absolute against the working directory (the service leaves it for "/" when it
// detaches); unchanged when it is absolute already or the working directory cannot be read.
// Windows: GetFullPathNameW.
std::string AbsolutePath(const std::string& path);

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_STORE_PATHS_H_
