// Windows only: who may open a pipe of ours, and who a peer is. Shared by the transport
// (rpc/transport_windows.cpp) and zelvo-analyticsd's pipe server.
#ifndef ZELVO_PARLEN_RPC_PIPE_SECURITY_WINDOWS_H_
#define ZELVO_PARLEN_RPC_PIPE_SECURITY_WINDOWS_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <vector>

namespace Zelvo::Parlen::Wire {

// The TOKEN_USER of a token, or empty when it cannot be read.
std::vector<BYTE> TokenUserOf(HANDLE token);
// The user SID inside TOKEN_USER bytes, or nullptr for empty ones.
PSID SidOf(std::vector<BYTE>& tokenUser);
// The user of this thread (its impersonation token when it has one, else the process's).
std::vector<BYTE> OwnUser();

// The process serving a connected pipe: its id and the full path of its program (0 and empty
// when Windows does not tell).
struct PipeServerProcess {
  DWORD pid = 0;
  std::wstring program;
};
PipeServerProcess ServerOfPipe(HANDLE pipe);

// A security descriptor for the instances of a pipe (free it with LocalFree): full control
// for the system and this user only; with allowOtherUsers also administrators, and read and
// write (but not FILE_CREATE_PIPE_INSTANCE) for every authenticated user. nullptr and a
// system error text in *error on failure.
PSECURITY_DESCRIPTOR CreatePipeSecurity(bool allowOtherUsers, std::string* error);

}  // namespace Zelvo::Parlen::Wire

#endif  // ZELVO_PARLEN_RPC_PIPE_SECURITY_WINDOWS_H_
