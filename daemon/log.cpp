/*
 * Writes log lines to stderr or syslog, or drops them, as a process-wide sink and level decide.
 * Write tests the level without locking, then holds one mutex while it reads the sink and writes,
 * so lines from several threads do not mix. It does not escape the message; callers pass foreign
 * text through Quoted first if it must stay on one line of printable ASCII.
 */
#include "daemon/log.h"

#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "rpc/wire.h"

namespace Zelvo::Analytics::Daemon {
namespace {

std::mutex g_mutex;
// Guarded by g_mutex, whereas g_level is atomic so that LogEnabled needs no lock.
LogSink g_sink = LogSink::kStderr;
std::atomic<int> g_level{static_cast<int>(LogLevel::kInfo)};

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kDebug:
      return "debug";
  }
  return "?";
}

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

void ConfigureLog(LogSink sink, LogLevel level) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sink = sink;
  g_level.store(static_cast<int>(level));
  // openlog may keep the pointer to the name instead of copying it, so it must outlive the call,
  // as a literal does.
  if (sink == LogSink::kSyslog) ::openlog("zelvo-analyticsd", LOG_PID, LOG_DAEMON);
}

// Relies on the levels being numbered from the most severe upwards.
bool LogEnabled(LogLevel level) { return static_cast<int>(level) <= g_level.load(); }

void Write(LogLevel level, std::string_view message) {
  if (!LogEnabled(level)) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  switch (g_sink) {
    case LogSink::kNone:
      return;
    // The message goes in as an argument, never as the format, so a percent sign in it is
    // harmless; the explicit length is needed because a string_view may lack a terminating null.
    case LogSink::kSyslog:
      ::syslog(SyslogPriority(level), "%.*s", static_cast<int>(message.size()), message.data());
      return;
    case LogSink::kStderr: {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      tm utc{};
      ::gmtime_r(&now.tv_sec, &utc);
      char stamp[96];
      std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                    utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                    now.tv_nsec / 1000000);
      std::fprintf(stderr, "%s zelvo-analyticsd[%d] %s: %.*s\n", stamp,
                   static_cast<int>(::getpid()), LevelName(level), static_cast<int>(message.size()),
                   message.data());
      std::fflush(stderr);
      return;
    }
  }
}

// maxChars counts input bytes, not characters or output length. The limit is tested only when
// another byte follows: with 3, "abcd" gives "abc"... but "abc" gives plain "abc".
std::string Quoted(std::string_view utf8, std::size_t maxChars) {
  std::string out = "\"";
  std::size_t chars = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if (chars == maxChars) {
      out += "\"...";
      return out;
    }
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    ++chars;
    switch (c) {
      case '"':
        out += "\\\"";
        // Continues the for loop, past the hex step below the switch.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    // Bytes of multi-byte UTF-8 characters land here too: é becomes \xc3\xa9.
    if (c < 0x20 || c >= 0x7F) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string Quoted(std::wstring_view text, std::size_t maxChars) {
  // Converting only the part that can be shown keeps the cost bounded for huge texts; each
  // wide character gives at least one byte.
  const bool cut = text.size() > maxChars;
  std::string utf8 = Zelvo::Parlen::Wire::ToUtf8(cut ? text.substr(0, maxChars) : text);
  // No limit here, since one wide character can give several bytes. Five é with maxChars 3 are cut
  // to three, which makes six bytes, and all six must be shown.
  std::string out = Quoted(std::string_view(utf8), static_cast<std::size_t>(-1));
  if (cut) out += "...";
  return out;
}

}  // namespace Zelvo::Analytics::Daemon
