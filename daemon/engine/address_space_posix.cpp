// What a process can address on POSIX: the pointer's range, within RLIMIT_AS.
#include <sys/resource.h>

#include <cstdint>

#include "daemon/engine/memory_budget.h"

namespace Zelvo::Analytics::Daemon {

std::uint64_t AddressableBytes() {
  // A 32-bit process on a 64-bit kernel: 4 GiB (3 GiB on a 32-bit kernel); 64-bit: 128 TiB.
  std::uint64_t bytes = sizeof(void*) >= 8 ? std::uint64_t{1} << 47 : std::uint64_t{3} << 30;
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<std::uint64_t>(limit.rlim_cur) < bytes) {
    bytes = static_cast<std::uint64_t>(limit.rlim_cur);
  }
  return bytes;
}

}  // namespace Zelvo::Analytics::Daemon
