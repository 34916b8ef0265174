// The service's log: one line per event, to stderr (--foreground), to a file (--log-file,
// or when detached with no syslog to be had) or to syslog.
//
// Text that a peer sent (application names, data-class ids, parts of commands) goes into a
// log line only through Quoted(), which escapes it so that a peer can neither forge lines
// nor send control sequences to a terminal.
#ifndef ZELVO_LOG_LOG_H_
#define ZELVO_LOG_LOG_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace Zelvo::Analytics::Daemon {

enum class LogLevel { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3 };

enum class LogSink { kStderr, kSyslog, kFile, kNone };

// Where lines go and which are kept (those at level or more severe). Call before threads
// start; Write() may then be called from any thread. For kFile use ConfigureLogFile.
void ConfigureLog(LogSink sink, LogLevel level);
// The program the lines name ("zelvo-analyticsd" unless set); a constant text, set before
// ConfigureLog.
void SetLogProgram(const char* name);
// Lines appended to the file at path (created with mode 0600). False and the reason in
// *error when it cannot be opened; the log is then left as it was.
bool ConfigureLogFile(const std::string& path, LogLevel level, std::string* error);
// Opens the log file again (after a log rotation moved it away); nothing for other sinks.
// False and the reason in *error when it cannot be opened; lines then go on to the old one.
bool ReopenLogFile(std::string* error);
// Whether this machine's syslog socket (/dev/log) takes messages.
bool SyslogAvailable();
bool LogEnabled(LogLevel level);
// The level that a command line names: "error", "warning", "info" or "debug". False, and
// *level untouched, for any other text.
bool ParseLogLevel(std::string_view text, LogLevel* level);
// Those levels as the programs' errors and help name them.
inline constexpr char kLogLevelChoices[] = "error, warning, info or debug";
void Write(LogLevel level, std::string_view message);

inline void LogError(std::string_view m) { Write(LogLevel::kError, m); }
inline void LogWarning(std::string_view m) { Write(LogLevel::kWarning, m); }
inline void LogInfo(std::string_view m) { Write(LogLevel::kInfo, m); }
inline void LogDebug(std::string_view m) { Write(LogLevel::kDebug, m); }

// Lines written on this thread while a LogPeerScope lives are about one peer process, and
// are rate-limited per process: a burst of kLogBurst lines, then kLogLinesPerSecond. Lines
// over the limit are dropped and counted; the next line of that process that passes is
// preceded by one saying how many were suppressed. Errors are never suppressed. All
// processes' lines together also share one budget (log/log_budget.h), with a line saying
// how many it held back.
constexpr int kLogBurst = 50;
constexpr int kLogLinesPerSecond = 10;
class LogPeerScope {
 public:
  explicit LogPeerScope(pid_t peer) noexcept;
  ~LogPeerScope();
  LogPeerScope(const LogPeerScope&) = delete;
  LogPeerScope& operator=(const LogPeerScope&) = delete;

 private:
  pid_t previous_;
};

// Peer text as a double-quoted, printable-ASCII literal: \" \\ \n \t, other bytes below 0x20,
// 0x7F and everything outside ASCII as \xNN of its UTF-8 bytes. Longer texts are cut after
// maxChars characters and end in "...".
std::string Quoted(std::wstring_view text, std::size_t maxChars = 120);
std::string Quoted(std::string_view utf8, std::size_t maxChars = 120);

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_LOG_LOG_H_
