/*
 * Takes the system name and version from uname and the machine identifier from the first listed
 * file whose first line is not empty, with a fallback value instead of an error when a source
 * fails.
 */
#include <sys/utsname.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "platform/os_info.h"

namespace Zelvo {
namespace Analytics {
namespace Platform {
namespace {

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

std::wstring OperatingSystemName() {
  struct utsname names;
  if (::uname(&names) != 0) return L"POSIX";
  return Widen(names.sysname);
}

// The kernel release ("6.1.0-18-amd64") as major.minor.build, revision 0.
std::wstring PlatformVersionNumberText() {
  struct utsname names;
  std::uint64_t parts[3] = {0, 0, 0};
  if (::uname(&names) == 0) {
    const char* p = names.release;
    // Stops at the first part that is not a number, leaving the rest 0: "5.15-rc1" gives 5, 15, 0.
    for (int i = 0; i < 3 && *p >= '0' && *p <= '9'; ++i) {
      std::uint64_t value = 0;
      while (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
        // Clamping after each digit keeps a part within its 16 bits and value from overflowing,
        // however many digits follow.
        if (value > 0xFFFF) value = 0xFFFF;
        ++p;
      }
      parts[i] = value;
      if (*p != '.') break;
      ++p;
    }
  }
  const std::uint64_t number = parts[0] << 48 | parts[1] << 32 | parts[2] << 16;
  return std::to_wstring(static_cast<std::int64_t>(number));
}

std::wstring MachineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    std::string id;
    if (in && std::getline(in, id) && !id.empty()) return Widen(id);
  }
  return std::wstring();
}

}  // namespace Platform
}  // namespace Analytics
}  // namespace Zelvo
