// Endpoint names and where an endpoint lives on this machine (docs/protocol.md, "Endpoint").
#ifndef ZELVO_PARLEN_RPC_ENDPOINT_H_
#define ZELVO_PARLEN_RPC_ENDPOINT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace Zelvo::Parlen::Wire {

constexpr std::size_t kMaxEndpointNameLength = 64;

// An endpoint name is 1 to 64 characters of A-Z a-z 0-9 . _ - and is neither "." nor "..",
// so that it is always one plain path component.
bool IsValidEndpointName(std::wstring_view name);
bool IsValidEndpointName(std::string_view name);

// The directory of the endpoint sockets on POSIX systems, from the given environment values
// (nullptr or empty counts as unset): parlenRpcDir, else xdgRuntimeDir + "/parlen", else
// "/run/parlen".
std::string EndpointDirectoryFrom(const char* parlenRpcDir, const char* xdgRuntimeDir);
// The same from this process's environment (PARLEN_RPC_DIR, XDG_RUNTIME_DIR).
std::string EndpointDirectory();

// DIR/NAME.
std::string SocketPath(std::string_view directory, std::string_view name);
// \\.\pipe\NAME, or \\.\pipe\PREFIX.NAME when prefix is not empty.
std::string PipeNameFrom(std::string_view prefix, std::string_view name);

// The address of a valid endpoint name on this platform, from this process's environment:
// the socket path on POSIX systems, the pipe name (PARLEN_RPC_PIPE_PREFIX) on Windows. UTF-8.
std::string EndpointAddress(std::string_view name);

}  // namespace Zelvo::Parlen::Wire

#endif  // ZELVO_PARLEN_RPC_ENDPOINT_H_
