// A fresh random 128-bit identifier from the platform.
#ifndef ZELVO_PLATFORM_GUID_H_
#define ZELVO_PLATFORM_GUID_H_

#include <cstdint>

namespace Zelvo {
namespace Analytics {
namespace Platform {

// A GUID in its structured form.
struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};

// Fills *out with a new random (version 4) GUID. Returns 0, or the platform's error code
// when no random identifier can be had.
int NewRandomGuid(Guid* out) noexcept;

}  // namespace Platform
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_PLATFORM_GUID_H_
