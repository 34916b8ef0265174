// The text of an operating-system error, one helper per platform: errno values on POSIX
// systems (system_error_posix.cpp), GetLastError() codes on Windows (system_error_windows.cpp).
#ifndef ZELVO_RPC_SYSTEM_ERROR_H_
#define ZELVO_RPC_SYSTEM_ERROR_H_

#include <string>
#include <string_view>

namespace Zelvo::Parlen::Wire {

// "what: the system's text for error", e.g. "bind /run/x: Permission denied".
std::string SystemErrorText(std::string_view what, int error);

}  // namespace Zelvo::Parlen::Wire

#endif  // ZELVO_RPC_SYSTEM_ERROR_H_
