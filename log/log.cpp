/*
 * Filters, rate-limits and writes log lines to one configured sink. Write() checks the level
 * without a lock, then under g_mutex puts a line about a peer through that peer's token bucket and
 * the shared budget before it reaches stderr, the file or syslog. Lines on a thread with no
 * LogPeerScope skip both limits. The Quoted() functions stand apart and touch no shared state.
 */
#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include "log/log_budget.h"
#include "log/log_os.h"
#include "text/utf8.h"

namespace Zelvo::Analytics::Daemon {
namespace {

// Guards the sink, the file, its path, the program name, the peer table and the shared budget. It
// is not recursive, so code that runs under it must call WriteLine(), not Write().
std::mutex g_mutex;
LogSink g_sink = LogSink::kStderr;
std::FILE* g_file = nullptr;  // the log file of kFile
std::string g_filePath;
// Atomic because LogEnabled() reads it without g_mutex.
std::atomic<int> g_level{static_cast<int>(LogLevel::kInfo)};
// Only the pointer is kept, so the text given to SetLogProgram() must outlive all logging.
const char* g_program = "zelvo-analyticsd";

// The peer process the lines of this thread are about; 0 for none.
thread_local pid_t t_peer = 0;

// A token bucket per peer process (under g_mutex).
struct PeerAllowance {
  double tokens = kLogBurst;
  std::chrono::steady_clock::time_point refilled;
  long long suppressed = 0;
};
std::unordered_map<pid_t, PeerAllowance> g_peers;
// Every peer's lines together (under g_mutex).
LineBudget g_shared(kLogSharedBurst, kLogSharedPerSecond);
// Past this many processes, those with a full bucket and nothing suppressed are forgotten.
constexpr std::size_t kMaxPeersKept = 4096;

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

// One line: time, program, pid, level, message. Called under g_mutex.
void WriteLine(std::FILE* out, LogLevel level, std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The part of the second that the stamp shows: 12345678 ms since the epoch leaves 678.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  const std::tm* utc = std::gmtime(&seconds);  // its buffer is ours: g_mutex is held
  char stamp[96] = "?";
  if (utc != nullptr) {
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc->tm_year + 1900,
                  utc->tm_mon + 1, utc->tm_mday, utc->tm_hour, utc->tm_min, utc->tm_sec,
                  static_cast<int>(ms.count()));
  }
  // The message is a view with no guaranteed terminator, so its length goes in as the precision.
  std::fprintf(out, "%s %s[%ld] %s: %.*s\n", stamp, g_program, Os::CurrentProcessId(),
               LevelName(level), static_cast<int>(message.size()), message.data());
  // Flushed line by line, so a line does not sit in the stdio buffer if the process dies.
  std::fflush(out);
}

}  // namespace

void SetLogProgram(const char* name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_program = name;
}

bool ConfigureLogFile(const std::string& path, LogLevel level, std::string* error) {
  // Opened before anything changes, so a failure leaves the old sink, file and level in force.
  std::FILE* file = Os::OpenLogFile(path, error);
  if (file == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_file != nullptr) std::fclose(g_file);
  g_file = file;
  g_filePath = path;
  g_sink = LogSink::kFile;
  g_level.store(static_cast<int>(level));
  return true;
}

bool ReopenLogFile(std::string* error) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_sink != LogSink::kFile) return true;
    // Copied so that other threads can go on logging to the old file while the new one is opened.
    path = g_filePath;
  }
  std::FILE* file = Os::OpenLogFile(path, error);
  if (file == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  std::fclose(g_file);
  g_file = file;
  return true;
}

bool SyslogAvailable() { return Os::SyslogAvailable(); }

void ConfigureLog(LogSink sink, LogLevel level) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sink = sink;
  g_level.store(static_cast<int>(level));
  if (sink == LogSink::kSyslog) Os::OpenSystemLog();
}

// Lower values are more severe: at kInfo (2) a kWarning (1) passes and a kDebug (3) does not.
bool LogEnabled(LogLevel level) { return static_cast<int>(level) <= g_level.load(); }

bool ParseLogLevel(std::string_view text, LogLevel* level) {
  for (LogLevel candidate :
       {LogLevel::kError, LogLevel::kWarning, LogLevel::kInfo, LogLevel::kDebug}) {
    // Compared with the names the log itself prints; the match is exact, case included.
    if (text == LevelName(candidate)) {
      *level = candidate;
      return true;
    }
  }
  return false;
}

namespace {

// Declared here because AllowPeerLine() writes its notices through it.
void WriteLine(LogLevel level, std::string_view message);

// Whether a line about peer may be written now; writes the count of suppressed lines first
// when some were. Under g_mutex.
bool AllowPeerLine(pid_t peer, LogLevel level) {
  const auto now = std::chrono::steady_clock::now();
  if (g_peers.size() >= kMaxPeersKept) {
    for (auto it = g_peers.begin(); it != g_peers.end();) {
      const double idle = std::chrono::duration<double>(now - it->second.refilled).count();
      // The bucket as it would be if refilled now: 20 tokens and 3 idle seconds make 20 + 30 = 50,
      // full. Forgetting such an entry changes nothing, since a new one starts full too.
      const bool full = it->second.tokens + idle * kLogLinesPerSecond >= kLogBurst;
      it = full && it->second.suppressed == 0 ? g_peers.erase(it) : std::next(it);
    }
  }
  auto [it, fresh] = g_peers.try_emplace(peer);
  PeerAllowance& a = it->second;
  if (fresh) a.refilled = now;
  const double elapsed = std::chrono::duration<double>(now - a.refilled).count();
  // At 10 a second, 0.4 tokens and 0.25 s give 2.9; the cap keeps a long idle time from saving up
  // more than one burst.
  a.tokens = std::min<double>(kLogBurst, a.tokens + elapsed * kLogLinesPerSecond);
  a.refilled = now;
  // The peer's own limit comes first, so a peer over it takes nothing from the shared budget.
  if (a.tokens < 1 && level != LogLevel::kError) {
    ++a.suppressed;
    return false;
  }
  // An error may pass with less than one token; the floor of zero keeps errors from running up a
  // debt.
  a.tokens = std::max(0.0, a.tokens - 1);
  // Errors neither ask for nor use up a shared token. A line refused here has already cost the
  // peer its token, and is counted by g_shared, not in a.suppressed.
  if (level != LogLevel::kError && !g_shared.Take(now)) return false;
  // The notices go straight to the sink and cost no tokens.
  if (const std::string held = g_shared.TakeHeldBackLine(); !held.empty()) {
    WriteLine(LogLevel::kWarning, held);
  }
  if (a.suppressed > 0) {
    WriteLine(LogLevel::kWarning, "pid " + std::to_string(peer) + ": " +
                                      std::to_string(a.suppressed) +
                                      " log line(s) suppressed (more than " +
                                      std::to_string(kLogLinesPerSecond) + " a second)");
    a.suppressed = 0;
  }
  return true;
}

}  // namespace

// Remembering the previous peer lets scopes nest: the inner one's end restores the outer one's
// peer.
LogPeerScope::LogPeerScope(pid_t peer) noexcept : previous_(t_peer) { t_peer = peer; }
LogPeerScope::~LogPeerScope() { t_peer = previous_; }

void Write(LogLevel level, std::string_view message) {
  if (!LogEnabled(level)) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (t_peer != 0) {
    try {
      if (!AllowPeerLine(t_peer, level)) return;
    } catch (...) {
      // Out of memory for the bookkeeping: the line goes out unlimited.
    }
  }
  WriteLine(level, message);
}

namespace {

// Under g_mutex.
void WriteLine(LogLevel level, std::string_view message) {
  switch (g_sink) {
    case LogSink::kNone:
      return;
    case LogSink::kSyslog:
      Os::WriteSystemLog(level, message);
      return;
    case LogSink::kStderr:
      WriteLine(stderr, level, message);
      return;
    case LogSink::kFile:
      if (g_file != nullptr) WriteLine(g_file, level, message);
      return;
  }
}

}  // namespace

std::string Quoted(std::string_view utf8, std::size_t maxChars) {
  std::string out = "\"";
  std::size_t chars = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // Tested only when another byte is waiting, so a text of exactly maxChars bytes gets no dots.
    // Input bytes count, not output: an escape such as \x1b is one.
    if (chars == maxChars) {
      out += "\"...";
      return out;
    }
    // Unsigned, so that bytes from 0x80 up meet the test for non-ASCII and index kHex correctly:
    // 0xC3 becomes \xc3.
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    ++chars;
    switch (c) {
      case '"':
        out += "\\\"";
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
  std::string utf8 = Zelvo::Text::EncodeUtf8Replacing(cut ? text.substr(0, maxChars) : text);
  // No second limit here: one wide character may give several bytes, and the cut was already made
  // in wide characters.
  std::string out = Quoted(std::string_view(utf8), static_cast<std::size_t>(-1));
  if (cut) out += "...";
  return out;
}

}  // namespace Zelvo::Analytics::Daemon
