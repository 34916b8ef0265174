#include <errno.h>
#include <sys/random.h>

#include <cstring>

#include "platform/guid.h"

namespace Zelvo {
namespace Analytics {
namespace Platform {

int NewRandomGuid(Guid* out) noexcept {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno != 0 ? errno : EIO;
    }
    filled += static_cast<std::size_t>(n);
  }
  out->data1 = static_cast<std::uint32_t>(bytes[0]) << 24 |
               static_cast<std::uint32_t>(bytes[1]) << 16 |
               static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
  out->data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  // Version 4 (random) in the top nibble of the third group, RFC 4122 variant in the fourth.
  out->data3 = static_cast<std::uint16_t>(((bytes[6] << 8 | bytes[7]) & 0x0FFF) | 0x4000);
  std::memcpy(out->data4, bytes + 8, 8);
  out->data4[0] = static_cast<std::uint8_t>((out->data4[0] & 0x3F) | 0x80);
  return 0;
}

}  // namespace Platform
}  // namespace Analytics
}  // namespace Zelvo
