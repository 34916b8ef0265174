// What the platform says about itself: the operating-system name and its version.
#ifndef ZELVO_PLATFORM_OS_INFO_H_
#define ZELVO_PLATFORM_OS_INFO_H_

#include <string>

namespace Zelvo {
namespace Analytics {
namespace Platform {

// The operating-system name: "WINDOWS" on Windows, the kernel's name (uname) elsewhere.
std::wstring OperatingSystemName();

// The platform version as the decimal text of one 64-bit number whose 16-bit parts, from
// the highest, are major, minor, build and revision.
std::wstring PlatformVersionNumberText();

// The machine's stable identifier (used by the service as the device serial number);
// empty when the platform has none.
std::wstring MachineId();

}  // namespace Platform
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_PLATFORM_OS_INFO_H_
