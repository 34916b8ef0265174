// What a process can address on Windows: its user-mode address space (4 GiB for a
// large-address-aware 32-bit program on 64-bit Windows, 2 GiB without the flag).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>

#include "daemon/engine/memory_budget.h"

namespace Zelvo::Analytics::Daemon {

std::uint64_t AddressableBytes() {
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return static_cast<std::uint64_t>(
             reinterpret_cast<std::uintptr_t>(info.lpMaximumApplicationAddress) -
             reinterpret_cast<std::uintptr_t>(info.lpMinimumApplicationAddress)) +
         1;
}

}  // namespace Zelvo::Analytics::Daemon
