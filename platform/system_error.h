// The text of an operating-system error, one helper per platform: errno values on POSIX
// systems (system_error_posix.cpp), GetLastError() codes on Windows (system_error_windows.cpp).
// The service, its tools and the CLI word every failed system call with it. (The RPC client
// stands on its own and words its errors with its own copy, rpc/system_error.h.)
#ifndef ZELVO_PLATFORM_SYSTEM_ERROR_H_
#define ZELVO_PLATFORM_SYSTEM_ERROR_H_

#include <string>
#include <string_view>

namespace Zelvo {
namespace Analytics {
namespace Platform {

// "what: the system's text for error", e.g. "cannot open /run/x: Permission denied"; on
// Windows "what: Windows error 5".
std::string SystemErrorText(std::string_view what, int error);

}  // namespace Platform
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_PLATFORM_SYSTEM_ERROR_H_
