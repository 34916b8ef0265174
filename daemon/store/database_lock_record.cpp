// The text of the database's lock file, the same on every platform (daemon/store/database_lock.h).
#include <cstdlib>
#include <string>

#include "daemon/store/database_lock.h"
#include "zelvo/analytics/Version.h"

namespace Zelvo::Analytics::Daemon {

std::string HolderRecordText(long pid, std::string_view writeState) {
  std::string text = std::to_string(pid) + " " ZELVO_ANALYTICS_VERSION "\n";
  if (!writeState.empty()) {
    // A state that does not fit is cut: the record keeps its size.
    const std::size_t room = kHolderRecordBytes - text.size() - 1;
    text.append(writeState.substr(0, room)).push_back('\n');
  }
  text.resize(kHolderRecordBytes, ' ');
  return text;
}

DatabaseHolder ReadHolderRecord(std::string_view text) {
  DatabaseHolder holder;
  const auto line = [&text]() {
    const std::size_t end = text.find('\n');
    std::string_view first = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!first.empty() && first.front() == ' ') first.remove_prefix(1);
    while (!first.empty() && first.back() == ' ') first.remove_suffix(1);
    return std::string(first);
  };
  const std::string first = line();
  char* end = nullptr;
  holder.pid = std::strtol(first.c_str(), &end, 10);
  holder.version = std::string(end);
  while (!holder.version.empty() && holder.version.front() == ' ') holder.version.erase(0, 1);
  holder.writeState = line();
  return holder;
}

}  // namespace Zelvo::Analytics::Daemon
